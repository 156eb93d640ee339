// Entry point of every test program: enters the sandbox before any test runs,
// while the process still has one thread. Lab programs (built with
// NUV_TEST_LAB_PROGRAM) also enter the lab's network and UTS namespaces here,
// so that every thread and every daemon they start shares them.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "Sandbox.h"
#include "TestUtils.h"
#ifdef NUV_TEST_LAB_PROGRAM
#include "DirectoryLab.h"
#endif

int main(int argc, char** argv)
{
    // A session of its own: code under test that ends the processes of its
    // session in a directory (a home's occupants) must not reach a test that
    // runs beside it in another sandbox, where the same path names another
    // directory.
    (void)setsid();
    testing::InitGoogleTest(&argc, argv);
    // Every bound of the tests is read through it: a value that cannot be
    // used would turn into failures far from their cause. (The build lists
    // the tests whatever it is.)
    if (const std::string error = nuvtest::TimeFactorError();
        !error.empty() && !testing::GTEST_FLAG(list_tests)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return EXIT_FAILURE;
    }
    std::string why;
    if (!nuvtest::EnterSandbox(&why)) {
        if (geteuid() == 0) {
            std::fprintf(stderr, "test sandbox could not be set up: %s\n", why.c_str());
            return EXIT_FAILURE;
        }
        std::fprintf(stderr, "note: %s; tests that need the sandbox are skipped\n", why.c_str());
    }
#ifdef NUV_TEST_LAB_PROGRAM
    else if (!nuvtest::EnterLabHost(&why)) {
        std::fprintf(stderr, "lab namespaces could not be set up: %s\n", why.c_str());
        return EXIT_FAILURE;
    }
#endif
    return RUN_ALL_TESTS();
}

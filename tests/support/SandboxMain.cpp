// Entry point of every test program: enters the sandbox before any test runs,
// while the process still has one thread. Lab programs (built with
// NUV_TEST_LAB_PROGRAM) also enter the lab's network and UTS namespaces here,
// so that every thread and every daemon they start shares them. Programs
// whose tests run other test programs as scripts/test runs them (built
// with NUV_TEST_RUNS_TEST_PROGRAMS) stay outside the sandbox, which each of
// those programs enters (its overlays cannot stack on another sandbox's):
// they get a private /tmp, and write nowhere else but in the build tree.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ProcessTree.h"
#include "Sandbox.h"
#include "TestUtils.h"
#ifdef NUV_TEST_LAB_PROGRAM
#include "DirectoryLab.h"
#endif

int main(int argc, char** argv)
{
    // What the tests start ends with the program, also when ctest kills it
    // at its limit.
    std::string why;
    if (!nuvtest::EnterPidNamespace(&why) && geteuid() == 0) {
        std::fprintf(stderr, "test processes could not be given a namespace of their own: %s\n",
                     why.c_str());
        return EXIT_FAILURE;
    }
    // A session of its own: code under test that ends the processes of its
    // session in a directory (a home's occupants) must not reach a test that
    // runs beside it in another sandbox, where the same path names another
    // directory.
    (void)setsid();
#if defined(__SANITIZE_ADDRESS__)
    // libldap gives each GSSAPI connection a SASL receive buffer of 16 MB,
    // which AddressSanitizer marks whole (2 MB of shadow) when it is made
    // and again when it is freed: most of a GSSAPI bind's time in this
    // build. The tests' connections, and those of every program they start,
    // take 64 KiB; the server then wraps its answers in packets of that
    // size, as for any client that asks so. The plain build keeps the
    // library's default.
    (void)setenv("LDAPSASL_SECPROPS", "maxbufsize=65536", 0);
#endif
    testing::InitGoogleTest(&argc, argv);
    // Every bound of the tests is read through it: a value that cannot be
    // used would turn into failures far from their cause. (The build lists
    // the tests whatever it is.)
    if (const std::string error = nuvtest::TimeFactorError();
        !error.empty() && !testing::GTEST_FLAG(list_tests)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return EXIT_FAILURE;
    }
#ifdef NUV_TEST_RUNS_TEST_PROGRAMS
    // In a mount namespace of its own, whatever the steps before gave it;
    // a checkout below /tmp stays in sight.
    if (geteuid() == 0 && !nuvtest::EnterPrivateTmp(&why)) {
        std::fprintf(stderr, "private /tmp could not be mounted: %s\n", why.c_str());
        return EXIT_FAILURE;
    }
#else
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
#endif
    return RUN_ALL_TESTS();
}

// Entry point of every test program: enters the sandbox before any test runs,
// while the process still has one thread.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "Sandbox.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!nuvtest::EnterSandbox(&why)) {
        if (geteuid() == 0) {
            std::fprintf(stderr, "test sandbox could not be set up: %s\n", why.c_str());
            return EXIT_FAILURE;
        }
        std::fprintf(stderr, "note: %s; tests that need the sandbox are skipped\n", why.c_str());
    }
    return RUN_ALL_TESTS();
}

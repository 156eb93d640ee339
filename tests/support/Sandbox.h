// The test sandbox: a private mount namespace in which the system
// directories are writable overlays on a tmpfs, so tests can create the
// product's fixed paths ("/etc/nuv/nuv.conf", "/var/run/nuv", module
// directories) and leave nothing on the machine.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace nuvtest {

// Enters the sandbox. Needs root; returns false with the reason otherwise.
bool EnterSandbox(std::string* why);

// True when this process runs inside the sandbox.
bool InSandbox();

// Where the sandbox shows the machine's own `dir` ("/etc", "/usr", "/var",
// "/run") as it was when the sandbox began, unchanged by the tests: the
// lower layer of a test host's own overlays.
std::string MachineDir(const std::string& dir);

} // namespace nuvtest

// For tests that need the fixed paths or root: skips with the reason elsewhere.
#define NUV_REQUIRE_SANDBOX()                                                              \
    do {                                                                                   \
        if (!::nuvtest::InSandbox())                                                       \
            GTEST_SKIP() << "needs root: runs in a private mount namespace (test sandbox)"; \
    } while (0)

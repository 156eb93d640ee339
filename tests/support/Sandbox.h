// The test sandbox: a private mount namespace in which the system
// directories and the places of homes and exports are writable overlays on
// a tmpfs, so tests can create the product's fixed paths
// ("/etc/nuv/nuv.conf", "/var/run/nuv", module directories, "/home/<user>")
// and leave nothing on the machine. The machine's mounts below those places
// are read-only there, but for /dev/shm, /run/lock and /run/user, which are
// empty tmpfs of the sandbox's own, and bound files (a container's
// /etc/hosts), whose content the overlay takes (a namespace's file, which
// has none to read, stays bound read-only). The rest of the root file
// system is read-only there; the checkout and the build tree stay writable
// at their own paths.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nuvtest {

// Enters the sandbox. Needs root; returns false with the reason otherwise.
bool EnterSandbox(std::string* why);

// For a program that runs other test programs, each entering the sandbox
// itself (overlays do not stack so deep): a private mount namespace whose
// /tmp is a tmpfs of its own, the trees in use (TreesInUse) kept at their
// paths, also where they lie below /tmp. Needs root.
bool EnterPrivateTmp(std::string* why);

// True when this process runs inside the sandbox.
bool InSandbox();

// Where the sandbox shows the machine's own `dir` ("/etc", "/usr", "/var",
// "/run"), read-only, unchanged by the tests: the lower layer of a test
// host's own overlays.
std::string MachineDir(const std::string& dir);

// The trees the tests read and write at their own paths: the checkout, the
// build tree, the test program's directory and the working directory, as
// real paths, none inside another (top directories such as "/home" never).
std::vector<std::string> TreesInUse();

// Keeps `trees` at their own paths across private mounts that would hide
// them (a host's own /tmp or /home): made before those mounts, it holds
// each tree open; Restore, after them, binds each back. A child that joined
// a host's mount namespace has lost the working directory: its parent
// names the trees.
class KeptTrees {
public:
    explicit KeptTrees(const std::vector<std::string>& trees = TreesInUse());
    ~KeptTrees();
    KeptTrees(const KeptTrees&) = delete;
    KeptTrees& operator=(const KeptTrees&) = delete;
    bool Restore(std::string* why) const;

private:
    std::vector<std::pair<std::string, int>> m_trees;
};

// Mounts an overlay at `target` of `lowers` (the top layer first) over which
// `upper` takes the writes, with `work` as overlayfs's work directory. Any
// path works, "," and ":" included: the layers reach the kernel as this
// process's descriptors.
bool MountOverlay(const std::string& target, const std::vector<std::string>& lowers,
                  const std::string& upper, const std::string& work, std::string* why);

} // namespace nuvtest

// For tests that need the fixed paths or root: skips with the reason elsewhere.
#define NUV_REQUIRE_SANDBOX()                                                              \
    do {                                                                                   \
        if (!::nuvtest::InSandbox())                                                       \
            GTEST_SKIP() << "needs root: runs in a private mount namespace (test sandbox)"; \
    } while (0)

// The sandbox itself: every test relies on it to leave the machine as it
// found it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Sandbox.h"
#include "TestUtils.h"

using namespace nuvtest;

namespace {

constexpr long kOverlayMagic = 0x794c7630; // OVERLAYFS_SUPER_MAGIC

long FileSystemType(const std::string& path)
{
    struct statfs fs {};
    return statfs(path.c_str(), &fs) == 0 ? static_cast<long>(fs.f_type) : -1;
}

} // namespace

// Each place is an overlay of its own over the machine's tree, which the
// sandbox shows read-only: a place that was not overlaid fails here.
TEST(Sandbox, PlacesOfTheTestsArePrivateAndWritable)
{
    NUV_REQUIRE_SANDBOX();
    for (const char* dir : {"/etc", "/usr", "/var", "/run", "/root", "/dev", "/home", "/srv",
                            "/mnt", "/opt"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(FileSystemType(dir), kOverlayMagic);
        struct stat machine {};
        ASSERT_EQ(stat(MachineDir(dir).c_str(), &machine), 0);
        EXPECT_TRUE(S_ISDIR(machine.st_mode));
        const std::string probe = std::string(dir) + "/.sandbox-probe";
        ASSERT_NO_THROW(WriteFile(probe, "x"));
        EXPECT_TRUE(Exists(probe));
        EXPECT_FALSE(Exists(MachineDir(dir) + "/.sandbox-probe"));
        unlink(probe.c_str());
        // Asked, not tried: where the sandbox failed, a write there would
        // land on the machine.
        struct statvfs below {};
        ASSERT_EQ(statvfs(MachineDir(dir).c_str(), &below), 0);
        EXPECT_NE(below.f_flag & ST_RDONLY, 0u);
    }
}

// The machine's own mounts below the private places, as a container runtime,
// systemd and `ip netns add` make them: shared memory, lock files, a file
// bound over one in /etc and a network namespace's file below /run. A child
// makes them over the sandbox it runs in and enters a sandbox of its own
// there, which must keep every write from them and still show the
// namespace.
TEST(Sandbox, WritesBelowThePrivatePlacesNeverReachTheMachinesMounts)
{
    NUV_REQUIRE_SANDBOX();
    TempDir machine;
    ASSERT_EQ(mkdir((machine / "shm").c_str(), 01777), 0);
    ASSERT_EQ(mkdir((machine / "lock").c_str(), 01777), 0);
    ASSERT_EQ(mkdir((machine / "dir").c_str(), 0755), 0);
    const std::string mountPoint = "/srv/.sandbox-machine-mount";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    const AtScopeExit removed([&] { rmdir(mountPoint.c_str()); });
    const std::string namespaces = "/run/.sandbox-netns";
    ASSERT_EQ(mkdir(namespaces.c_str(), 0755), 0);
    const std::string boundNamespace = namespaces + "/lab";
    WriteFile(boundNamespace, "");
    const AtScopeExit namespacesRemoved([&] {
        unlink(boundNamespace.c_str());
        rmdir(namespaces.c_str());
    });
    WriteFile(machine / "hosts", "the machine's hosts\n");
    chmod((machine / "hosts").c_str(), 0644);
    const int status = RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 2;
        const std::pair<std::string, const char*> mounts[] = {
            {machine / "shm", "/dev/shm"},
            {machine / "lock", "/run/lock"},
            {machine / "hosts", "/etc/hosts"},
            {machine / "dir", mountPoint.c_str()}, // any other mount
            {"/proc/self/ns/net", boundNamespace.c_str()},
        };
        for (const auto& m : mounts)
            if (mount(m.first.c_str(), m.second, nullptr, MS_BIND, nullptr) != 0)
                return 3;
        std::string why;
        if (!EnterSandbox(&why))
            return 4;
        // The bound file's content is the sandbox's to change.
        if (ReadFile("/etc/hosts") != "the machine's hosts\n" || ModeOf("/etc/hosts") != 0644)
            return 5;
        WriteFile("/etc/hosts", "the test's hosts\n");
        if (ReadFile("/etc/hosts") != "the test's hosts\n")
            return 6;
        // nuvd's statistics block and lock, as a test that starts it makes them.
        WriteFile("/dev/shm/NUVD_STATISTICS", "x");
        if (mkdir("/run/lock/nuv", 0755) != 0)
            return 7;
        WriteFile("/run/lock/nuv/nuvd.lock", "");
        if (ModeOf("/dev/shm") != 01777 || ModeOf("/run/lock") != 01777)
            return 8;
        errno = 0;
        if (mkdir((mountPoint + "/probe").c_str(), 0755) == 0 || errno != EROFS)
            return 9;
        struct stat bound {}, own {};
        if (stat(boundNamespace.c_str(), &bound) != 0 || stat("/proc/self/ns/net", &own) != 0 ||
            bound.st_dev != own.st_dev || bound.st_ino != own.st_ino)
            return 10;
        return 0;
    });
    EXPECT_EQ(ExitCode(status), 0);
    EXPECT_EQ(EntryNames(machine / "shm"), std::set<std::string>{});
    EXPECT_EQ(EntryNames(machine / "lock"), std::set<std::string>{});
    EXPECT_EQ(EntryNames(machine / "dir"), std::set<std::string>{});
    EXPECT_EQ(ReadFile(machine / "hosts"), "the machine's hosts\n");
}

// The layers reach the kernel as descriptors, so the characters that
// separate overlayfs's options may stand in their paths; the first lower
// layer is the top one.
TEST(Sandbox, OverlayLayersMayHaveCommasAndColonsInTheirPaths)
{
    NUV_REQUIRE_SANDBOX();
    TempDir dir;
    const std::string top = dir / "top,lower:1";
    const std::string bottom = dir / "bottom:lower,2";
    const std::string upper = dir / "up,per:";
    const std::string work = dir / ":work,";
    const std::string target = dir / "tar:get,";
    for (const std::string& made : {top, bottom, upper, work, target})
        ASSERT_EQ(mkdir(made.c_str(), 0755), 0) << made;
    WriteFile(top + "/both", "top");
    WriteFile(bottom + "/both", "bottom");
    WriteFile(bottom + "/only", "bottom");
    std::string why;
    ASSERT_TRUE(MountOverlay(target, {top, bottom}, upper, work, &why)) << why;
    const AtScopeExit unmount([&] { umount2(target.c_str(), MNT_DETACH); });
    EXPECT_EQ(FileSystemType(target), kOverlayMagic);
    EXPECT_EQ(ReadFile(target + "/both"), "top");
    EXPECT_EQ(ReadFile(target + "/only"), "bottom");
    WriteFile(target + "/new", "new");
    EXPECT_EQ(ReadFile(upper + "/new"), "new");
    EXPECT_FALSE(Exists(top + "/new"));
    EXPECT_FALSE(Exists(bottom + "/new"));
}

TEST(Sandbox, RootIsReadOnlyElsewhere)
{
    NUV_REQUIRE_SANDBOX();
    // As the daemon makes its client mount directory, "/nuv_home" by default.
    const std::string path = "/.sandbox-probe-" + std::to_string(getpid());
    errno = 0;
    EXPECT_NE(mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_FALSE(Exists(path));
}

TEST(Sandbox, TreesInUseStayWritable)
{
    NUV_REQUIRE_SANDBOX();
    const std::vector<std::string> trees = TreesInUse();
    ASSERT_FALSE(trees.empty());
    for (const std::string& tree : trees) {
        SCOPED_TRACE(tree);
        EXPECT_NE(tree.find('/', 1), std::string::npos) << "a top directory kept";
        for (const std::string& other : trees)
            EXPECT_NE(tree.rfind(other + "/", 0), 0u) << "inside " << other;
    }
    // CTest runs the program in the build tree: a relative name lands there.
    const int fd = open("sandbox-probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        close(fd);
        unlink("sandbox-probe");
    }
}

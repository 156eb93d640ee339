// The sandbox itself: every test relies on it to leave the machine as it
// found it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Sandbox.h"
#include "TestUtils.h"

using namespace nuvtest;

TEST(Sandbox, PlacesOfTheTestsArePrivateAndWritable)
{
    NUV_REQUIRE_SANDBOX();
    for (const char* dir : {"/etc", "/usr", "/var", "/run", "/root", "/dev", "/home", "/srv",
                            "/mnt", "/opt"}) {
        SCOPED_TRACE(dir);
        const std::string probe = std::string(dir) + "/.sandbox-probe";
        ASSERT_NO_THROW(WriteFile(probe, "x"));
        EXPECT_TRUE(Exists(probe));
        EXPECT_FALSE(Exists(MachineDir(dir) + "/.sandbox-probe"));
        unlink(probe.c_str());
    }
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

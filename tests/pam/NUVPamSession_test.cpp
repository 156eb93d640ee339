// The home directory of an opening session: made for the user through the
// parent's descriptor, and never through whatever took its place after the
// test for it (a link to a directory of root's, a dangling link, another
// user's directory).
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVException.h"
#include "NUVPamSession.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

Owner OwnerOf(const std::string& path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

// What the user can do in the home, tried as the user: "entered" when a
// file can be made in it.
std::string AsTheUser(const std::string& home, uid_t uid, gid_t gid)
{
    return OutputOfChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            return std::string("no change of user");
        try {
            WriteFile(home + "/.probe", "x");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("entered");
    });
}

TEST(PamSessionTest, AMissingHomeIsMadeForTheUser)
{
    NUV_REQUIRE_SANDBOX();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Parents made under a narrow umask still let every user through.
    const mode_t umaskBefore = umask(077);
    for (const std::string& home : {dir / "alice", dir / "new/parent/bob"}) {
        SCOPED_TRACE(home);
        MakeHome(home, 3001, 2500);
        const Owner made = OwnerOf(home);
        EXPECT_EQ(made.uid, 3001u);
        EXPECT_EQ(made.gid, 2500u);
        EXPECT_EQ(made.mode, 0700u);
        EXPECT_EQ(AsTheUser(home, 3001, 2500), "entered");
    }
    umask(umaskBefore);
    // The parents made on the way are root's and open to every user.
    for (const std::string& parent : {dir / "new", dir / "new/parent"}) {
        const Owner made = OwnerOf(parent);
        EXPECT_EQ(made.uid, 0u) << parent;
        EXPECT_EQ(made.mode, 0755u) << parent;
    }
}

// What the test for the home found missing is there when the home is made,
// as after a race with a user who can write the parent.
TEST(PamSessionTest, WhatAppearedInPlaceOfTheHomeIsLeftAlone)
{
    NUV_REQUIRE_SANDBOX();
    TempDir dir;
    const std::string target = dir / "root-only";
    fs::create_directory(target);
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::function<void(const std::string& home)> appear;
    };
    const Case cases[] = {
        {"a link to root's directory",
         [&](const std::string& home) { fs::create_directory_symlink(target, home); }},
        {"a dangling link",
         [&](const std::string& home) { fs::create_directory_symlink(dir / "nowhere", home); }},
        {"another user's directory",
         [&](const std::string& home) {
             fs::create_directory(home);
             ASSERT_EQ(chown(home.c_str(), 3002, 3002), 0);
             ASSERT_EQ(chmod(home.c_str(), 0755), 0);
         }},
        {"a file", [&](const std::string& home) { WriteFile(home, ""); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = dir / ("home" + std::to_string(n++));
        c.appear(home);
        const Owner before = OwnerOf(home);
        EXPECT_THAT(ErrorOf([&] { MakeHome(home, 3001, 2500); }),
                    HasSubstr("was replaced while it was made"));
        const Owner after = OwnerOf(home);
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.gid, before.gid);
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_FALSE(Exists(dir / "nowhere"));
    }
    const Owner kept = OwnerOf(target);
    EXPECT_EQ(kept.uid, 0u);
    EXPECT_EQ(kept.mode, 0755u);
}

// A link that another account planted in a shared sticky directory on the
// home's way is not followed: nothing is made where it leads, neither the
// home nor a missing parent of it.
TEST(PamSessionTest, NoHomeIsMadeThroughALinkAnotherAccountPlanted)
{
    NUV_REQUIRE_SANDBOX();
    TempDir dir;
    const std::string shared = dir / "shared";
    const std::string rootOnly = dir / "root-only";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::create_directory(rootOnly);
    ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
    fs::create_directory_symlink(rootOnly, shared + "/planted");
    ASSERT_EQ(lchown((shared + "/planted").c_str(), 3002, 3002), 0);
    for (const std::string& home : {shared + "/planted/erin", shared + "/planted/new/erin"}) {
        SCOPED_TRACE(home);
        EXPECT_THAT(ErrorOf([&] { MakeHome(home, 3001, 2500); }),
                    HasSubstr("Failed to create home directory"));
    }
    EXPECT_THAT(EntryNames(rootOnly), testing::IsEmpty());
    EXPECT_EQ(OwnerOf(rootOnly).mode, 0700u);
}

// At a session's close only the user's own empty home goes: root's removal
// by the path would take whatever empty directory the path leads to by
// then.
TEST(PamSessionTest, OnlyTheUsersOwnEmptyHomeIsRemoved)
{
    NUV_REQUIRE_SANDBOX();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // A shared sticky directory on the way, where another account planted a
    // link to a directory of root's that holds an empty one of the user's.
    const std::string shared = dir / "shared";
    const std::string rootOnly = dir / "root-only";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::create_directory(rootOnly);
    ASSERT_EQ(chmod(rootOnly.c_str(), 0755), 0);
    fs::create_directory_symlink(rootOnly, shared + "/planted");
    ASSERT_EQ(lchown((shared + "/planted").c_str(), 3002, 3002), 0);
    struct Case {
        const char* what;
        std::string home;
        std::function<void(const std::string& home)> make;
        bool removed;
    };
    const auto ownEmpty = [](const std::string& home) {
        fs::create_directory(home);
        ASSERT_EQ(chown(home.c_str(), 3001, 2500), 0);
    };
    const Case cases[] = {
        {"the user's empty home", dir / "alice", ownEmpty, true},
        {"the user's home holding a file", dir / "bob",
         [&](const std::string& home) {
             ownEmpty(home);
             WriteFile(home + "/.profile", "");
         },
         false},
        {"another user's empty directory", dir / "carol",
         [](const std::string& home) {
             fs::create_directory(home);
             ASSERT_EQ(chown(home.c_str(), 3002, 3002), 0);
         },
         false},
        {"a directory reached through a planted link", shared + "/planted/dave",
         [&](const std::string&) { ownEmpty(rootOnly + "/dave"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(c.home);
        RemoveEmptyHome(c.home, 3001);
        EXPECT_EQ(!Exists(c.home), c.removed);
    }
    EXPECT_TRUE(Exists(rootOnly + "/dave"));
}

} // namespace

// The whole-or-nothing change of keytab files, on plain files: the kadmin
// module's writes are played by the test, which writes through the name it
// is given. Keys through the real module are the principal helpers' tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FreedMemory.h"
#include "NUVFileInternal.h"
#include "NUVKeytabFile.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const std::string kHeader("\x05\x02", 2);

struct Owner {
    uid_t uid;
    gid_t gid;
};

Owner OwnerOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

// A change that appends `text` to the copy through the name it is given.
std::function<bool(const std::string&)> Append(const std::string& text)
{
    return [text](const std::string& copy) {
        EXPECT_THAT(copy, StartsWith("/proc/self/fd/"));
        WriteFile(copy, ReadFile(copy) + text);
        return true;
    };
}

class KeytabFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "owners are given as root";
        ASSERT_TRUE(UserId("daemon", daemon.uid) && GroupId("daemon", daemon.gid));
    }

    TempDir dir;
    Owner daemon{};
};

TEST_F(KeytabFileTest, TheCopyStartsFromTheOldEntriesAndReplacesTheKeytab)
{
    const std::string keytab = dir / "svc.keytab";
    WriteFile(keytab, kHeader + "old");
    ASSERT_EQ(chown(keytab.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(keytab.c_str(), 0640), 0);
    const std::string log = StderrOf([&] { ChangeKeytab(keytab, "", Append("new")); });
    EXPECT_EQ(ReadFile(keytab), kHeader + "oldnew");
    EXPECT_EQ(ModeOf(keytab), 0640u);
    EXPECT_EQ(OwnerOf(keytab).uid, 65534u);
    EXPECT_THAT(log, testing::Not(HasSubstr("accessible to others")));
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("svc.keytab"));
}

// The copy's bytes are the old keytab's keys, a neighbour's among them:
// none may stay behind in memory the process gives back.
TEST_F(KeytabFileTest, NoKeyOfTheOldKeytabStaysInFreedMemory)
{
    const std::string keytab = dir / "keys.keytab";
    const std::string key = "aes256-key-of-the-neighbour-0123"; // 32 bytes
    WriteFile(keytab, kHeader + std::string(100, 'e') + key + std::string(100, 'k'));
    for (bool kept : {true, false}) {
        WatchFreesFor(key);
        ChangeKeytab(keytab, "", [&](const std::string&) { return kept; });
        EXPECT_FALSE(StopWatchingFrees()) << kept;
        EXPECT_THAT(ReadFile(keytab), HasSubstr(key));
    }
}

// A keytab may be named with the library's file types; while the change
// runs, its copy is shown by the keytab's path.
TEST_F(KeytabFileTest, FileTypesAreTheFileAndOtherTypesAreRefused)
{
    const std::string keytab = dir / "typed.keytab";
    WriteFile(keytab, kHeader);
    for (const std::string& name : {keytab, "FILE:" + keytab, "WRFILE:" + keytab}) {
        SCOPED_TRACE(name);
        std::string shown;
        std::string copyName;
        ChangeKeytab(name, "", [&](const std::string& copy) {
            copyName = copy;
            shown = KeytabShownName(copy);
            return true;
        });
        EXPECT_EQ(shown, keytab);
        EXPECT_EQ(KeytabShownName(copyName), copyName); // the change is over
        EXPECT_EQ(ReadFile(keytab), kHeader);
    }
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("typed.keytab"));

    const struct {
        std::string name;
        std::string path; // "" when refused
    } cases[] = {
        {"/etc/krb5.keytab", "/etc/krb5.keytab"},
        {"FILE:/etc/krb5.keytab", "/etc/krb5.keytab"},
        {"WRFILE:rel.keytab", "rel.keytab"},
        {"/odd:name", "/odd:name"},
        {"plain.keytab", "plain.keytab"},
        {"MEMORY:x", ""},
        {"KEYRING:persistent:0", ""},
        {"file:/lower/case", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        const std::string error = ErrorOf([&] { path = KeytabFilePath(c.name); });
        if (c.path.empty())
            EXPECT_EQ(error, "Keytab '" + c.name +
                                 "' is not a keytab file: only FILE: and WRFILE: keytabs can be "
                                 "changed.");
        else
            EXPECT_EQ(path, c.path);
    }
}

TEST_F(KeytabFileTest, NewKeytabsAreTheirOwnersAloneAndStartWithTheVersionMark)
{
    const std::string keytab = dir / "new.keytab";
    const mode_t saved = umask(0);
    const AtScopeExit restore([&] { umask(saved); });
    ChangeKeytab(keytab, "", [&](const std::string& copy) {
        EXPECT_EQ(ReadFile(copy), kHeader);
        return true;
    });
    EXPECT_EQ(ReadFile(keytab), kHeader);
    EXPECT_EQ(ModeOf(keytab), 0600u);
}

TEST_F(KeytabFileTest, OthersLoseTheirPermissionsWithAWarning)
{
    const std::string keytab = dir / "shared.keytab";
    WriteFile(keytab, kHeader);
    ASSERT_EQ(chmod(keytab.c_str(), 0664), 0);
    const std::string log = StderrOf([&] { ChangeKeytab(keytab, "", Append("k")); });
    EXPECT_THAT(log, HasSubstr("Keytab file '" + keytab +
                               "' is accessible to others: their permissions are removed."));
    EXPECT_EQ(ModeOf(keytab), 0660u);
}

TEST_F(KeytabFileTest, AChangeThatFailsOrDeclinesLeavesTheKeytabAsItWas)
{
    const std::string keytab = dir / "kept.keytab";
    WriteFile(keytab, kHeader + "old");
    EXPECT_EQ(ErrorOf([&] {
                  ChangeKeytab(keytab, "", [](const std::string& copy) -> bool {
                      WriteFile(copy, "half");
                      throw std::runtime_error("killed halfway");
                  });
              }),
              "killed halfway");
    EXPECT_EQ(ReadFile(keytab), kHeader + "old");
    ChangeKeytab(keytab, "", [](const std::string& copy) {
        WriteFile(copy, "unwanted");
        return false;
    });
    EXPECT_EQ(ReadFile(keytab), kHeader + "old");
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("kept.keytab"));

    // Nothing is made when a declined change had no keytab to start from.
    ChangeKeytab(dir / "none.keytab", "", [](const std::string&) { return false; });
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("kept.keytab"));
}

TEST_F(KeytabFileTest, AnotherKeytabIsReachedThroughALink)
{
    const std::string target = dir / "real.keytab";
    const std::string link = dir / "link.keytab";
    WriteFile(target, kHeader);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ChangeKeytab(link, "", Append("k"));
    EXPECT_EQ(ReadFile(target), kHeader + "k");
    char buffer[256] = {};
    ASSERT_GT(readlink(link.c_str(), buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(std::string(buffer), target);
}

TEST_F(KeytabFileTest, TheDaemonsKeytabIsARegularFileGivenToItsAccount)
{
    const std::string keytab = dir / "nuvd.keytab";
    ChangeKeytab(keytab, "daemon", Append("k"));
    EXPECT_EQ(ModeOf(keytab), 0600u);
    EXPECT_EQ(OwnerOf(keytab).uid, daemon.uid);
    EXPECT_EQ(OwnerOf(keytab).gid, daemon.gid);

    // Root's own keytab there is given to the account as well.
    ASSERT_EQ(chown(keytab.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(keytab.c_str(), 0640), 0);
    ChangeKeytab(keytab, "daemon", Append("k"));
    EXPECT_EQ(ReadFile(keytab), kHeader + "kk");
    EXPECT_EQ(ModeOf(keytab), 0640u);
    EXPECT_EQ(OwnerOf(keytab).uid, daemon.uid);

    EXPECT_EQ(ErrorOf([&] { ChangeKeytab(keytab, "no-such-account", Append("k")); }),
              "Invalid user or group.");
    EXPECT_EQ(ReadFile(keytab), kHeader + "kk");
}

TEST_F(KeytabFileTest, ALinkOrAnotherFileAtTheDaemonsKeytabIsRefused)
{
    const std::string keytab = dir / "nuvd.keytab";
    const std::string secret = dir / "shadow";
    WriteFile(secret, "root:x:\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link to root's file", [&] { ASSERT_EQ(symlink(secret.c_str(), keytab.c_str()), 0); }},
        {"a dangling link",
         [&] { ASSERT_EQ(symlink((dir / "absent").c_str(), keytab.c_str()), 0); }},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(keytab.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        bool changed = false;
        EXPECT_EQ(ErrorOf([&] {
                      ChangeKeytab(keytab, "daemon", [&](const std::string&) {
                          changed = true;
                          return true;
                      });
                  }),
                  "Keytab file '" + keytab + "' is not a regular file.");
        EXPECT_FALSE(changed);
        EXPECT_EQ(ReadFile(secret), "root:x:\n");
        EXPECT_EQ(OwnerOf(secret).uid, 0u);
        EXPECT_EQ(ModeOf(secret), 0600u);
        EXPECT_FALSE(Exists(dir / "absent"));
        ASSERT_EQ(unlink(keytab.c_str()), 0);
    }
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("shadow"));
}

} // namespace

// The whole-or-nothing change of keytab files, on plain files: the kadmin
// module's writes are played by the test, which writes through the name it
// is given. Keys through the real module are the principal helpers' tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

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

// Uses lstat, so for a symbolic link it reports the link's own owner and not its target's; a
// failed lstat is recorded as a failure that names the path.
Owner OwnerOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

// A change that appends `text` to the copy through the name it is given.
std::function<bool(const std::string&)> Append(const std::string& text)
{
    // The copy must be reached through one of the process's open descriptors under /proc/self/fd/
    // and not through a path in the keytab's directory. The copy is rewritten as its current
    // content plus text, and true is returned so the change is kept; the declining tests return
    // false instead.
    return [text](const std::string& copy) {
        EXPECT_THAT(copy, StartsWith("/proc/self/fd/"));
        WriteFile(copy, ReadFile(copy) + text);
        return true;
    };
}

// Each test gets a fresh TempDir. The tests chown files and pass owner names, so without an
// effective uid of 0 the body is skipped in SetUp.
class KeytabFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "owners are given as root";
        // The daemon account's uid and gid are what the tests that pass the owner "daemon" compare
        // against.
        ASSERT_TRUE(UserId("daemon", daemon.uid) && GroupId("daemon", daemon.gid));
    }

    // Every keytab of a test lives here, so that EntryNames can show that no temporary copy is
    // left beside it.
    TempDir dir;
    Owner daemon{};
};

TEST_F(KeytabFileTest, TheCopyStartsFromTheOldEntriesAndReplacesTheKeytab)
{
    const std::string keytab = dir / "svc.keytab";
    WriteFile(keytab, kHeader + "old");
    // A non-root owner and group-only mode are set first, so the test shows that an empty owner
    // argument keeps both.
    ASSERT_EQ(chown(keytab.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(keytab.c_str(), 0640), 0);
    // StderrOf captures what ChangeKeytab logs, so it can be checked that 0640 draws no warning
    // about others.
    const std::string log = StderrOf([&] { ChangeKeytab(keytab, "", Append("new")); });
    EXPECT_EQ(ReadFile(keytab), kHeader + "oldnew");
    EXPECT_EQ(ModeOf(keytab), 0640u);
    EXPECT_EQ(OwnerOf(keytab).uid, 65534u);
    EXPECT_THAT(log, testing::Not(HasSubstr("accessible to others")));
    // Only the keytab remains: the copy made for the change does not stay in the directory.
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("svc.keytab"));
}

// The copy's bytes are the old keytab's keys, a neighbour's among them:
// none may stay behind in memory the process gives back.
TEST_F(KeytabFileTest, NoKeyOfTheOldKeytabStaysInFreedMemory)
{
    const std::string keytab = dir / "keys.keytab";
    const std::string key = "aes256-key-of-the-neighbour-0123"; // 32 bytes
    // The key is padded by 100 bytes on each side, so it sits well inside the copy's buffer and
    // not at its edges.
    WriteFile(keytab, kHeader + std::string(100, 'e') + key + std::string(100, 'k'));
    // Both outcomes are checked, a kept change (true) and a declined one (false), since the copy's
    // memory is given back on either path.
    for (bool kept : {true, false}) {
        WatchFreesFor(key);
        ChangeKeytab(keytab, "", [&](const std::string&) { return kept; });
        // A true result from StopWatchingFrees counts here as the key found in freed memory.
        EXPECT_FALSE(StopWatchingFrees()) << kept;
        // Neither change writes anything, so the keytab still holds the neighbour's key
        // afterwards.
        EXPECT_THAT(ReadFile(keytab), HasSubstr(key));
    }
}

// A keytab may be named with the library's file types; while the change
// runs, its copy is shown by the keytab's path.
TEST_F(KeytabFileTest, FileTypesAreTheFileAndOtherTypesAreRefused)
{
    const std::string keytab = dir / "typed.keytab";
    WriteFile(keytab, kHeader);
    // A bare path and both prefixes name the same file; each is changed in turn, with an empty
    // change that returns true.
    for (const std::string& name : {keytab, "FILE:" + keytab, "WRFILE:" + keytab}) {
        SCOPED_TRACE(name);
        std::string shown;
        std::string copyName;
        ChangeKeytab(name, "", [&](const std::string& copy) {
            copyName = copy;
            // While the change runs, KeytabShownName maps the copy's /proc name back to the
            // keytab's path.
            shown = KeytabShownName(copy);
            return true;
        });
        EXPECT_EQ(shown, keytab);
        // Once ChangeKeytab has returned, the mapping is gone, and the copy's name comes back
        // unchanged.
        EXPECT_EQ(KeytabShownName(copyName), copyName); // the change is over
        // Nothing was written, so a kept change leaves the same bytes.
        EXPECT_EQ(ReadFile(keytab), kHeader);
    }
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("typed.keytab"));

    // By these cases only the exact prefixes FILE: and WRFILE: are stripped. Other TYPE: forms,
    // including lowercase file:, are refused. A name without a prefix, even one with a colon after
    // a slash, is taken as a path, and a relative path stays relative.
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
        // ErrorOf gives the thrown message, which is compared for refused names; for accepted
        // names the returned path is compared instead.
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
    // With the umask at 0, the 0600 mode checked below must come from ChangeKeytab itself and not
    // from the process umask.
    const mode_t saved = umask(0);
    // The old umask is restored when the test's scope ends, so later tests do not run with 0.
    const AtScopeExit restore([&] { umask(saved); });
    ChangeKeytab(keytab, "", [&](const std::string& copy) {
        // For a keytab that does not exist yet, the copy already holds the two header bytes before
        // the change writes anything.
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
    // Others may read here. Only their bits are removed: 0664 with 0007 cleared gives 0660, and
    // the group's write bit stays.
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
                      // The copy is written before the throw, so the test shows that a
                      // half-written copy never replaces the keytab.
                      WriteFile(copy, "half");
                      throw std::runtime_error("killed halfway");
                  });
              }),
              "killed halfway");
    EXPECT_EQ(ReadFile(keytab), kHeader + "old");
    // Returning false declines the change, and what was written to the copy is dropped.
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
    // The change goes through the link and lands in the target's content.
    ChangeKeytab(link, "", Append("k"));
    EXPECT_EQ(ReadFile(target), kHeader + "k");
    char buffer[256] = {};
    // The buffer is zeroed and one byte is held back, because readlink does not add a terminator.
    // The link must still point at the same target, not be replaced by a regular file.
    ASSERT_GT(readlink(link.c_str(), buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(std::string(buffer), target);
}

TEST_F(KeytabFileTest, TheDaemonsKeytabIsARegularFileGivenToItsAccount)
{
    const std::string keytab = dir / "nuvd.keytab";
    // A missing keytab with the owner "daemon" is created with mode 0600 and the account's uid and
    // gid.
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

    // An unknown account fails with this message, and the content written by the earlier changes
    // stays as it was.
    EXPECT_EQ(ErrorOf([&] { ChangeKeytab(keytab, "no-such-account", Append("k")); }),
              "Invalid user or group.");
    EXPECT_EQ(ReadFile(keytab), kHeader + "kk");
}

TEST_F(KeytabFileTest, ALinkOrAnotherFileAtTheDaemonsKeytabIsRefused)
{
    const std::string keytab = dir / "nuvd.keytab";
    // A root-only file that a link at the keytab's path could point to; its content, owner and
    // mode are checked after each refusal.
    const std::string secret = dir / "shadow";
    WriteFile(secret, "root:x:\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // Three things are planted at the keytab's path in turn: a link to the root-only file, a link
    // to a path that does not exist, and a FIFO.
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
                      // changed stays false, so the refusal comes before the change is ever
                      // called.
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
        // Following the dangling link must not create its target.
        EXPECT_FALSE(Exists(dir / "absent"));
        // The planted entry is removed, so the next case can plant its own at the same path.
        ASSERT_EQ(unlink(keytab.c_str()), 0);
    }
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("shadow"));
}

// ---------------------------------------------------------------------------
// Entries taken out by their principal

// One record as the Kerberos library writes it: the size, then the
// principal (components, realm), its name type, a time stamp, the key
// version and a key.
std::string Record(const std::vector<std::string>& components, const std::string& realm)
{
    // Two bytes, big-endian: for example 18 gives "\0\x12".
    const auto u16 = [](size_t v) { return std::string{char(v >> 8 & 0xff), char(v & 0xff)}; };
    const auto counted = [&](const std::string& text) { return u16(text.size()) + text; };
    // The component count comes first, then the counted realm, then each counted component.
    std::string body = u16(components.size()) + counted(realm);
    for (const std::string& component : components)
        body += counted(component);
    // Then come four bytes of name type 1, four zero bytes of time stamp, a one-byte version 2,
    // the two-byte value 18, a counted 32-byte key, and four trailing bytes holding 2.
    body += std::string("\0\0\0\1", 4) + std::string("\0\0\0\0", 4) + "\2" + u16(18) +
            counted(std::string(32, 'k')) + std::string("\0\0\0\2", 4);
    const size_t n = body.size();
    // The four-byte big-endian size counts the body only, not itself.
    return std::string{char(n >> 24), char(n >> 16 & 0xff), char(n >> 8 & 0xff), char(n & 0xff)} +
           body;
}

// A hole of `n` bytes where the library removed an entry in place.
std::string Hole(int n)
{
    // The size is written as the negative n: for n = 12 it is 0xFFFFFFF4, followed by 12 zero
    // bytes.
    const uint32_t size = static_cast<uint32_t>(-n);
    return std::string{char(size >> 24), char(size >> 16 & 0xff), char(size >> 8 & 0xff),
                       char(size & 0xff)} +
           std::string(static_cast<size_t>(n), '\0');
}

bool OfClient(const std::vector<std::string>& components, const std::string& realm)
{
    // Picks LAB.TEST entries with two components whose second is client.lab.test. The other realm,
    // the other host and the one-component name are not picked.
    return realm == "LAB.TEST" && components.size() == 2 && components[1] == "client.lab.test";
}

TEST_F(KeytabFileTest, OnlyThePickedEntriesAreTakenOut)
{
    const std::string host = Record({"host", "client.lab.test"}, "LAB.TEST");
    const std::string nfs = Record({"nfs", "client.lab.test"}, "LAB.TEST");
    const std::string otherRealm = Record({"host", "client.lab.test"}, "OTHER.TEST");
    const std::string otherHost = Record({"host", "ws1.lab.test"}, "LAB.TEST");
    const std::string user = Record({"client.lab.test"}, "LAB.TEST");
    struct Case {
        const char* what;
        std::string before;
        int left;
        std::string after;
    };
    // left is the number of entries that remain, or -1 when none was picked and the file stays as
    // it was. In the first case the hole is dropped along with the picked entries, leaving 3. In
    // the last case a zero size marks the end, and the nfs entry after it is not kept.
    const Case cases[] = {
        {"the host's keys among others", kHeader + otherRealm + host + Hole(12) + nfs + otherHost + user,
         3, kHeader + otherRealm + otherHost + user},
        {"only the host's keys", kHeader + host + nfs, 0, kHeader},
        {"none of them", kHeader + otherRealm + otherHost, -1, kHeader + otherRealm + otherHost},
        {"an end mark before more", kHeader + host + std::string(4, '\0') + nfs, 0, kHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string keytab = dir / "krb5.keytab";
        WriteFile(keytab, c.before);
        // A 0600 mode is set, so the check below shows that the rewritten keytab keeps it.
        ASSERT_EQ(chmod(keytab.c_str(), 0600), 0);
        EXPECT_EQ(RemoveKeytabEntries(keytab, "", OfClient), c.left);
        EXPECT_EQ(ReadFile(keytab), c.after);
        EXPECT_EQ(ModeOf(keytab), 0600u);
        EXPECT_THAT(EntryNames(dir.path()), ElementsAre("krb5.keytab"));
    }
    // A missing keytab counts as one with nothing picked: -1, and no file is created.
    EXPECT_EQ(RemoveKeytabEntries(dir / "none.keytab", "", OfClient), -1);
    EXPECT_THAT(EntryNames(dir.path()), ElementsAre("krb5.keytab"));
}

TEST_F(KeytabFileTest, AKeytabThatCannotBeReadStaysAsItWas)
{
    const std::string host = Record({"host", "client.lab.test"}, "LAB.TEST");
    // The cases are: text with no header, a second header byte of 01, a record 3 bytes shorter
    // than its size, and a realm length cut from 8 to 3 with the total size unchanged, so that the
    // bytes after LAB no longer parse as the record's fields.
    const std::string cases[] = {
        "not a keytab",
        std::string("\x05\x01", 2) + host,
        kHeader + host.substr(0, host.size() - 3),
        kHeader + host.substr(0, 4) + std::string("\0\2\0\3LAB", 7) + host.substr(11),
    };
    for (const std::string& before : cases) {
        // The content is binary, so the trace shows its size.
        SCOPED_TRACE(before.size());
        const std::string keytab = dir / "odd.keytab";
        WriteFile(keytab, before);
        EXPECT_THAT(ErrorOf([&] { RemoveKeytabEntries(keytab, "", OfClient); }),
                    HasSubstr("Keytab file '" + keytab + "' is damaged."));
        // A damaged keytab is reported and left byte for byte as it was.
        EXPECT_EQ(ReadFile(keytab), before);
        EXPECT_THAT(EntryNames(dir.path()), ElementsAre("odd.keytab"));
    }
}

// The library reads what is left: a keytab that ktutil wrote.
TEST_F(KeytabFileTest, TheLibraryReadsTheEntriesLeft)
{
    const std::string keytab = dir / "made.keytab";
    std::string script;
    // Two of the three entries are picked, being client.lab.test in LAB.TEST, so 1 should remain.
    // The test needs ktutil and klist to be runnable through system().
    for (const char* principal :
         {"host/client.lab.test@LAB.TEST", "host/client.other.test@OTHER.TEST", "nfs/client.lab.test@LAB.TEST"})
        script += std::string("addent -password -p ") + principal +
                  " -k 3 -e aes256-cts-hmac-sha1-96\nsecret\n";
    script += "wkt " + keytab + "\nquit\n";
    WriteFile(dir / "script", script);
    ASSERT_EQ(system(("ktutil < " + (dir / "script") + " > /dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(RemoveKeytabEntries(keytab, "", OfClient), 1);
    ASSERT_EQ(system(("klist -k " + keytab + " > " + (dir / "listed")).c_str()), 0);
    const std::string listed = ReadFile(dir / "listed");
    EXPECT_THAT(listed, HasSubstr("host/client.other.test@OTHER.TEST"));
    // No LAB.TEST principal is left in what klist lists.
    EXPECT_THAT(listed, testing::Not(HasSubstr("@LAB.TEST")));
}

} // namespace

// Keytab operations of a "kadmin" session against the lab's KDC and kadmind,
// on FILE keytabs in a temporary directory. The entries are read back with
// libkrb5 and the written keys proved with "kinit -k -t". Built into both
// lab programs, one per kadm5 library.
#include <krb5.h>
#include <kadm5/admin.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Kadm5LabTest.h"
#include "NUVKrbRecords.h"

using namespace NUV;
using namespace nuvtest;
using namespace kadm5test;
using testing::Each;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;
using testing::UnorderedElementsAreArray;

namespace {

// One keytab entry as libkrb5 reads it. A FILE keytab stamps each entry
// with the time it was written, whatever the writer asked for.
struct Entry {
    std::string principal;
    krb5_kvno version;
    std::string enctype;
    // Compares the three fields only, so an entry written now matches one expected without its
    // write time.
    bool operator==(const Entry& other) const
    {
        return principal == other.principal && version == other.version &&
               enctype == other.enctype;
    }
};
std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    return out << entry.principal << " vno " << entry.version << " " << entry.enctype;
}

std::string EnctypeName(krb5_enctype enctype)
{
    char name[100] = "";
    // With shortest set to FALSE the library gives the long name, the same form kadmin prints
    // after "vno N, ", so the two can be compared.
    if (krb5_enctype_to_name(enctype, FALSE, name, sizeof name) != 0)
        return std::to_string(enctype);
    return name;
}

// Reads and writes keytabs with a context of its own.
class Keytabs {
public:
    // Each object has its own context, so reading here never shares state with the connection
    // under test.
    Keytabs() { krb5_init_context(&m_context); }
    ~Keytabs()
    {
        // The held keytabs are closed before the context is freed, because closing needs the
        // context.
        for (krb5_keytab keytab : m_held)
            krb5_kt_close(m_context, keytab);
        krb5_free_context(m_context);
    }
    Keytabs(const Keytabs&) = delete;
    Keytabs& operator=(const Keytabs&) = delete;

    // A MEMORY keytab lives while a handle names it: this one lasts as long
    // as the object.
    std::string Hold(const std::string& name)
    {
        // The handle is kept even if resolving failed; the EXPECT records that failure.
        krb5_keytab keytab = nullptr;
        EXPECT_EQ(krb5_kt_resolve(m_context, name.c_str(), &keytab), 0);
        m_held.push_back(keytab);
        return name;
    }

    std::vector<Entry> Read(const std::string& path) const
    {
        std::vector<krb5_timestamp> ignored;
        // For callers that do not care about write times.
        return Read(path, ignored);
    }
    std::vector<Entry> Read(const std::string& path, std::vector<krb5_timestamp>& stamps) const
    {
        std::vector<Entry> entries;
        krb5_keytab keytab = nullptr;
        krb5_kt_cursor cursor = nullptr;
        // A name the library cannot resolve reads as no entries rather than as a failure.
        if (krb5_kt_resolve(m_context, path.c_str(), &keytab) != 0)
            return entries;
        // A missing or unreadable file fails here, so it also yields an empty list.
        if (krb5_kt_start_seq_get(m_context, keytab, &cursor) == 0) {
            krb5_keytab_entry entry;
            // Any nonzero code ends the loop, the end of the keytab as well as a read error.
            while (krb5_kt_next_entry(m_context, keytab, &entry, &cursor) == 0) {
                char* name = nullptr;
                krb5_unparse_name(m_context, entry.principal, &name);
                // The vno and enctype are copied before the entry's contents are freed below.
                entries.push_back({name, entry.vno, EnctypeName(entry.key.enctype)});
                // Stamps stay index-aligned with entries, one per entry read.
                stamps.push_back(entry.timestamp);
                krb5_free_unparsed_name(m_context, name);
                krb5_free_keytab_entry_contents(m_context, &entry);
            }
            krb5_kt_end_seq_get(m_context, keytab, &cursor);
        }
        krb5_kt_close(m_context, keytab);
        return entries;
    }

    // Adds an entry with a random key of `enctype`, as another program would.
    void Add(const std::string& path, const std::string& principal, krb5_kvno version,
             krb5_enctype enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96) const
    {
        krb5_keytab keytab = nullptr;
        // Zero-initialised so that freeing the contents is harmless if an ASSERT returns early.
        krb5_keytab_entry entry{};
        entry.vno = version;
        // Resolving a FILE name that does not exist yet is allowed; adding the entry creates the
        // file.
        ASSERT_EQ(krb5_kt_resolve(m_context, path.c_str(), &keytab), 0);
        ASSERT_EQ(krb5_parse_name(m_context, principal.c_str(), &entry.principal), 0);
        ASSERT_EQ(krb5_c_make_random_key(m_context, enctype, &entry.key), 0);
        EXPECT_EQ(krb5_kt_add_entry(m_context, keytab, &entry), 0);
        // Frees the parsed principal and the random key; the keytab keeps its own copy.
        krb5_free_keytab_entry_contents(m_context, &entry);
        krb5_kt_close(m_context, keytab);
    }

private:
    krb5_context m_context = nullptr;
    std::vector<krb5_keytab> m_held;
};

// e.what(): the message, then the library's text of the code.
std::string WhatOf(const std::function<void()>& body)
{
    try {
        // Only ENUVError is caught, so any other exception still fails the test.
        body();
    } catch (const ENUVError& e) {
        return e.what();
    }
    // Returned so that a call which should have thrown fails the matcher with a readable value.
    return "no exception";
}

// The fixture's connection is never logged in: reading and removing need
// only its context.
class KeytabLabTest : public Kadm5LabTest {
protected:
    void TearDown() override
    {
        // Principals are deleted only when the lab was set up; deleting them after each test keeps
        // names reusable across tests.
        if (lab != nullptr)
            for (const std::string& principal : made)
                lab->KadminLocal("delprinc -force " + principal);
        Kadm5LabTest::TearDown();
    }

    // Unlike MakeService, this logs in the fixture's own connection, which the writing tests need.
    void LoginAdmin() { connection->ConnectPassword(kAdmin, kAdminPassword, true, false); }

    // A service principal as the system makes them, with random keys, or
    // with `password`; removed after the test.
    std::string MakeService(const std::string& name, const std::string& password = "")
    {
        // A connection of its own, so the fixture's connection stays logged out until a test logs
        // it in.
        const INUVKadm5ConnectionPtr admin = wrapper->getConnection();
        admin->ConnectPassword(kAdmin, kAdminPassword, true, false);
        auto record = std::make_shared<CNUVKrbPrincipal>();
        record->name = name;
        // Without a password a nonzero flag value is passed; with a password none is.
        admin->PrincipalAdd(record, password, password.empty() ? 0x1000 : 0);
        made.push_back(name);
        // Returns the full name, while the principal is made and later deleted under the short
        // one.
        return name + "@" + kRealm;
    }

    // The keys the server stores, "vno N, enctype" as kadmin prints them.
    std::vector<std::string> ServerKeys(const std::string& principal) const
    {
        std::vector<std::string> keys;
        std::istringstream lines(lab->KadminLocal("getprinc " + principal));
        const std::string prefix = "Key: vno ";
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0)
                keys.push_back(line.substr(5));
        return keys;
    }

    // The key version the server holds.
    krb5_kvno KeyVersion(const std::string& principal) const
    {
        // From "vno 2, aes256-cts-hmac-sha1-96" substr(4) leaves "2, aes256…", and stoul reads the
        // leading 2; at(0) throws if the server lists no keys.
        return std::stoul(ServerKeys(principal).at(0).substr(4));
    }

    // The keys of `entries` in the same form.
    static std::vector<std::string> KeysOf(const std::vector<Entry>& entries)
    {
        std::vector<std::string> keys;
        for (const Entry& entry : entries)
            keys.push_back("vno " + std::to_string(entry.version) + ", " + entry.enctype);
        return keys;
    }

    // "kinit -k -t": the KDC accepts the keytab's keys of the principal.
    static int KinitFromKeytab(const std::string& keytab, const std::string& principal)
    {
        // A MEMORY credential cache keeps kinit away from any cache on disk; exit code 0 means the
        // KDC accepted the key.
        return RunProgram({"kinit", "-k", "-t", keytab, principal}, "",
                          {"KRB5CCNAME=MEMORY:keytab-test"})
            .exitCode;
    }

    // Filled by MakeService and emptied on the server in TearDown.
    std::vector<std::string> made;
    Keytabs keytabs;
    // Keytab files of one test live here and go away with it.
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Writing keys

TEST_F(KeytabLabTest, NewKeysRaiseTheVersionAndLandInAPrivateFile)
{
    const std::string principal = MakeService("svc/new-keys.lab.test");
    const std::string path = dir / "new.keytab";
    LoginAdmin();
    std::vector<Entry> expected;
    // Two passes over one file: the first creates it, the second appends new keys after the old
    // ones.
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "new file" : "again");
        // Writing without kept keys makes new random keys, so the server's version rises by one;
        // if it holds vno 1, the entries must carry vno 2.
        const krb5_kvno version = KeyVersion(principal) + 1;
        if (first) {
            // A new file must not let others read keys, whatever the umask.
            const mode_t before = umask(022);
            // The short name is used here and the full name in the second pass, so both forms are
            // shown to work.
            connection->KeytabAddPrincipal(path, "svc/new-keys.lab.test", false);
            umask(before);
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        } else {
            connection->KeytabAddPrincipal(path, principal, false);
        }
        const std::vector<std::string> stored = ServerKeys(principal);
        ASSERT_FALSE(stored.empty());
        // One entry per key the server made, in its order; those of the
        // earlier version stay.
        for (const std::string& key : stored) {
            EXPECT_THAT(key, StartsWith("vno " + std::to_string(version) + ", "));
            // Takes the enctype after ", ", e.g. "aes256-cts-hmac-sha1-96" from "vno 3,
            // aes256-cts-hmac-sha1-96"; expected grows across passes, so the second pass checks
            // the old entries too.
            expected.push_back({principal, version, key.substr(key.find(", ") + 2)});
        }
        EXPECT_THAT(keytabs.Read(path), ElementsAreArray(expected));
        EXPECT_EQ(KinitFromKeytab(path, principal), 0);
    }
}

TEST_F(KeytabLabTest, KeptKeysLeaveTheServerAloneAndKeepTheirVersions)
{
    const std::string principal = MakeService("svc/kept-keys.lab.test", "first-svc-pw");
    // -keepold leaves the first password's keys in place, so the server holds two versions.
    lab->KadminLocal("cpw -keepold -pw second-svc-pw " + principal);
    const std::vector<std::string> stored = ServerKeys(principal);
    // An even count fits the same set of enctypes for each of the two versions.
    ASSERT_EQ(stored.size() % 2, 0u);
    const std::string path = dir / "kept.keytab";
    LoginAdmin();

    // Keeping keys only copies what the server stores, so the second password must still work
    // afterwards.
    connection->KeytabAddPrincipal(path, principal, true);
    EXPECT_EQ(ServerKeys(principal), stored);
    EXPECT_NO_THROW(lab->Kinit(principal, "second-svc-pw"));
    const std::vector<Entry> entries = keytabs.Read(path);
    // Each key with its own version, in the server's order.
    EXPECT_THAT(KeysOf(entries), ElementsAreArray(stored));
    for (const Entry& entry : entries)
        EXPECT_EQ(entry.principal, principal);
    EXPECT_EQ(KinitFromKeytab(path, principal), 0);

    // A MEMORY keytab keeps what the entries carry, no time of their own
    // (and lists the newest first).
    const std::string memory = keytabs.Hold("MEMORY:kept-keys");
    connection->KeytabAddPrincipal(memory, principal, true);
    std::vector<krb5_timestamp> stamps;
    // Unordered, because the MEMORY keytab lists entries in a different order from the file.
    EXPECT_THAT(keytabs.Read(memory, stamps), UnorderedElementsAreArray(entries));
    EXPECT_THAT(stamps, Each(0));

    // A keytab that cannot take entries fails at the first one.
    EXPECT_THAT(WhatOf([&] { connection->KeytabAddPrincipal(dir.path(), principal, true); }),
                StartsWith("MIT Kerberos V5 error: Error while adding entry to keytab. in "
                           "NUVKadm5Keytab.cpp:"));
    EXPECT_EQ(ServerKeys(principal), stored);
}

TEST_F(KeytabLabTest, WritingNeedsAdministrationAndTheRightToTheKeys)
{
    const std::string principal = MakeService("svc/refused.lab.test");
    const std::string locked = MakeService("svc/locked.lab.test");
    lab->KadminLocal("modprinc +lockdown_keys " + locked);
    const std::string path = dir / "refused.keytab";
    const std::vector<std::string> stored = ServerKeys(principal);

    // With the third argument false the session is not an administration connection, so adding is
    // refused by a check before any server call.
    connection->ConnectPassword(kAdmin, kAdminPassword, false, false);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                  [&] { connection->KeytabAddPrincipal(path, principal, false); }),
              "Check error Kerberos administration connection isn`t established.");
    connection->Disconnect(false);

    struct Case {
        std::string who;
        std::string password;
        std::string principal;
        bool keepKeys;
        long code; // of the refusal; 0: the server library grants it
    };
    // Extracting and changing keys are rights of their own, outside the
    // classic range, so the session stays usable. kadmind refuses to hand
    // out the stored keys of a principal whose keys are locked down.
    const long extract = kFlavour.local ? 0 : 43787580L;
    const long changePassword = kFlavour.local ? 0 : 43787565L;
    const std::vector<Case> cases = {
        {DirectoryLab::kUser, DirectoryLab::kUserPassword, principal, true, extract},
        {DirectoryLab::kUser, DirectoryLab::kUserPassword, principal, false, changePassword},
        {kAdmin, kAdminPassword, locked, true, extract},
        {kAdmin, kAdminPassword, "svc/none.lab.test@" + kRealm, false, KADM5_UNK_PRINC},
    };
    for (const Case& c : cases) {
        // A granted case would write the keytab, which would break the empty-file check at the
        // end.
        if (c.code == 0)
            continue;
        SCOPED_TRACE(c.who + " " + c.principal + (c.keepKeys ? " kept" : " new"));
        connection->ConnectPassword(c.who, c.password, true, false);
        const std::string error =
            ErrorOf([&] { connection->KeytabAddPrincipal(path, c.principal, c.keepKeys); });
        EXPECT_THAT(error, StartsWith("MIT Kerberos V5 error: Error while getting keys for "
                                      "principal '" +
                                      c.principal + "'. in NUVKadm5Keytab.cpp:"));
        EXPECT_THAT(error, HasSubstr("(KeytabAddPrincipal)"));
        // The kadm5 code of the refusal is kept on the connection after the exception.
        EXPECT_EQ(connection->GetLastError(), c.code);
        // A refusal leaves the session open, so the same connection can be disconnected cleanly
        // and reused.
        EXPECT_TRUE(connection->IsConnected());
        connection->Disconnect(false);
    }
    EXPECT_EQ(ServerKeys(principal), stored);
    // No case reached the writing step, so the file was never created and reads as no entries.
    EXPECT_THAT(keytabs.Read(path), ElementsAre());
}

// ---------------------------------------------------------------------------
// Reading and removing, on a connection that never logged in

TEST_F(KeytabLabTest, CheckComparesTheCanonicalName)
{
    const std::string path = dir / "check.keytab";
    // Adding to a path that does not exist creates the FILE keytab.
    keytabs.Add(path, "svc/a.lab.test@" + kRealm, 1);
    keytabs.Add(path, "other@ELSEWHERE.TEST", 1);
    struct Case {
        const char* principal;
        bool found;
    };
    // A name without a realm takes the default realm ("other" therefore misses ELSEWHERE.TEST),
    // and comparison is case-sensitive, so "SVC" does not match.
    const Case cases[] = {
        {"svc/a.lab.test", true},
        {"svc/a.lab.test@LAB.TEST", true},
        {"SVC/a.lab.test", false},
        {"other", false}, // only in another realm
        {"other@ELSEWHERE.TEST", true},
        {"nobody", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.principal);
        // Only the keytab is read, so the fixture's connection is never logged in.
        EXPECT_EQ(connection->KeytabCheckPrincipal(path, c.principal), c.found);
    }
    EXPECT_FALSE(connection->IsConnected());

    // The name is parsed once the scan has begun; its failure lets the
    // file go all the same.
    const size_t open = EntryNames("/proc/self/fd").size();
    // "svc/a@B@C" has two realm separators and cannot be parsed.
    EXPECT_THAT(ErrorOf([&] { connection->KeytabCheckPrincipal(path, "svc/a@B@C"); }),
                StartsWith("MIT Kerberos V5 error: Failed to parse principal 'svc/a@B@C'. in "));
    EXPECT_EQ(EntryNames("/proc/self/fd").size(), open);
}

TEST_F(KeytabLabTest, PrincipalsAreListedOnceInOrderOfFirstAppearance)
{
    const std::string path = dir / "list.keytab";
    const std::string a = "svc/a.lab.test@" + kRealm;
    const std::string b = "svc/b.lab.test@" + kRealm;
    keytabs.Add(path, a, 1);
    keytabs.Add(path, b, 4);
    // Further entries of a, one with another enctype, must not list a again.
    keytabs.Add(path, a, 2);
    keytabs.Add(path, a, 3, ENCTYPE_AES128_CTS_HMAC_SHA1_96);

    nuv_string_list names;
    connection->KeytabPrincipals(path, names);
    // Listed in order of first appearance, each once, whatever its versions or enctypes.
    EXPECT_THAT(names, ElementsAre(a, b));

    nuv_string_list holding = {"first", b};
    connection->KeytabPrincipals(path, holding);
    // Names are appended to what the list already holds, and a name already present (b) is not
    // added again.
    EXPECT_THAT(holding, ElementsAre("first", b, a));
}

TEST_F(KeytabLabTest, RemovalTakesEveryEntryOfThePrincipalAndNoOther)
{
    const std::string path = dir / "remove.keytab";
    const std::string a = "svc/a.lab.test@" + kRealm;
    const std::string b = "svc/b.lab.test@" + kRealm;
    keytabs.Add(path, a, 1, ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    keytabs.Add(path, b, 1);
    keytabs.Add(path, a, 1, ENCTYPE_AES128_CTS_HMAC_SHA1_96);
    keytabs.Add(path, a, 2, ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    // Same name in another realm: the short name removed below must not match it.
    keytabs.Add(path, "svc/a.lab.test@ELSEWHERE.TEST", 1);
    keytabs.Add(path, a, 3, ENCTYPE_AES128_CTS_HMAC_SHA1_96);
    keytabs.Add(path, b, 2);
    const Entry others[] = {
        {b, 1, "aes256-cts-hmac-sha1-96"},
        {"svc/a.lab.test@ELSEWHERE.TEST", 1, "aes256-cts-hmac-sha1-96"},
        {b, 2, "aes256-cts-hmac-sha1-96"},
    };

    // The short name takes the default realm, and every entry of a goes, whatever its version or
    // enctype; the others keep their order.
    connection->KeytabRmPrincipal(path, "svc/a.lab.test");
    EXPECT_THAT(keytabs.Read(path), ElementsAreArray(others));
    // Nothing of it left: still a success, and the library said so last.
    connection->KeytabRmPrincipal(path, a);
    EXPECT_THAT(keytabs.Read(path), ElementsAreArray(others));
    EXPECT_EQ(connection->GetLastError(), KRB5_KT_NOTFOUND);
    EXPECT_FALSE(connection->KeytabCheckPrincipal(path, a));
}

TEST_F(KeytabLabTest, KeytabsThatCannotBeReadFailTheStep)
{
    const std::string missing = dir / "missing.keytab";
    const std::string empty = dir / "empty.keytab";
    const std::string foreign = dir / "foreign.keytab";
    WriteFile(empty, "");
    WriteFile(foreign, "not a keytab\n");
    // 40000 characters are more than the library accepts for a keytab name, so the call fails at
    // the first step, before the file is touched.
    const std::string tooLong = "FILE:/" + std::string(40000, 'k');
    nuv_string_list names;
    struct Case {
        std::string label;
        std::function<void()> call;
        std::string message; // and where
        std::string details;
    };
    const std::vector<Case> cases = {
        {"check, missing", [&] { connection->KeytabCheckPrincipal(missing, "svc/a"); },
         "Error while starting keytab scan. in NUVKadm5Keytab.cpp:", "Key table file '" + missing + "' not found"},
        {"list, missing", [&] { connection->KeytabPrincipals(missing, names); },
         "Error while starting keytab scan. in NUVKadm5Keytab.cpp:", "Key table file '" + missing + "' not found"},
        {"remove, missing", [&] { connection->KeytabRmPrincipal(missing, "svc/a"); },
         "Error while retrieving entry from keytab. in NUVKadm5Keytab.cpp:", "Key table file '" + missing + "' not found"},
        {"check, empty", [&] { connection->KeytabCheckPrincipal(empty, "svc/a"); },
         "Error while starting keytab scan. in NUVKadm5Keytab.cpp:", "Unsupported key table format version number"},
        {"list, foreign", [&] { connection->KeytabPrincipals(foreign, names); },
         "Error while starting keytab scan. in NUVKadm5Keytab.cpp:", "Unsupported key table format version number"},
        {"check, name too long", [&] { connection->KeytabCheckPrincipal(tooLong, "svc/a"); },
         "Error while getting keytab name. in NUVKadm5Keytab.cpp:", "Keytab name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string what = WhatOf(c.call);
        // what() puts the step's message first, with the source location after it.
        EXPECT_THAT(what, StartsWith("MIT Kerberos V5 error: " + c.message));
        // The library's own text follows after "\n:> ".
        EXPECT_THAT(what, HasSubstr("\n:> " + c.details));
    }
    // The failed listing left the output list as it was.
    EXPECT_THAT(names, ElementsAre());
    // Neither the check nor the removal created the missing file.
    EXPECT_FALSE(std::ifstream(missing).good());
}

TEST_F(KeytabLabTest, ArgumentsAreCheckedBeforeTheSession)
{
    // Dropping the session shows that empty names are refused before the session is looked at.
    connection->Disconnect(false);
    nuv_string_list names;
    const std::string path = dir / "any.keytab";
    struct Case {
        const char* label;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"check, no keytab", [&] { connection->KeytabCheckPrincipal("", "svc/a"); },
         "Keytab or principal name is empty."},
        {"check, no principal", [&] { connection->KeytabCheckPrincipal(path, ""); },
         "Keytab or principal name is empty."},
        {"add, no keytab", [&] { connection->KeytabAddPrincipal("", "svc/a", false); },
         "Keytab or principal name is empty."},
        {"add, no principal", [&] { connection->KeytabAddPrincipal(path, "", true); },
         "Keytab or principal name is empty."},
        {"remove, no keytab", [&] { connection->KeytabRmPrincipal("", "svc/a"); },
         "Keytab or principal name is empty."},
        {"remove, no principal", [&] { connection->KeytabRmPrincipal(path, ""); },
         "Keytab or principal name is empty."},
        {"list, no keytab", [&] { connection->KeytabPrincipals("", names); },
         "Keytab name is empty."},
        {"check, no session", [&] { connection->KeytabCheckPrincipal(path, "svc/a"); },
         "Kerberos interface isn`t initialized."},
        {"list, no session", [&] { connection->KeytabPrincipals(path, names); },
         "Kerberos interface isn`t initialized."},
        {"remove, no session", [&] { connection->KeytabRmPrincipal(path, "svc/a"); },
         "Kerberos interface isn`t initialized."},
        {"add, no session", [&] { connection->KeytabAddPrincipal(path, "svc/a", false); },
         "Kerberos administration connection isn`t established."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case is a check error, "Check error " followed by the message.
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(c.call), std::string("Check error ") + c.message);
    }
}

} // namespace

// The backup file of a whole domain against the lab through real bundles on
// the direct path: the reader fed a table of hand-made files, the writer's
// sections and stages, a save that fails (the earlier backup must survive
// it) and a restore of a whole seeded domain into a lab made anew.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVDocument.h"
#include "NUVDomain.h"
#include "NUVException.h"
#include "NUVHost.h"
#include "NUVLog.h"
#include "NUVService.h"
#include "NUVUser.h"
#include "NUVUtils.h"
#include "TestUtils.h"
#include "UserChangesLab.h"

using namespace NUV;
using namespace nuvtest;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string kFileHeader = "<<{ NUV Portable Backup File }>>\n";
const std::string kFileEnd = "# End of NUV Portable Backup File\n";
const std::string kBase = DirectoryLab::kBaseDn;
const std::string kDocuments = "ou=documents,ou=nuv-config," + kBase;
// The documents that the table's records make.
const char* const kProbes[] = {"pa", "pb", "pc", "pd"};

// A record of an internal document (7 lines).
std::string Doc(const std::string& name, const std::string& version = "1")
{
    return "<<{ NUVObject: NUV_DOCUMENT\nName=" + name +
           "\nTitle=t\nLocation=NUV://LDAP\nVersion=" + version + "\nDesc=d\n>>}\n";
}

// A record of the domain (9 lines).
std::string DomainRecord(const std::string& version)
{
    return "<<{ NUVObject: NUV_DOMAIN\nName=.lab.test\nVersion=" + version +
           "\nOrganization=New Org\nState=New State\nTelephon=555\nAddress=1 New Road\n"
           "Desc=new\n>>}\n";
}

// What a user that another tool made needs for a restore to take its
// record (the lab's seeded users have no password policy); the test seeds
// the policy's entry.
const std::string kRestorable = "loginShell: /bin/sh\nx-nuv-kppolicy: staff\n";

// A record of a user of the policy "staff" (18 lines).
std::string UserRecord(const std::string& name, unsigned uid, const std::string& desc = "")
{
    return "<<{ NUVObject: NUV_DOMAIN_USER\nName=" + name + "\nUID=" + std::to_string(uid) +
           "\nGID=2500\nLocalGroups=\nHomeType=local\nHomeServer=\nHome=/home/" + name +
           "\nShell=/bin/sh\nGecos=R,,,\nFullName=R\nDesc=" + desc +
           "\nPolicy=staff\nCaps=0x0\nLinuxCaps=0X0\nMICLevel=0\n>>}\n";
}

std::string Failed(int line, const std::string& kind)
{
    return LoggedWarning("in.pbk:" + std::to_string(line) + ": Failed to load object:\n" + kind +
                         "\nSkipped.");
}

// What the handlers of the two triggers saw, and how the load handler
// answers.
enum class LoadAnswer { reads, leavesUnhandled, refuses };
struct Seen {
    std::vector<std::string> stages;
    std::set<const nuv_portable_save_extra*> saveRecords;
    std::vector<nuv_portable_save_extra> saveCopies;
    std::vector<nuv_portable_load_extra> loads;
    std::vector<std::string> loadKinds;
    LoadAnswer answer = LoadAnswer::reads;
    // At that stage the handler writes a record of its own, or stops slapd.
    std::string writeAt;
    std::string stopSlapdAt;
    // What the load handler does before it reads a record.
    std::function<void()> duringLoad;
    // Once the record of `goneAfter` is written, the user `gone` goes, its
    // entry and its principal.
    std::string goneAfter;
    std::string gone;
    DirectoryLab* lab = nullptr;
};
Seen* g_seen = nullptr;

bool OnRecord(INUVCore*, const std::string&, const std::string& name, CNUVCommand*, void*)
{
    if (name == g_seen->goneAfter) {
        g_seen->lab->Modify("dn: " + UserDn(g_seen->gone) + "\nchangetype: delete\n");
        g_seen->lab->KadminLocal("delprinc -force " + g_seen->gone);
    }
    return true;
}

bool OnStage(INUVCore*, const std::string&, const std::string& stage, CNUVCommand*, void* data)
{
    auto* record = static_cast<nuv_portable_save_extra*>(data);
    g_seen->stages.push_back(stage);
    g_seen->saveRecords.insert(record);
    g_seen->saveCopies.push_back(*record);
    *record->stream << "# stage " << stage << "\n";
    if (stage == g_seen->writeAt)
        *record->stream << "<<{ NUVObject: NUV_PROBE\nName=own\n>>}\n";
    if (stage == g_seen->stopSlapdAt)
        g_seen->lab->Stop(DirectoryLab::Daemon::Slapd);
    return true;
}

bool OnLoad(INUVCore*, const std::string&, const std::string& kind, CNUVCommand*, void* data)
{
    auto* record = static_cast<nuv_portable_load_extra*>(data);
    if (g_seen->duringLoad)
        g_seen->duringLoad();
    g_seen->loads.push_back(*record);
    g_seen->loadKinds.push_back(kind);
    switch (g_seen->answer) {
    case LoadAnswer::refuses:
        return false;
    case LoadAnswer::leavesUnhandled:
        return true;
    case LoadAnswer::reads:
        break;
    }
    std::string line;
    while (std::getline(*record->stream, line)) {
        ++record->line;
        if (line == ">>}")
            break;
    }
    record->handled = true;
    return true;
}

class DomainBackupLabTest : public UserChangesLabTest {
protected:
    void SetUp() override
    {
        UserChangesLabTest::SetUp();
        g_seen = &m_seen;
        m_seen.lab = lab;
    }

    void TearDown() override
    {
        if (core) {
            core->UnregisterTrigger("DoPortableSaveStage", "test", OnStage);
            core->UnregisterTrigger("DoPortableLoad", "test", OnLoad);
            core->UnregisterTrigger("DoPortableSave", "test", OnRecord);
        }
        g_seen = nullptr;
        // The copies hold the bundle, which must go before the core.
        m_seen.saveCopies.clear();
        m_seen.loads.clear();
        if (lab != nullptr) {
            lab->Start(DirectoryLab::Daemon::Slapd);
            ResetDocuments();
        }
        UserChangesLabTest::TearDown();
    }

    void WatchStages() { core->RegisterTrigger("DoPortableSaveStage", "test", OnStage); }
    void WatchLoads() { core->RegisterTrigger("DoPortableLoad", "test", OnLoad); }
    void WatchRecords() { core->RegisterTrigger("DoPortableSave", "test", OnRecord); }

    // The probe documents there are.
    std::set<std::string> Probes() const
    {
        std::set<std::string> found;
        for (const char* name : kProbes)
            if (!Value(ChildDn("documentIdentifier", name, kDocuments), "documentIdentifier").empty())
                found.insert(name);
        return found;
    }

    std::string DomainValues() const
    {
        std::string text;
        for (const char* attr : {"o", "st", "telephoneNumber", "postalAddress", "description"})
            text += Value(kBase, attr) + "|";
        return text;
    }

    // The record headers and stage lines of a saved file, a run of one kind
    // of record shown once.
    static std::vector<std::string> Outline(const std::string& saved)
    {
        std::vector<std::string> outline;
        std::istringstream lines(saved);
        std::string line;
        while (std::getline(lines, line)) {
            std::string item;
            if (line.rfind(kRecordHeader, 0) == 0)
                item = line.substr(std::string(kRecordHeader).size());
            else if (line.rfind("# stage ", 0) == 0)
                item = line.substr(2);
            if (!item.empty() && (outline.empty() || outline.back() != item))
                outline.push_back(item);
        }
        return outline;
    }

    Seen m_seen;
    TempDir m_tmp;
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(DomainBackupLabTest, LoadReadsTheHeaderAndEachRecordByItsKind)
{
    NUV_REQUIRE_LAB();
    auto domain = Domain();
    // The domain's record, as the lab has it, goes back when the test ends.
    std::ostringstream labDomain;
    LabLogOf([&] { domain->CNUVObject::Save(labDomain, false); });
    const AtScopeExit restoreDomain([&] {
        std::istringstream in(labDomain.str());
        unsigned long line = 0;
        LabLogOf([&] { Domain()->CNUVObject::Load(in, line, false); });
    });
    std::ostringstream saved;
    LabLogOf([&] { domain->Save(saved, false); });
    LabLogOf([&] { domain->Update(0x2185, "Before", "", "", "", ""); });
    const std::string before = DomainValues();
    const std::string refused = Doc("bad/name");
    // 1 header, 2-8 pa, 9-12 the trusted domain, 13-19 pb, 20-26 the
    // refused document (read up to its Desc, line 25), 27-33 pd.
    const std::string trusted = kFileHeader + Doc("pa") +
                                "<<{ NUVObject: NUV_TRUSTED_DOMAIN\nName=.partner.test\n"
                                "Desc=x\n>>}\n" +
                                Doc("pb") + refused + Doc("pd");
    const std::string crlf = [&] {
        std::string text;
        for (char c : kFileHeader + Doc("pa"))
            text += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return text;
    }();
    struct Row {
        const char* label;
        std::string text;
        std::string error; // what Load throws
        std::vector<std::string> logged;
        std::set<std::string> probes;
        std::string domain = ""; // "" for unchanged
        const LoadAnswer* answer = nullptr; // a "DoPortableLoad" handler
    };
    const LoadAnswer reads = LoadAnswer::reads;
    const LoadAnswer leaves = LoadAnswer::leavesUnhandled;
    const LoadAnswer refuses = LoadAnswer::refuses;
    const std::string notYet = "PBK signature hasn't detected yet.";
    const std::vector<Row> rows = {
        {"comments and blank lines",
         "# made by hand\n\n" + kFileHeader + "# between\n\n" + Doc("pa") + "\n# c\n" + Doc("pb") +
             kFileEnd + "\n",
         "", {}, {"pa", "pb"}},
        {"a file without the end mark, as older writers made it",
         kFileHeader + Doc("pa") + Doc("pb"), "",
         {LoggedWarning("in.pbk:15: The file ends without its end mark: it may have been cut "
                        "short.")},
         {"pa", "pb"}},
        {"the end mark before the last record", kFileHeader + Doc("pa") + kFileEnd + Doc("pb"), "",
         {LoggedWarning("in.pbk:16: The file ends without its end mark: it may have been cut "
                        "short.")},
         {"pa", "pb"}},
        // Its lines end in CR, so its kind is unknown; skipping it stops
        // before the next record's header.
        {"a record with CR LF line ends before a whole one",
         kFileHeader + crlf.substr(crlf.find("<<{ NUVObject")) + Doc("pb") + kFileEnd, "",
         {LoggedError("Unknown Object PBK signature"), Failed(1, "NUV_DOCUMENT\r")}, {"pb"}},
        {"a record cut short before the next header",
         kFileHeader + "<<{ NUVObject: NUV_DOCUMENT\nName=pa\nTitle=t\n" + Doc("pb") + kFileEnd,
         "", {Failed(4, "NUV_DOCUMENT")}, {"pb"}},
        {"a stray record header", kFileHeader + "<<{ NUVObject: NUV_PROBE\n" + Doc("pb") + kFileEnd,
         "", {Failed(1, "NUV_PROBE")}, {"pb"}},
        {"a line longer than any the writer makes",
         kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nName=pb\nTitle=" +
             std::string(4 * 1024 * 1024, 't') + "\n" + Doc("pc") + kFileEnd,
         "PBK:11: Syntax error - unexpected error or end of stream.",
         {Failed(10, "NUV_DOCUMENT")}, {"pa"}},
        {"a line between records longer than any the writer makes",
         kFileHeader + Doc("pa") + std::string(5 * 1024 * 1024, '#') + "\n" + Doc("pb"),
         "PBK:9: Syntax error - unexpected error or end of stream.", {}, {"pa"}},
        {"a record before the header", Doc("pa") + kFileHeader + Doc("pb"), "in.pbk:1: " + notYet,
         {}, {}},
        {"the records of Save(stream) alone", saved.str(), "in.pbk:1: " + notYet, {}, {}},
        {"an empty file", "", "in.pbk:0: " + notYet, {}, {}},
        {"comments only", "# a\n\n# b\n", "in.pbk:3: " + notYet, {}, {}},
        {"a second header", kFileHeader + Doc("pa") + Doc("pb") + kFileHeader + Doc("pc"),
         "in.pbk:16: Multiple PBK signature detected.", {}, {"pa", "pb"}},
        {"a line between records that is no record",
         kFileHeader + Doc("pa") + "Name=stray\n" + Doc("pb"),
         "in.pbk:9: Syntax error - expected Object PBK signature.", {}, {"pa"}},
        {"CR LF line ends", crlf, "in.pbk:1: " + notYet, {}, {}},
        {"a trusted domain, no handler", trusted, "",
         {LoggedError("Unknown Object PBK signature"), Failed(8, "NUV_TRUSTED_DOMAIN"),
          Failed(25, "NUV_DOCUMENT")},
         {"pa", "pb", "pd"}},
        {"a handler that reads it", trusted, "", {Failed(25, "NUV_DOCUMENT")}, {"pa", "pb", "pd"},
         "", &reads},
        {"a handler that leaves it", trusted, "",
         {LoggedError("Unknown Object PBK signature"), Failed(8, "NUV_TRUSTED_DOMAIN"),
          Failed(25, "NUV_DOCUMENT")},
         {"pa", "pb", "pd"}, "", &leaves},
        {"a handler that refuses it", trusted, "",
         {Failed(8, "NUV_TRUSTED_DOMAIN"), Failed(25, "NUV_DOCUMENT")}, {"pa", "pb", "pd"}, "",
         &refuses},
        {"a record its reader refuses", kFileHeader + refused + Doc("pb"), "",
         {"Incorrect name of object document 'bad/name'", Failed(7, "NUV_DOCUMENT")}, {"pb"}},
        // The directory refuses an empty value; read up to its Desc, line 14.
        {"a record the directory refuses", kFileHeader + Doc("pa") + Doc("pa", "") + Doc("pb"),
         "", {Failed(14, "NUV_DOCUMENT")}, {"pa", "pb"}},
        {"a second line that is no Name",
         kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nTitle=t\n>>}\n" + Doc("pb"),
         "Field 'Name' is expected, but 'Title' is found.",
         {LoggedError("Field 'Name' is expected, but 'Title' is found."),
          Failed(10, "NUV_DOCUMENT")},
         {"pa"}},
        {"the end inside a record", kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nName=pb\nTitle=t\n",
         "PBK:11: Syntax error - unexpected error or end of stream.", {Failed(11, "NUV_DOCUMENT")},
         {"pa"}},
        {"a domain record of 1.8", kFileHeader + DomainRecord("1.8") + Doc("pa"), "",
         {LoggedError("Unsupported domain version '1.8'."), Failed(4, "NUV_DOMAIN")}, {"pa"}},
        {"a domain record of 1.10", kFileHeader + DomainRecord("1.10") + Doc("pa") + kFileEnd, "",
         {}, {"pa"}},
        {"a domain record of 1.7", kFileHeader + DomainRecord("1.7") + Doc("pa") + kFileEnd, "",
         {}, {"pa"},
         "New Org|New State|555|1 New Road|new|"},
    };
    WatchLoads();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        m_seen.answer = row.answer != nullptr ? *row.answer : LoadAnswer::leavesUnhandled;
        m_seen.loads.clear();
        m_seen.loadKinds.clear();
        if (row.answer == nullptr)
            core->UnregisterTrigger("DoPortableLoad", "test", OnLoad);
        auto reader = Domain();
        std::istringstream in(row.text);
        std::string error;
        const std::string log =
            LabLogOf([&] { error = ErrorOf([&] { reader->Load(in, "in.pbk", true); }); });
        EXPECT_EQ(error, row.error);
        for (const std::string& text : row.logged) {
            EXPECT_THAT(log, HasSubstr(text));
        }
        if (row.logged.empty()) {
            EXPECT_THAT(log, Not(HasSubstr("-- WARNING:"))) << log;
        }
        EXPECT_EQ(Probes(), row.probes);
        EXPECT_EQ(DomainValues(), row.domain.empty() ? before : row.domain);
        if (row.answer != nullptr) {
            // The handler sees the record's kind at the line before its
            // header, with the domain's version and the reader's flag.
            ASSERT_EQ(m_seen.loadKinds, std::vector<std::string>{"NUV_TRUSTED_DOMAIN"});
            EXPECT_EQ(m_seen.loads[0].line, 8u);
            EXPECT_EQ(m_seen.loads[0].version, "1.7");
            EXPECT_TRUE(m_seen.loads[0].flag);
            EXPECT_EQ(m_seen.loads[0].connection, bundle);
        } else {
            WatchLoads();
        }
        ResetDocuments();
        LabLogOf([&] { Domain()->Update(0x2185, "Before", "", "", "", ""); });
    }
}

// A restore never sets an id counter back: the daemons take every queue id
// below them as handed out, and one handed out again would pass for a record
// they dealt with; an account id handed out again may be one that the files
// of a removed account carry. A counter ahead in the file is taken.
TEST_F(DomainBackupLabTest, ARestoreSetsNoIdCounterBack)
{
    NUV_REQUIRE_LAB();
    const AtScopeExit queues([&] { ResetQueues(); });
    const auto version = [&](const std::string& name) {
        return Value("documentIdentifier=" + name + "," + kDocuments, "documentVersion");
    };
    const auto set = [&](const std::string& name, const std::string& value) {
        lab->Modify("dn: documentIdentifier=" + name + "," + kDocuments +
                    "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " + value +
                    "\n");
    };
    // The account counters go back as they were (the queues' go with them).
    const std::string uids = version("NUV/DOMAIN/NextUID");
    const std::string gids = version("NUV/DOMAIN/NextGID");
    const AtScopeExit accounts([&] {
        set("NUV/DOMAIN/NextUID", uids);
        set("NUV/DOMAIN/NextGID", gids);
    });
    const struct {
        const char* name;
        const char* stored;
        const char* loaded;
        const char* kept;
    } rows[] = {
        {"NUV/DOMAIN/NextTID", "50", "3", "50"},
        {"NUV/DOMAIN/NextEID", "50", "3", "50"},
        {"NUV/DOMAIN/NextEID", "50", "80", "80"},
        {"NUV/DOMAIN/NextEID", "50", "x", "50"},
        {"NUV/DOMAIN/NextUID", "5000", "2600", "5000"},
        {"NUV/DOMAIN/NextUID", "5000", "6000", "6000"},
        {"NUV/DOMAIN/NextGID", "5000", "2600", "5000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.loaded);
        set(row.name, row.stored);
        std::istringstream in(kFileHeader + Doc(row.name, row.loaded) + kFileEnd);
        std::string error;
        LabLogOf([&] { error = ErrorOf([&] { Domain()->Load(in, "in.pbk", true); }); });
        EXPECT_EQ(error, "");
        EXPECT_EQ(version(row.name), row.kept);
    }
    ResetDocuments();
}

// A user that the product makes while a restore runs (here between two of
// its records) never shares a uid with one the restore writes: made from
// the counter it gets an id past the file's, whose accounts all come back,
// also when the file holds a uid that no account can take (that record is
// refused alone); made with an id that a record of the file holds, it keeps
// the id, and the restore refuses that record, saying which user holds it,
// and that it skipped the record.
TEST_F(DomainBackupLabTest, AUserMadeBesideARestoreSharesNoUidWithIt)
{
    NUV_REQUIRE_LAB();
    GivePasswords(m_tmp, true);
    seed->Policy("staff");
    auto domain = Domain();
    const AtScopeExit fresh([&] { RenewLab(domain); });
    const auto exists = [&](const std::string& name) {
        return !Value(UserDn(name), "uid").empty();
    };
    const struct {
        const char* rival;
        unsigned first;    // the file's users hold this uid and the next two
        unsigned rivalUid; // 0: from the counter
        const char* refused;
        unsigned beyond; // a fourth user's uid past the range, 0: none
    } rows[] = {
        // The lab's counter hands out 2502 next.
        {"rival1", 2502, 0, nullptr, 0},
        {"rival2", 2602, 2604, "The uid 2604 is held by user 'rival2' already.", 0},
        // The counter stands at 2605 now.
        {"rival3", 2605, 0, nullptr, 70000},
    };
    WatchLoads();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rival);
        const std::string prefix = std::string(row.rival) + "u";
        m_seen.duringLoad = [&] {
            auto beside = std::make_unique<CNUVDomain>(AdminBundle(kDirectKadmFlags));
            ASSERT_TRUE(beside->Get("", 0, true));
            beside->AddUser(row.rival, kPassword, "local", std::string("/home/") + row.rival, "",
                            "/bin/sh", "R,,,", "", "R", "staff", "", 2500, row.rivalUid, false);
        };
        std::istringstream in(kFileHeader + UserRecord(prefix + "1", row.first) +
                              "<<{ NUVObject: NUV_PROBE\nName=beside\n>>}\n" +
                              UserRecord(prefix + "2", row.first + 1) +
                              UserRecord(prefix + "3", row.first + 2) +
                              (row.beyond != 0 ? UserRecord(prefix + "4", row.beyond) : "") +
                              kFileEnd);
        std::string error;
        const std::string log =
            LabLogOf([&] { error = ErrorOf([&] { domain->Load(in, "in.pbk", true); }); });
        EXPECT_EQ(error, "");
        // Each uid once among the domain's users.
        std::map<std::string, std::vector<std::string>> holders;
        for (const std::string& dn : ChildDns(kUsers, "(objectClass=x-nuv-user)"))
            holders[Value(dn, "uidNumber")].push_back(dn);
        for (const auto& held : holders)
            EXPECT_EQ(held.second.size(), 1u) << "uidNumber " << held.first;
        EXPECT_TRUE(exists(row.rival));
        for (const char* n : {"1", "2"})
            EXPECT_TRUE(exists(prefix + n)) << n;
        if (row.refused == nullptr) {
            EXPECT_TRUE(exists(prefix + "3"));
            EXPECT_EQ(Occurrences(log, "Failed to load object"), row.beyond != 0 ? 1 : 0) << log;
            EXPECT_GT(std::stoul(Value(UserDn(row.rival), "uidNumber")), row.first + 2);
        } else {
            EXPECT_FALSE(exists(prefix + "3"));
            EXPECT_THAT(log, HasSubstr(LoggedError(row.refused)));
            EXPECT_THAT(log, HasSubstr("Failed to load object:\nNUV_DOMAIN_USER\nSkipped."));
        }
    }
}

// A name that two entries hold (another tool's holds it as a second name)
// names no user or group: a backup leaves out the record of that name, in
// the restore's words, and writes the other holder under its own name; the
// record of that name, or of a group whose member's name two entries hold,
// changes none of them: the restore says why it skips it.
TEST_F(DomainBackupLabTest, ARecordOfANameThatTwoEntriesHoldIsNeitherSavedNorRestored)
{
    NUV_REQUIRE_LAB();
    GivePasswords(m_tmp, true);
    seed->Policy("staff");
    seed->Account("dup", 2620, kRestorable + "description: first\n");
    seed->Account("dup-two", 2621, kRestorable + "uid: dup\ndescription: second\n");
    seed->Group("dupg", 2640, "description: first\n");
    seed->Group("dupg-two", 2641, "cn: dupg\ndescription: second\n");

    std::ostringstream saved;
    const std::string saving = LabLogOf([&] { Domain()->Save(saved, false); });
    EXPECT_THAT(saving, HasSubstr(LoggedError("Multiple users with the same name or uid 'dup'.")));
    EXPECT_THAT(saving,
                HasSubstr(LoggedError("Multiple groups with the same name or gid 'dupg'.")));
    for (const char* name : {"dup", "dupg"})
        EXPECT_THAT(saved.str(), Not(HasSubstr(std::string("Name=") + name + "\n")));
    for (const char* name : {"dup-two", "dupg-two"})
        EXPECT_THAT(saved.str(), HasSubstr(std::string("Name=") + name + "\n"));
    // Besides the lab's seeded users, which have no policy.
    EXPECT_THAT(saving, HasSubstr(LoggedWarning(
                            "4 objects are left out of the backup: a restore would refuse them.")));
    const std::string group = "<<{ NUVObject: NUV_DOMAIN_GROUP\nName=";
    const struct {
        std::string record;
        std::vector<std::string> errors;
        std::string kind;
    } rows[] = {
        {UserRecord("dup", 2622, "restored"),
         {"Multiple users with the same name or uid 'dup'."},
         "NUV_DOMAIN_USER"},
        {group + "dupg\nGID=2642\nDesc=restored\n>>}\n",
         {"Multiple groups with the same name or gid 'dupg'."},
         "NUV_DOMAIN_GROUP"},
        {group + "crew\nGID=2643\nDesc=restored\nMember=dup\n>>}\n",
         {"Multiple users with the same name or uid 'dup'.",
          "Group 'crew' is not loaded: its member 'dup' is no user."},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.record);
        std::istringstream in(kFileHeader + row.record + kFileEnd);
        std::string error;
        const std::string log =
            LabLogOf([&] { error = ErrorOf([&] { Domain()->Load(in, "in.pbk", true); }); });
        EXPECT_EQ(error, "");
        for (const std::string& logged : row.errors)
            EXPECT_THAT(log, HasSubstr(LoggedError(logged)));
        if (!row.kind.empty()) {
            EXPECT_THAT(log, HasSubstr("Failed to load object:\n" + row.kind + "\nSkipped."));
        }
        for (const std::string& dn : {UserDn("dup"), ChildDn("cn", "dupg", kUsers)})
            EXPECT_EQ(Value(dn, "description"), "first");
        for (const std::string& dn : {UserDn("dup-two"), ChildDn("cn", "dupg-two", kUsers)})
            EXPECT_EQ(Value(dn, "description"), "second");
        EXPECT_EQ(Value(UserDn("dup"), "uidNumber"), "2620");
        EXPECT_EQ(Value(ChildDn("cn", "crew", kUsers), "cn"), "");
    }
}

TEST_F(DomainBackupLabTest, LoadOfAPathOpensItFirst)
{
    NUV_REQUIRE_LAB();
    auto domain = Domain();
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain->Load("", false); }),
              "Check error Argument is empty for 'Load'.");
    const std::string missing = m_tmp / "missing.pbk";
    EXPECT_EQ(ErrorOf([&] { domain->Load(missing, false); }),
              "Failed to open file '" + missing + "'.");
    // Only a regular file is read: a directory gives no line, a FIFO would
    // block, and a device may give lines without end.
    const std::string fifo = m_tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {m_tmp.path(), fifo, std::string("/dev/zero")}) {
        EXPECT_EQ(ErrorOf([&] { domain->Load(path, false); }),
                  "Path '" + path + "' is not a file.");
    }
    unlink(fifo.c_str());
    const std::string file = m_tmp / "two.pbk";
    WriteFile(file, kFileHeader + Doc("pa") + Doc("pb"));
    EXPECT_EQ(ErrorOf([&] { LabLogOf([&] { domain->Load(file, false); }); }), "");
    EXPECT_EQ(Probes(), (std::set<std::string>{"pa", "pb"}));
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(DomainBackupLabTest, SaveWritesTheSectionsInOrderWithTheirStages)
{
    NUV_REQUIRE_LAB();
    auto domain = Domain();
    LabLogOf([&] {
        domain->AddPolicy("tight", 60, 86400, 9, 3, 4, 5, 600, 1200);
        domain->AddInternalDocument("pa", "3", "probe");
    });
    const AtScopeExit dropPolicy([&] {
        lab->Modify("dn: " + ChildDn("cn", "tight", "ou=policies,ou=nuv-config," + kBase) +
                    "\nchangetype: delete\n");
        lab->KadminLocal("delpol -force tight");
    });
    // Its name is no host name: the host's Get refuses it and it is left out.
    seed->Host("bad_name.lab.test", "");
    seed->Policy("staff");
    seed->Account("una", 2650, kRestorable);
    m_seen.writeAt = "NUV_SS_HOSTS";
    WatchStages();
    std::ostringstream out;
    const std::string log = LabLogOf([&] { domain->Save(out, true); });
    const std::string saved = out.str();
    EXPECT_EQ(Outline(saved),
              (std::vector<std::string>{
                  "NUV_DOMAIN", "stage NUV_SS_POLICIES", "NUV_DOMAIN_POLICY",
                  "stage NUV_SS_POLICIES", "NUV_HOST", "stage NUV_SS_HOSTS", "NUV_PROBE",
                  "NUV_HOST_GROUP", "stage NUV_SS_HOSTGROUPS", "NUV_DOMAIN_USER",
                  "stage NUV_SS_USERS", "NUV_DOMAIN_GROUP", "stage NUV_SS_GROUPS",
                  "NUV_DOMAIN_SERVICE", "stage NUV_SS_SERVICES", "NUV_DOMAIN_SERVICE_GROUP",
                  "stage NUV_SS_SVCGROUPS", "NUV_DOMAIN_ADM_GROUP", "stage NUV_SS_ADMGROUP",
                  "NUV_DOMAIN_LOG_CFG", "NUV_DOCUMENT", "stage NUV_SS_DOCUMENTS",
                  "stage NUV_SS_LOGCFG", "stage NUV_SS_FINISH"}))
        << saved;
    EXPECT_EQ(saved.rfind("# stage NUV_SS_FINISH\n"), saved.size() - 22);
    EXPECT_THAT(saved, HasSubstr("Name=tight\n"));
    EXPECT_THAT(saved, HasSubstr("Name=pa\n"));
    EXPECT_THAT(saved, Not(HasSubstr("bad_name")));
    EXPECT_THAT(log, HasSubstr("Incorrect host name 'bad_name'."));
    // One data record for every stage: the domain's connection and kind,
    // the stream and the verbose flag.
    EXPECT_EQ(m_seen.saveRecords.size(), 1u);
    ASSERT_EQ(m_seen.saveCopies.size(), 12u);
    for (const nuv_portable_save_extra& record : m_seen.saveCopies) {
        EXPECT_EQ(record.connection, bundle);
        EXPECT_EQ(record.kind, "NUV_DOMAIN");
        EXPECT_EQ(record.stream, &out);
        EXPECT_TRUE(record.verbose);
        EXPECT_EQ(record.reserved, 0u);
    }
    // Verbose: each kind says what it stores.
    EXPECT_THAT(log, HasSubstr("Storing domain '.lab.test'..."));
}

TEST_F(DomainBackupLabTest, AFailedSaveLeavesTheEarlierBackup)
{
    NUV_REQUIRE_LAB();
    auto domain = Domain();
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain->Save("", false); }),
              "Check error Argument is empty for 'Save'.");
    const std::string nowhere = m_tmp / "missing/backup.pbk";
    EXPECT_EQ(ErrorOf([&] { domain->Save(nowhere, false); }),
              "Failed to open file '" + nowhere + "'.");
    EXPECT_FALSE(Exists(m_tmp / "missing"));

    // A device, also through a link, is refused and stays.
    const std::string link = m_tmp / "to-full";
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    for (const std::string& path : {std::string("/dev/full"), link}) {
        EXPECT_EQ(ErrorOf([&] { domain->Save(path, false); }), "Failed to open file '" + path + "'.");
        struct stat st;
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);

    // A link to a regular file, as another user may plant one in a shared
    // sticky directory, is refused too: the file it leads to stays.
    const std::string privateFile = m_tmp / "private";
    WriteFile(privateFile, "root's own\n");
    chmod(privateFile.c_str(), 0600);
    for (const std::string& target : {privateFile, std::string("private")}) {
        SCOPED_TRACE(target);
        const std::string planted = m_tmp / "planted.pbk";
        ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
        EXPECT_EQ(ErrorOf([&] { LabLogOf([&] { domain->Save(planted, false); }); }),
                  "Failed to open file '" + planted + "'.");
        EXPECT_EQ(ReadFile(privateFile), "root's own\n");
        EXPECT_EQ(ModeOf(privateFile), 0600u);
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        unlink(planted.c_str());
    }
    unlink(privateFile.c_str());

    // In a shared sticky directory a file another account planted is
    // refused and stays its owner's; root's own file there is replaced.
    const std::string shared = m_tmp / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    chmod(shared.c_str(), 01777);
    const std::string planted = shared + "/domain.pbk";
    WriteFile(planted, "planted\n");
    chmod(planted.c_str(), 0666);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ErrorOf([&] { LabLogOf([&] { domain->Save(planted, false); }); }),
              "Failed to open file '" + planted + "'.");
    EXPECT_EQ(ReadFile(planted), "planted\n");
    ASSERT_EQ(stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(EntryNames(shared), std::set<std::string>{"domain.pbk"});
    ASSERT_EQ(chown(planted.c_str(), 0, 0), 0);
    chmod(planted.c_str(), 0600);
    LabLogOf([&] { domain->Save(planted, false); });
    EXPECT_EQ(ReadFile(planted).rfind(kFileHeader, 0), 0u);
    EXPECT_EQ(ModeOf(planted), 0600u);
    RemoveTree(shared);

    // A new backup gets the mode a new file gets under the umask.
    const std::string fresh = m_tmp / "fresh.pbk";
    const mode_t umaskBefore = umask(027);
    LabLogOf([&] { domain->Save(fresh, false); });
    umask(umaskBefore);
    EXPECT_EQ(ModeOf(fresh), 0640u);
    unlink(fresh.c_str());

    // A whole save over an earlier backup replaces it and keeps its mode.
    const std::string backup = m_tmp / "backup.pbk";
    WriteFile(backup, "an earlier backup\n");
    chmod(backup.c_str(), 0640);
    LabLogOf([&] { domain->Save(backup, false); });
    const std::string earlier = ReadFile(backup);
    EXPECT_EQ(earlier.rfind(kFileHeader + kRecordHeader + "NUV_DOMAIN\n", 0), 0u);
    EXPECT_EQ(ModeOf(backup), 0640u);

    // slapd stopped by a stage handler halfway.
    m_seen.stopSlapdAt = "NUV_SS_HOSTS";
    WatchStages();
    EXPECT_NE(ErrorOf([&] { LabLogOf([&] { domain->Save(backup, false); }); }), "");
    EXPECT_EQ(ReadFile(backup), earlier);
    EXPECT_EQ(EntryNames(m_tmp.path()), (std::set<std::string>{"backup.pbk", "to-full"}));
    lab->Start(DirectoryLab::Daemon::Slapd);
    m_seen.stopSlapdAt.clear();

    // A small file system that fills up.
    const std::string small = m_tmp / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0);
    const AtScopeExit unmount([&] { umount(small.c_str()); });
    const std::string onSmall = small + "/backup.pbk";
    WriteFile(onSmall, earlier);
    {
        // The rest of the space goes to another file.
        std::ofstream filler(small + "/filler", std::ios::binary);
        const std::string block(1024, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()).flush(); ++i) {
        }
    }
    domain = Domain();
    // The writer flushes each line: the first line that does not fit fails.
    EXPECT_EQ(ErrorOf([&] { LabLogOf([&] { domain->Save(onSmall, false); }); }),
              "Failed to save NUV object to stream");
    EXPECT_EQ(ReadFile(onSmall), earlier);
    EXPECT_EQ(EntryNames(small), (std::set<std::string>{"backup.pbk", "filler"}));
}

// A user that goes, entry and principal, while the backup runs (after the
// users were listed) is left out with the Warning that names its entry: no
// other user, whose principal is there, is reported in its place.
TEST_F(DomainBackupLabTest, AUserGoneDuringTheBackupIsLeftOutAlone)
{
    NUV_REQUIRE_LAB();
    seed->Policy("staff");
    seed->Account("bea", 2901, kRestorable + "gecos: B,,,\n");
    seed->Account("cid", 2902, kRestorable + "gecos: C,,,\n");
    auto domain = Domain();
    m_seen.goneAfter = "bea";
    m_seen.gone = "cid";
    WatchRecords();
    const std::string path = m_tmp / "gone.pbk";
    std::string error;
    const std::string log = LabLogOf([&] { error = ErrorOf([&] { domain->Save(path, false); }); });
    EXPECT_EQ(error, "");
    EXPECT_THAT(log, HasSubstr("Object user '" + UserDn("cid") + "' not found."));
    EXPECT_THAT(log, Not(HasSubstr("Kerberos principal for user")));
    const std::string saved = ReadFile(path);
    EXPECT_THAT(saved, HasSubstr("Name=bea\n"));
    EXPECT_THAT(saved, Not(HasSubstr("Name=cid\n")));
}

// A backup leaves out the user whose record its restore would refuse, in
// the restore's words, and counts them: the lab's seeded users, which have
// no password policy (in maintenance mode too, where the name's check lets
// every name through, but no name names no policy), one whose policy is
// gone and one below the minimum uid. The record that the user's own writer
// makes is refused by a restore with the same text.
TEST_F(DomainBackupLabTest, TheBackupLeavesOutWhatItsRestoreRefuses)
{
    NUV_REQUIRE_LAB();
    seed->Policy("staff");
    seed->Account("ghost", 2630, "loginShell: /bin/sh\nx-nuv-kppolicy: gone\n");
    seed->Account("early", 2400, kRestorable);
    const std::string noPolicy = "Attribute 'Policy' of user 'alice' has invalid value ''.";
    const struct {
        const char* user;
        bool maintenance;
        std::string refusal;
    } rows[] = {
        {"alice", false, noPolicy},
        {"alice", true, noPolicy},
        {"ghost", false, "Attribute 'Policy' of user 'ghost' has invalid value 'gone'."},
        {"early", false, "UID (2400) is less than MINIMUM_UID (2500)."},
    };
    auto domain = Domain();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.user) + (row.maintenance ? " in maintenance mode" : ""));
        core->SetMaintenanceMode(row.maintenance);
        const AtScopeExit normal([&] { core->SetMaintenanceMode(false); });
        std::ostringstream saved;
        const std::string saving = LabLogOf([&] { domain->Save(saved, false); });
        EXPECT_THAT(saving, HasSubstr(LoggedError(row.refusal)));
        EXPECT_THAT(saved.str(), Not(HasSubstr(std::string("Name=") + row.user + "\n")));
        EXPECT_THAT(saving, HasSubstr(LoggedWarning("4 objects are left out of the backup: a "
                                                    "restore would refuse them.")));

        CNUVUser user(bundle);
        ASSERT_TRUE(user.Get(row.user, 3, false));
        std::ostringstream record;
        LabLogOf([&] { user.CNUVObject::Save(record, false); });
        std::istringstream in(kFileHeader + record.str() + kFileEnd);
        const std::string restoring = LabLogOf([&] { domain->Load(in, "in.pbk", false); });
        EXPECT_THAT(restoring, HasSubstr(LoggedError(row.refusal)));
        EXPECT_THAT(restoring, HasSubstr("Failed to load object:\nNUV_DOMAIN_USER\nSkipped."));
    }
}

// More users and hosts than one search returns to the administrator
// (slapd's 500), and a file server made after them: the backup holds every
// one. Where a section cannot be listed whole (the administrator limited to
// one entry a search), the save fails with the error naming the size limit
// and the backup there stays as it was: never a short file.
TEST_F(DomainBackupLabTest, TheBackupHoldsEveryObjectOrIsNotWritten)
{
    NUV_REQUIRE_LAB();
    constexpr int kCount = 520;
    seed->Policy("staff");
    LabSeed many(*lab);
    std::vector<LabSeed::Record> records;
    std::vector<std::string> principals;
    for (int i = 0; i < kCount; ++i) {
        const std::string user = "bu" + std::to_string(i);
        records.push_back(LabSeed::UserRecord(user, 3000 + static_cast<unsigned>(i), kRestorable));
        principals.push_back(user);
    }
    for (int i = 0; i < kCount; ++i)
        records.push_back(LabSeed::HostRecord("bh" + std::to_string(i) + ".lab.test", ""));
    records.push_back(LabSeed::HostRecord("files.lab.test", "[F]"));
    many.Entries(records);
    many.Principals(principals);
    auto domain = Domain();
    const std::string path = m_tmp / "all.pbk";
    std::string error;
    LabLogOf([&] { error = ErrorOf([&] { domain->Save(path, false); }); });
    EXPECT_EQ(error, "");
    const std::string saved = ReadFile(path);
    EXPECT_EQ(Occurrences(saved, "<<{ NUVObject: NUV_DOMAIN_USER\nName=bu"), kCount);
    EXPECT_EQ(Occurrences(saved, "<<{ NUVObject: NUV_HOST\nName=bh"), kCount);
    EXPECT_THAT(saved, HasSubstr("<<{ NUVObject: NUV_HOST\nName=files.lab.test\n"));
    EXPECT_THAT(saved, EndsWith(kFileEnd));

    const auto limited = lab->Limit(DirectoryLab::kAdminDn, "size=1");
    LabLogOf([&] { error = ErrorOf([&] { domain->Save(path, false); }); });
    EXPECT_THAT(error, HasSubstr("the server's size limit cuts the listing"));
    EXPECT_THAT(error, HasSubstr("olcLimits"));
    EXPECT_EQ(ReadFile(path), saved);
}

// ---------------------------------------------------------------------------
// A whole domain

TEST_F(DomainBackupLabTest, ARestoreIntoAFreshLabSavesTheSame)
{
    NUV_REQUIRE_LAB();
    GivePasswords(m_tmp, true);
    auto domain = Domain();
    // After the test the lab is made anew: nothing of this seed stays.
    const AtScopeExit fresh([&] { RenewLab(domain); });
    LabLogOf([&] {
        domain->AddPolicy("default", 0, 0, 1, 1, 1, 0, 0, 0);
        domain->AddPolicy("tight", 60, 86400, 9, 3, 4, 5, 600, 1200);
        domain->AddHost("pc1.lab.test", "desk 1");
        domain->AddHost("fs1.lab.test", "files");
        CNUVHost fs(bundle);
        ASSERT_TRUE(fs.Get("fs1.lab.test", 0, false));
        fs.SetFlags("[CF]", 7);
        domain->AddHostsGroup("desks", "the desks");
        CNUVHostGroup desks(bundle);
        ASSERT_TRUE(desks.Get("desks", 1, false));
        desks.AddHost("pc1.lab.test");
        for (const char* name : {"rita", "sam"}) {
            domain->AddUser(name, kPassword, "local", std::string("/home/") + name, "",
                            "/bin/bash", "Full Name,,,", "a user", "Full Name", "tight",
                            "audio, video", 2500, 0, false);
        }
        CNUVUser rita(bundle);
        ASSERT_TRUE(rita.Get("rita", 1, false));
        rita.SetCaps(kUserCapHostAdder);
        rita.SetAllowedHosts({"pc1.lab.test"}, {"desks"});
        domain->AddGroup("crew", "the crew", {"rita", "sam"}, 0);
        domain->AddService("http/pc1.lab.test");
        CNUVSvcGroup mail(bundle);
        ASSERT_TRUE(mail.Get("mail", 0, true));
        mail.AddService("http/pc1.lab.test");
        CNUVAdmGroup admins(bundle);
        ASSERT_TRUE(admins.Get("administrators", 0, false));
        admins.AddMember("sam");
        admins.AddMember("http/pc1.lab.test");
        CNUVDomainLogCfg logCfg(bundle);
        ASSERT_TRUE(logCfg.Get("", 0, false));
        logCfg.Update("/var/log/nuv/restored.log");
        logCfg.ModTemplate(kLogTplSuffix | kLogTplMode, "hosts", "ou=hosts", "all");
        domain->AddInternalDocument("NUV/TEST/kept", "7", "kept");
        domain->AddTrustedDomain(".partner.test", "kdc.partner.test", "", 3, "lab-trust-pw");
        domain->CreateTask("probe-task", "x");
        domain->RaiseEvent("probe-event", "x");
    });
    // A user that another tool made without GECOS.
    lab->Modify("dn: " + UserDn("tom") + "\n" +
                LabSeed::UserRecord("tom", 2790, "loginShell: /bin/bash\nx-nuv-kppolicy: tight\n")
                    .second);
    lab->KadminLocal("addprinc -randkey -policy tight tom");
    const std::string first = m_tmp / "first.pbk";
    const std::string saving = LabLogOf([&] { domain->Save(first, false); });
    const std::string saved = ReadFile(first);
    ASSERT_THAT(saved, HasSubstr("Name=rita\n"));
    // The lab's seed accounts have no policy, which a restore refuses: the
    // backup leaves them out, in the restore's words. No GECOS is no
    // refusal.
    for (const char* seeded : {"admin/admin", "alice"}) {
        EXPECT_THAT(saving, HasSubstr(LoggedError(std::string("Attribute 'Policy' of user '") +
                                                  seeded + "' has invalid value ''.")));
        EXPECT_THAT(saved, Not(HasSubstr(std::string("Name=") + seeded + "\n")));
    }
    EXPECT_THAT(saving, HasSubstr(LoggedWarning(
                            "2 objects are left out of the backup: a restore would refuse them.")));

    // Another lab, holding only its seed, and a new login.
    RenewLab(domain);
    GivePasswords(m_tmp, true);
    domain = Domain();
    std::string error;
    // With terminal colours on, standard output (a file here) gets nothing:
    // the progress and the warnings are the log's.
    UseTermColors(true);
    testing::internal::CaptureStdout();
    const std::string log = LabLogOf([&] { error = ErrorOf([&] { domain->Load(first, false); }); });
    const std::string printed = testing::internal::GetCapturedStdout();
    UseTermColors(false);
    EXPECT_EQ(error, "");
    EXPECT_EQ(printed, "");
    // Every record the backup holds comes back; the fresh lab holds its seed.
    EXPECT_THAT(log, Not(HasSubstr("Failed to load object"))) << log;
    EXPECT_THAT(log, HasSubstr("Object user 'tom' is loaded."));
    EXPECT_EQ(Value(UserDn("tom"), "gecos"), "");

    domain = Domain();
    const std::string second = m_tmp / "second.pbk";
    LabLogOf([&] { domain->Save(second, false); });
    // Line for line: nothing that the file holds is lost or changed. The uid
    // counter alone stands further: the restore moved it past the file's
    // highest uid (tom's, which another tool gave past the counter) before
    // its first account, and the file's own counter sets it back no more.
    std::string expected = saved;
    const size_t counter = expected.find("Name=NUV/DOMAIN/NextUID\n");
    ASSERT_NE(counter, std::string::npos);
    const size_t version = expected.find("\nVersion=", counter) + 9;
    expected.replace(version, expected.find('\n', version) - version, "2791");
    EXPECT_EQ(ReadFile(second), expected);

    EXPECT_EQ(lab->Search("ou=trustedDomains," + kBase, "(objectClass=x-nuv-trusted-domain-object)", "one"), "");
    EXPECT_EQ(ChildDns(kTasks, "(x-nuv-task=probe-task)").size(), 0u);
    EXPECT_EQ(ChildDns("ou=event-tasks,ou=nuv-config," + kBase, "(x-nuv-task=probe-event)").size(), 0u);
    for (const char* name : {"rita", "sam"})
        EXPECT_EQ(KinitError(name, kDefaultPassword), "") << name;
    for (const char* principal : {"host/pc1.lab.test", "host/fs1.lab.test", "http/pc1.lab.test"})
        EXPECT_TRUE(RealPrincipal(principal)) << principal;
    for (const char* policy : {"default", "tight"})
        EXPECT_EQ(ErrorOf([&] { lab->KadminLocal(std::string("getpol ") + policy); }), "") << policy;
}

} // namespace

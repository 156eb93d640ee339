// The backup file of a whole domain against the lab through real bundles on
// the direct path: the reader fed a table of hand-made files, the writer's
// sections and stages, a save that fails (the earlier backup must survive
// it) and a restore of a whole seeded domain into a lab made anew.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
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

// A record of a user of the policy "staff", or of `policy` (17 lines).
std::string UserRecord(const std::string& name, unsigned uid, const std::string& desc = "",
                       const std::string& policy = "staff")
{
    return "<<{ NUVObject: NUV_DOMAIN_USER\nName=" + name + "\nUID=" + std::to_string(uid) +
           "\nGID=2500\nLocalGroups=\nHomeType=local\nHomeServer=\nHome=/home/" + name +
           "\nShell=/bin/sh\nGecos=R,,,\nFullName=R\nDesc=" + desc + "\nPolicy=" + policy +
           "\nCaps=0x0\nLinuxCaps=0X0\nMICLevel=0\n>>}\n";
}

std::string Failed(int line, const std::string& kind)
{
    return LoggedWarning("in.pbk:" + std::to_string(line) + ": Failed to load object:\n" + kind +
                         "\nSkipped.");
}

// How a restore of "in.pbk" ends that could not apply `count` of its
// records, and the line that names one of them at its end.
std::string NotLoaded(int count, const std::string& file = "in.pbk")
{
    return "Objects of file '" + file + "' not loaded: " + std::to_string(count) +
           " (the log names each).";
}
std::string NamedNotLoaded(int header, const std::string& object)
{
    return LoggedError("in.pbk:" + std::to_string(header) + ": Object " + object +
                       " is not loaded.");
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

// Ends the process as SIGKILL would end a save halfway.
bool KillAtUsers(INUVCore*, const std::string&, const std::string& stage, CNUVCommand*, void*)
{
    if (stage == "NUV_SS_USERS")
        raise(SIGKILL);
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
                                Doc("pb") + refused + Doc("pd") + kFileEnd;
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
        // What it holds is applied, and then the load fails: what was cut
        // off is unknown.
        {"a file cut at a record's end", kFileHeader + Doc("pa") + Doc("pb"),
         "in.pbk:15: The file ends without its end mark: it may have been cut short.", {},
         {"pa", "pb"}},
        {"the end mark before the last record", kFileHeader + Doc("pa") + kFileEnd + Doc("pb"),
         "in.pbk:16: The file ends without its end mark: it may have been cut short.", {},
         {"pa", "pb"}},
        {"a file cut after a record not applied",
         kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nName=pb\nTitle=t\n>>}\n",
         "in.pbk:12: The file ends without its end mark: it may have been cut short.",
         {NamedNotLoaded(9, "document 'pb'")}, {"pa"}},
        // Its lines end in CR, so its kind is unknown; skipping it stops
        // before the next record's header.
        {"a record with CR LF line ends before a whole one",
         kFileHeader + crlf.substr(crlf.find("<<{ NUVObject")) + Doc("pb") + kFileEnd,
         NotLoaded(1),
         {LoggedError("Unknown Object PBK signature"), Failed(1, "NUV_DOCUMENT\r")}, {"pb"}},
        {"a record cut short before the next header",
         kFileHeader + "<<{ NUVObject: NUV_DOCUMENT\nName=pa\nTitle=t\n" + Doc("pb") + kFileEnd,
         NotLoaded(1), {Failed(4, "NUV_DOCUMENT"), NamedNotLoaded(2, "document 'pa'")}, {"pb"}},
        // Named as a record not loaded is, and counted with them.
        {"a line naming an object that the backup left out",
         kFileHeader + Doc("pa") + "# Left out of this backup: NUV_HOST bad\x1b[8mname\n" +
             Doc("pb") + kFileEnd,
         NotLoaded(1),
         {LoggedError("in.pbk:9: Object host 'bad\\x1b[8mname' is not in the file: its backup "
                      "left it out.")},
         {"pa", "pb"}},
        {"a stray record header", kFileHeader + "<<{ NUVObject: NUV_PROBE\n" + Doc("pb") + kFileEnd,
         NotLoaded(1), {Failed(1, "NUV_PROBE"), NamedNotLoaded(2, "NUV_PROBE ''")}, {"pb"}},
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
        {"a trusted domain, no handler", trusted, NotLoaded(2),
         {LoggedError("Unknown Object PBK signature"), Failed(8, "NUV_TRUSTED_DOMAIN"),
          Failed(25, "NUV_DOCUMENT"), NamedNotLoaded(9, "trusted domain '.partner.test'"),
          NamedNotLoaded(20, "document 'bad/name'")},
         {"pa", "pb", "pd"}},
        {"a handler that reads it", trusted, NotLoaded(1), {Failed(25, "NUV_DOCUMENT")},
         {"pa", "pb", "pd"}, "", &reads},
        {"a handler that leaves it", trusted, NotLoaded(2),
         {LoggedError("Unknown Object PBK signature"), Failed(8, "NUV_TRUSTED_DOMAIN"),
          Failed(25, "NUV_DOCUMENT")},
         {"pa", "pb", "pd"}, "", &leaves},
        {"a handler that refuses it", trusted, NotLoaded(2),
         {Failed(8, "NUV_TRUSTED_DOMAIN"), Failed(25, "NUV_DOCUMENT")}, {"pa", "pb", "pd"}, "",
         &refuses},
        {"a record its reader refuses", kFileHeader + refused + Doc("pb") + kFileEnd, NotLoaded(1),
         {"Incorrect name of object document 'bad/name'", Failed(7, "NUV_DOCUMENT")}, {"pb"}},
        // The directory refuses an empty value; read up to its Desc, line 14.
        {"a record the directory refuses",
         kFileHeader + Doc("pa") + Doc("pa", "") + Doc("pb") + kFileEnd,
         NotLoaded(1), {Failed(14, "NUV_DOCUMENT")}, {"pa", "pb"}},
        // Its reader finds it unusable and writes nothing; no exception.
        {"a record that ends before a field",
         kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nName=pb\nTitle=t\n>>}\n" +
             Doc("pc") + kFileEnd,
         NotLoaded(1), {NamedNotLoaded(9, "document 'pb'")}, {"pa", "pc"}},
        {"a second line that is no Name",
         kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nTitle=t\n>>}\n" + Doc("pb"),
         "Field 'Name' is expected, but 'Title' is found.",
         {LoggedError("Field 'Name' is expected, but 'Title' is found."),
          Failed(10, "NUV_DOCUMENT")},
         {"pa"}},
        {"the end inside a record", kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nName=pb\nTitle=t\n",
         "PBK:11: Syntax error - unexpected error or end of stream.", {Failed(11, "NUV_DOCUMENT")},
         {"pa"}},
        // An error that ends the load names the records before it that
        // were not applied all the same.
        // What the file holds is named with its control characters escaped.
        {"a record whose kind and name hold control characters",
         kFileHeader + "<<{ NUVObject: NUV_\x1b[8mX\nName=n\x1b[8m\n>>}\n" + Doc("pa") + kFileEnd,
         NotLoaded(1), {NamedNotLoaded(2, "NUV_\\x1b[8mX 'n\\x1b[8m'")}, {"pa"}},
        {"a record not applied, then a line between records that is no record",
         kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nName=pb\nTitle=t\n>>}\n" +
             "Name=stray\n" + Doc("pc"),
         "in.pbk:13: Syntax error - expected Object PBK signature.",
         {NamedNotLoaded(9, "document 'pb'")}, {"pa"}},
        {"a record not applied, then one that cannot be read past",
         kFileHeader + Doc("pa") + "<<{ NUVObject: NUV_DOCUMENT\nName=pb\nTitle=t\n>>}\n" +
             "<<{ NUVObject: NUV_DOCUMENT\nTitle=t\n>>}\n" + Doc("pc"),
         "Field 'Name' is expected, but 'Title' is found.",
         {Failed(14, "NUV_DOCUMENT"), NamedNotLoaded(9, "document 'pb'")}, {"pa"}},
        {"a domain record of 1.8", kFileHeader + DomainRecord("1.8") + Doc("pa") + kFileEnd,
         NotLoaded(1),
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
// and that it skipped the record. A file whose uid counter stands at the
// range's end (it handed out the last id) moves the counter past the ids of
// its records all the same.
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
        const char* next = nullptr; // the file's uid counter, null: none
    } rows[] = {
        // The lab's counter hands out 2502 next.
        {"rival1", 2502, 0, nullptr, 0},
        {"rival2", 2602, 2604, "The uid 2604 is held by user 'rival2' already.", 0},
        // The counter stands at 2605 now.
        {"rival3", 2605, 0, nullptr, 70000},
        // And at 2609 now; the file's counter goes into the domain last.
        {"rival4", 2609, 0, nullptr, 0, "65534"},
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
                              (row.next != nullptr ? Doc("NUV/DOMAIN/NextUID", row.next) : "") +
                              kFileEnd);
        std::string error;
        const std::string log =
            LabLogOf([&] { error = ErrorOf([&] { domain->Load(in, "in.pbk", true); }); });
        const int refused = (row.refused != nullptr ? 1 : 0) + (row.beyond != 0 ? 1 : 0);
        EXPECT_EQ(error, refused != 0 ? NotLoaded(refused) : "");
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
// names no user or group: a backup writes both holders under their own
// names (the file may be their only copy), with a Warning; a restore into
// this directory refuses the record of that name and changes none of them,
// and restores a group whose member's name two entries hold without that
// member; a file that holds two records of one name has both refused. Each
// refusal is named and counted to the caller.
TEST_F(DomainBackupLabTest, ARecordOfANameThatTwoEntriesHoldIsSavedButChangesNeither)
{
    NUV_REQUIRE_LAB();
    GivePasswords(m_tmp, true);
    seed->Policy("staff");
    seed->Account("dup", 2620, kRestorable + "description: first\n");
    seed->Account("dup-two", 2621, kRestorable + "uid: dup\ndescription: second\n");
    seed->Group("dupg", 2640, "description: first\n");
    seed->Group("dupg-two", 2641, "cn: dupg\ndescription: second\n");

    std::ostringstream saved;
    std::string error;
    const std::string saving =
        LabLogOf([&] { error = ErrorOf([&] { Domain()->Save(saved, false); }); });
    EXPECT_EQ(error, "");
    EXPECT_THAT(saving,
                HasSubstr(LoggedWarning("Multiple users with the same name or uid 'dup'.")));
    EXPECT_THAT(saving,
                HasSubstr(LoggedWarning("Multiple groups with the same name or gid 'dupg'.")));
    for (const char* name : {"dup", "dupg", "dup-two", "dupg-two"})
        EXPECT_THAT(saved.str(), HasSubstr(std::string("Name=") + name + "\n"));
    const std::string group = "<<{ NUVObject: NUV_DOMAIN_GROUP\nName=";
    const AtScopeExit dropCrew([&] {
        if (!Value(ChildDn("cn", "crew", kUsers), "cn").empty())
            lab->Modify("dn: " + ChildDn("cn", "crew", kUsers) + "\nchangetype: delete\n");
    });
    const struct {
        std::string record;
        std::vector<std::string> errors;
        std::string kind;
        int refused;
        std::string warning = "";
        const char* crew = ""; // the group's cn after the row
    } rows[] = {
        {UserRecord("dup", 2622, "restored"),
         {"Multiple users with the same name or uid 'dup'.",
          "in.pbk:2: Object user 'dup' is not loaded."},
         "NUV_DOMAIN_USER",
         1},
        {group + "dupg\nGID=2642\nDesc=restored\n>>}\n",
         {"Multiple groups with the same name or gid 'dupg'.",
          "in.pbk:2: Object group 'dupg' is not loaded."},
         "NUV_DOMAIN_GROUP",
         1},
        // Restored both, the second would change the account of the first.
        {UserRecord("twin", 2650, "one") + UserRecord("twin", 2651, "two"),
         {"Multiple users with the same name or uid 'twin'.",
          "in.pbk:2: Object user 'twin' is not loaded.",
          "in.pbk:19: Object user 'twin' is not loaded."},
         "NUV_DOMAIN_USER",
         2},
        {group + "crew\nGID=2643\nDesc=restored\nMember=dup\n>>}\n",
         {"Multiple users with the same name or uid 'dup'."},
         "",
         0,
         "Group 'crew' is restored without its member 'dup', which is no user: restored again "
         "once the user is there, it gets the member.",
         "crew"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.record);
        std::istringstream in(kFileHeader + row.record + kFileEnd);
        const std::string log =
            LabLogOf([&] { error = ErrorOf([&] { Domain()->Load(in, "in.pbk", true); }); });
        EXPECT_EQ(error, row.refused != 0 ? NotLoaded(row.refused) : "");
        for (const std::string& logged : row.errors)
            EXPECT_THAT(log, HasSubstr(LoggedError(logged)));
        if (!row.warning.empty()) {
            EXPECT_THAT(log, HasSubstr(LoggedWarning(row.warning)));
        }
        if (!row.kind.empty()) {
            EXPECT_THAT(log, HasSubstr("Failed to load object:\n" + row.kind + "\nSkipped."));
        }
        for (const std::string& dn : {UserDn("dup"), ChildDn("cn", "dupg", kUsers)})
            EXPECT_EQ(Value(dn, "description"), "first");
        for (const std::string& dn : {UserDn("dup-two"), ChildDn("cn", "dupg-two", kUsers)})
            EXPECT_EQ(Value(dn, "description"), "second");
        EXPECT_EQ(Value(UserDn("dup"), "uidNumber"), "2620");
        EXPECT_EQ(Value(ChildDn("cn", "crew", kUsers), "cn"), row.crew);
        EXPECT_TRUE(Values(ChildDn("cn", "crew", kUsers), "memberUid").empty());
        EXPECT_EQ(Value(UserDn("twin"), "uid"), "");
    }
}

// The file's own counters tell what they handed out: a restore moves the
// domain's past those, not past an account that was made with an id of its
// own far above them (a migrated one), which would spend the range at
// once. The ids stay unique all the same: a counter that reaches such an
// id hands out the next one.
TEST_F(DomainBackupLabTest, ARestoreMovesTheCountersPastWhatTheFilesCountersHandedOut)
{
    NUV_REQUIRE_LAB();
    GivePasswords(m_tmp, true);
    seed->Policy("staff");
    auto domain = Domain();
    const AtScopeExit fresh([&] { RenewLab(domain); });
    std::istringstream in(kFileHeader + UserRecord("migrated", 65000) +
                          "<<{ NUVObject: NUV_DOMAIN_GROUP\nName=migrated\nGID=59000\nDesc=\n"
                          ">>}\n" +
                          Doc("NUV/DOMAIN/NextGID", "3001") + Doc("NUV/DOMAIN/NextUID", "3001") +
                          kFileEnd);
    std::string error;
    LabLogOf([&] { error = ErrorOf([&] { domain->Load(in, "in.pbk", true); }); });
    ASSERT_EQ(error, "");
    ASSERT_EQ(Value(UserDn("migrated"), "uidNumber"), "65000");
    const auto made = [&](const std::string& name) {
        LabLogOf([&] {
            domain->AddUser(name, kPassword, "local", "/home/" + name, "", "/bin/sh", "R,,,", "",
                            "R", "staff", "", 2500, 0, false);
            domain->AddGroup(name, "", {}, 0);
        });
        return std::make_pair(Value(UserDn(name), "uidNumber"),
                              Value(ChildDn("cn", name, kUsers), "gidNumber"));
    };
    EXPECT_EQ(made("next"), std::make_pair(std::string("3001"), std::string("3001")));
    // A counter that reaches the migrated ids passes over them.
    for (const char* counter : {"NUV/DOMAIN/NextUID", "NUV/DOMAIN/NextGID"})
        lab->Modify("dn: documentIdentifier=" + std::string(counter) + "," + kDocuments +
                    "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " +
                    (counter[15] == 'U' ? "65000" : "59000") + "\n");
    EXPECT_EQ(made("later"), std::make_pair(std::string("65001"), std::string("59001")));
}

// An account that another program removes while a restore of the same
// domain runs (its account index, listed at the start, still names it)
// comes back from its record with its own uid, and the group that lists it
// whole: the index's word that the uid is held is checked at the holder's
// DN, where nothing is any more.
TEST_F(DomainBackupLabTest, AnAccountRemovedDuringARestoreComesBack)
{
    NUV_REQUIRE_LAB();
    GivePasswords(m_tmp, true);
    seed->Policy("staff");
    seed->Account("s390", 2892, kRestorable + "description: before\n");
    auto domain = Domain();
    const AtScopeExit fresh([&] {
        // The handler's copies hold the bundle, which must go before the core.
        m_seen.loads.clear();
        RenewLab(domain);
    });
    m_seen.duringLoad = [&] {
        lab->Modify("dn: " + UserDn("s390") + "\nchangetype: delete\n");
        lab->KadminLocal("delprinc -force s390");
    };
    WatchLoads();
    std::istringstream in(kFileHeader + "<<{ NUVObject: NUV_PROBE\nName=beside\n>>}\n" +
                          UserRecord("s390", 2892, "restored") +
                          "<<{ NUVObject: NUV_DOMAIN_GROUP\nName=crew390\nGID=2893\nDesc=\n"
                          "Member=s390\n>>}\n" +
                          kFileEnd);
    std::string error;
    const std::string log =
        LabLogOf([&] { error = ErrorOf([&] { domain->Load(in, "in.pbk", true); }); });
    EXPECT_EQ(error, "");
    EXPECT_THAT(log, Not(HasSubstr("is held by user")));
    EXPECT_EQ(Value(UserDn("s390"), "uidNumber"), "2892");
    EXPECT_EQ(Value(UserDn("s390"), "description"), "restored");
    EXPECT_EQ(Values(ChildDn("cn", "crew390", kUsers), "memberUid"),
              std::vector<std::string>{"s390"});
    EXPECT_FALSE(ChildDns(kUsers, "(uidNumber=2892)").size() > 1);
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
    WriteFile(file, kFileHeader + Doc("pa") + Doc("pb") + kFileEnd);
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
    std::string error;
    const std::string log =
        LabLogOf([&] { error = ErrorOf([&] { domain->Save(out, true); }); });
    const std::string saved = out.str();
    // The rest is written whole before the caller learns what is missing.
    EXPECT_EQ(error, "Objects left out of the backup: 1 (the log names each).");
    EXPECT_THAT(log, HasSubstr(LoggedError(
                         "Object host 'bad_name.lab.test' is left out of the backup.")));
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
    // The host is named at the end of its section, in a line that older
    // readers pass over.
    EXPECT_THAT(saved, Not(HasSubstr("Name=bad_name")));
    EXPECT_THAT(saved, HasSubstr(">>}\n# Left out of this backup: NUV_HOST bad_name.lab.test\n"
                                 "# stage NUV_SS_HOSTS\n"));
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

// A save that leaves an object out puts its file in place all the same and
// names the object there, in a line that older readers pass over; it ends
// with ENUVObjectsLeftOut, whose code is its own. The restore of that file
// names and counts the object. A save that fails otherwise leaves what the
// path held, with an error of another class and code.
TEST_F(DomainBackupLabTest, ASaveThatLeavesAnObjectOutNamesItInItsFile)
{
    NUV_REQUIRE_LAB();
    // Its name is no host name: the host's Get refuses it.
    seed->Host("bad_name.lab.test", "");
    auto domain = Domain();
    const std::string path = m_tmp / "left.pbk";
    WriteFile(path, "an earlier backup\n");
    // The class of the error, its code and its text.
    const auto failure = [](const std::function<void()>& body) {
        try {
            body();
        } catch (const ENUVObjectsLeftOut& e) {
            return "left out, " + std::to_string(e.errcode()) + ": " + e.msg();
        } catch (const ENUVError& e) {
            return "failed, " + std::to_string(e.errcode()) + ": " + e.msg();
        }
        return std::string("no error");
    };
    std::string error;
    LabLogOf([&] { error = failure([&] { domain->Save(path, false); }); });
    EXPECT_EQ(error, "left out, 114: Objects left out of the backup: 1 (the log names each).");
    const std::string saved = ReadFile(path);
    const std::string named = "# Left out of this backup: NUV_HOST bad_name.lab.test\n";
    ASSERT_THAT(saved, HasSubstr(">>}\n" + named));
    EXPECT_THAT(saved, EndsWith(kFileEnd));
    const int line = static_cast<int>(std::count(saved.begin(), saved.begin() + saved.find(named),
                                                 '\n')) + 1;

    const std::string log = LabLogOf(
        [&] { error = ErrorOfClass<ENUVObjectsLeftOut>([&] { domain->Load(path, false); }); });
    EXPECT_EQ(error, NotLoaded(1, path));
    EXPECT_THAT(log, HasSubstr(LoggedError(path + ":" + std::to_string(line) +
                                           ": Object host 'bad_name.lab.test' is not in the "
                                           "file: its backup left it out.")));
    EXPECT_THAT(log, Not(HasSubstr("Failed to load object")));

    // slapd stopped by a stage handler halfway: no file is written.
    m_seen.stopSlapdAt = "NUV_SS_HOSTGROUPS";
    WatchStages();
    LabLogOf([&] { error = failure([&] { domain->Save(path, false); }); });
    EXPECT_EQ(error.rfind("failed, 101: ", 0), 0u) << error;
    EXPECT_EQ(ReadFile(path), saved);
}

// A save killed halfway leaves its partial file beside the path; the next
// save of the path removes it, and nothing else: a save that runs (its file
// locked), another account's file, a link, a file of ours with a second
// link, with other contents or holding a whole backup (a copy kept under
// such a name), and names of another pattern stay.
TEST_F(DomainBackupLabTest, ASaveRemovesThePartialFileOfAKilledSaveOfItsPath)
{
    NUV_REQUIRE_LAB();
    const std::string path = m_tmp / "killed.pbk";
    WriteFile(path, "an earlier backup\n");
    // The child logs in and saves on its own: no connection of this
    // process is shared with it.
    const int status = RunInChild([&] {
        auto domain = Domain();
        core->RegisterTrigger("DoPortableSaveStage", "kill", KillAtUsers);
        LabLogOf([&] { domain->Save(path, false); });
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(ReadFile(path), "an earlier backup\n");
    std::set<std::string> names = EntryNames(m_tmp.path());
    ASSERT_EQ(names.size(), 2u);
    names.erase("killed.pbk");
    const std::string partial = *names.begin();
    ASSERT_EQ(partial.rfind(".killed.pbk.", 0), 0u) << partial;
    EXPECT_EQ(ReadFile(m_tmp / partial).rfind(kFileHeader, 0), 0u);

    // What stays.
    const std::string head = kFileHeader + "<<{ NUVObject: NUV_DOMAIN\n";
    WriteFile(m_tmp / ".killed.pbk.0thers", head);
    ASSERT_EQ(chown((m_tmp / ".killed.pbk.0thers").c_str(), 65534, 65534), 0);
    WriteFile(m_tmp / "own.pbk", head);
    ASSERT_EQ(symlink((m_tmp / "own.pbk").c_str(), (m_tmp / ".killed.pbk.L1nked").c_str()), 0);
    ASSERT_EQ(link((m_tmp / "own.pbk").c_str(), (m_tmp / ".killed.pbk.H4rdln").c_str()), 0);
    WriteFile(m_tmp / ".killed.pbk.N0tes1", "notes of mine\n");
    const std::string whole = kFileHeader + Doc("pa") + kFileEnd + "\n";
    WriteFile(m_tmp / ".killed.pbk.backup", whole);
    WriteFile(m_tmp / ".killed.pbk.longer1", "");
    WriteFile(m_tmp / ".killed.pbk.Runn1n", head);
    const int running = open((m_tmp / ".killed.pbk.Runn1n").c_str(), O_RDONLY | O_CLOEXEC);
    const AtScopeExit closeRunning([&] { close(running); });
    ASSERT_EQ(flock(running, LOCK_EX), 0);
    const std::set<std::string> staying = {
        "killed.pbk",          "own.pbk",             ".killed.pbk.0thers", ".killed.pbk.L1nked",
        ".killed.pbk.H4rdln", ".killed.pbk.N0tes1", ".killed.pbk.longer1", ".killed.pbk.Runn1n",
        ".killed.pbk.backup"};

    auto domain = Domain();
    std::string error;
    const std::string log =
        LabLogOf([&] { error = ErrorOf([&] { domain->Save(path, false); }); });
    EXPECT_EQ(error, "");
    EXPECT_EQ(EntryNames(m_tmp.path()), staying);
    EXPECT_THAT(ReadFile(path), EndsWith(kFileEnd));
    EXPECT_EQ(ReadFile(m_tmp / "own.pbk"), head);
    EXPECT_EQ(ReadFile(m_tmp / ".killed.pbk.Runn1n"), head);
    EXPECT_EQ(ReadFile(m_tmp / ".killed.pbk.backup"), whole);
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

// A backup holds the users whose record a restore refuses where the
// domain's defaults do not serve, and those without a password policy in a
// domain that has none to give them (the lab has no policy "default"): the
// lab's seeded users come back as they are, in maintenance mode too, with a
// Warning; one whose policy is gone and one below the minimum uid are
// refused, each in its own words (the first naming the policy), named, and
// counted to the caller.
TEST_F(DomainBackupLabTest, TheBackupHoldsWhatItsRestoreRefusesAndTheRestoreSaysSo)
{
    NUV_REQUIRE_LAB();
    seed->Policy("staff");
    seed->Account("ghost", 2630, "loginShell: /bin/sh\nx-nuv-kppolicy: gone\n");
    seed->Account("early", 2400, kRestorable);
    const std::string noPolicy =
        "User 'alice' has no password policy: it is restored without one.";
    const struct {
        const char* user;
        bool maintenance;
        std::string refusal; // "": restored, with the Warning
        std::string warning;
    } rows[] = {
        {"alice", false, "", noPolicy},
        {"alice", true, "", noPolicy},
        {"ghost", false,
         "The password policy 'gone' of user 'ghost' is no policy of the domain, nor is "
         "'default'.",
         ""},
        {"early", false, "UID (2400) is less than MINIMUM_UID (2500).", ""},
    };
    auto domain = Domain();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.user) + (row.maintenance ? " in maintenance mode" : ""));
        core->SetMaintenanceMode(row.maintenance);
        const AtScopeExit normal([&] { core->SetMaintenanceMode(false); });
        std::ostringstream saved;
        std::string error;
        const std::string saving =
            LabLogOf([&] { error = ErrorOf([&] { domain->Save(saved, false); }); });
        EXPECT_EQ(error, "");
        EXPECT_THAT(saving, Not(HasSubstr("left out")));
        EXPECT_THAT(saved.str(), HasSubstr(std::string("Name=") + row.user + "\n"));

        CNUVUser user(bundle);
        ASSERT_TRUE(user.Get(row.user, 3, false));
        std::ostringstream record;
        LabLogOf([&] { user.CNUVObject::Save(record, false); });
        std::istringstream in(kFileHeader + record.str() + kFileEnd);
        const std::string restoring =
            LabLogOf([&] { error = ErrorOf([&] { domain->Load(in, "in.pbk", false); }); });
        if (row.refusal.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_THAT(restoring, HasSubstr(LoggedWarning(row.warning)));
            EXPECT_THAT(restoring, HasSubstr(std::string("Object user '") + row.user +
                                             "' is loaded."));
            EXPECT_EQ(Value(UserDn(row.user), "x-nuv-kppolicy"), "");
            const CNUVKrbPrincipalPtr principal = RealPrincipal(row.user);
            ASSERT_TRUE(principal != nullptr);
            EXPECT_EQ(principal->policy, "");
            continue;
        }
        EXPECT_EQ(error, NotLoaded(1));
        EXPECT_THAT(restoring, HasSubstr(LoggedError(row.refusal)));
        EXPECT_THAT(restoring, HasSubstr("Failed to load object:\nNUV_DOMAIN_USER\nSkipped."));
        EXPECT_THAT(restoring,
                    HasSubstr(NamedNotLoaded(2, std::string("user '") + row.user + "'")));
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

// The accounts that a creation would take as they stand or with the
// domain's defaults are in the backup and come back into a fresh lab, each
// with a Warning that names the user and the value: a home server that is
// no host (given so to the creation, or a host removed since, whose
// removal named the user), another tool's GECOS of the full name alone,
// no password policy (the policy "default", or none where the domain has
// no such policy, as a realm made by kdb5_util has none), no login shell.
// The group that lists them and the lab's administrator comes back whole,
// and the restored lab's own backup restored over it ends without an error.
TEST_F(DomainBackupLabTest, WhatACreationWouldTakeIsSavedAndRestoredWithWarnings)
{
    NUV_REQUIRE_LAB();
    const struct {
        bool withDefault;
        const char* nopolicy; // the policy nopol gets
        const char* warning;
    } rows[] = {
        {true, "default",
         "User 'nopol' has no password policy: it is restored with the policy 'default'."},
        {false, "", "User 'nopol' has no password policy: it is restored without one."},
    };
    std::unique_ptr<CNUVDomain> domain;
    const AtScopeExit fresh([&] { RenewLab(domain); });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.withDefault ? "with the policy default" : "without the policy default");
        RenewLab(domain);
        GivePasswords(m_tmp, true);
        domain = Domain();
        const std::vector<std::string> users = {"admin/admin", "homefar", "homegone",
                                                "jsmith",      "nopol",   "noshell"};
        LabLogOf([&] {
            if (row.withDefault)
                domain->AddPolicy("default", 0, 0, 1, 1, 1, 0, 0, 0);
            domain->AddPolicy("crew", 0, 0, 8, 2, 1, 0, 0, 0);
            domain->AddHost("fs9.lab.test", "files");
            for (const auto& made : {std::make_pair("homefar", "far.example.org"),
                                     std::make_pair("homegone", "fs9.lab.test")})
                domain->AddUser(made.first, kPassword, "local",
                                std::string("/home/") + made.first, made.second, "/bin/bash",
                                "Full Name,,,", "", "Full Name", "crew", "", 2500, 0, false);
        });
        const std::string removing =
            LabLogOf([&] { domain->RemoveObject("NUV_HOST", "fs9.lab.test", false); });
        EXPECT_THAT(removing,
                    HasSubstr(LoggedWarning("Users keep the removed host 'fs9.lab.test' as "
                                            "their home server: homegone.")));
        LabSeed other(*lab);
        other.Account("jsmith", 2801,
                      "loginShell: /bin/sh\nx-nuv-kppolicy: crew\ngecos: John Smith\n");
        other.Account("nopol", 2802, "loginShell: /bin/sh\n");
        other.Account("noshell", 2803, "x-nuv-kppolicy: crew\n");
        LabLogOf([&] { domain->AddGroup("crew", "the crew", {users.begin(), users.end()}, 0); });

        const std::string path = m_tmp / "accounts.pbk";
        std::string error;
        LabLogOf([&] { error = ErrorOf([&] { domain->Save(path, false); }); });
        EXPECT_EQ(error, "");
        const std::string saved = ReadFile(path);
        for (const std::string& name : users) {
            EXPECT_THAT(saved, HasSubstr("<<{ NUVObject: NUV_DOMAIN_USER\nName=" + name + "\n"));
            EXPECT_THAT(saved, HasSubstr("Member=" + name + "\n"));
        }

        RenewLab(domain);
        GivePasswords(m_tmp, true);
        domain = Domain();
        const std::string log =
            LabLogOf([&] { error = ErrorOf([&] { domain->Load(path, false); }); });
        EXPECT_EQ(error, "") << log;
        for (const std::string& warning :
             {std::string("User 'homefar' keeps the home server 'far.example.org', which is no "
                          "host of the domain."),
              std::string("User 'homegone' keeps the home server 'fs9.lab.test', which is no host "
                          "of the domain."),
              std::string("The GECOS 'John Smith' of user 'jsmith' is restored as 'John "
                          "Smith,,,'."),
              std::string(row.warning),
              std::string("User 'noshell' has no login shell: it is restored with '/bin/bash'.")})
            EXPECT_THAT(log, HasSubstr(LoggedWarning(warning)));
        EXPECT_EQ(Value(UserDn("homefar"), "x-nuv-user-home-server"), "far.example.org");
        EXPECT_EQ(Value(UserDn("homegone"), "x-nuv-user-home-server"), "fs9.lab.test");
        EXPECT_EQ(Value(UserDn("jsmith"), "gecos"), "John Smith,,,");
        EXPECT_EQ(Value(UserDn("nopol"), "x-nuv-kppolicy"), row.nopolicy);
        EXPECT_EQ(Value(UserDn("noshell"), "loginShell"), "/bin/bash");
        std::vector<std::string> members = Values(ChildDn("cn", "crew", kUsers), "memberUid");
        std::sort(members.begin(), members.end());
        EXPECT_EQ(members, users);
        const CNUVKrbPrincipalPtr principal = RealPrincipal("nopol");
        ASSERT_TRUE(principal != nullptr);
        EXPECT_EQ(principal->policy, row.nopolicy);

        // The restored lab's own backup, restored over it.
        const std::string again = m_tmp / "again.pbk";
        LabLogOf([&] { error = ErrorOf([&] { domain->Save(again, false); }); });
        EXPECT_EQ(error, "");
        const std::string over =
            LabLogOf([&] { error = ErrorOf([&] { domain->Load(again, false); }); });
        EXPECT_EQ(error, "") << over;
        EXPECT_THAT(over, Not(HasSubstr("Failed to load object")));
        EXPECT_EQ(Value(UserDn("nopol"), "x-nuv-kppolicy"), row.nopolicy);
    }
}

// The Warnings of one kind that a restore of many records gives are shown
// a few times, then counted in one line: at volume they would bury the
// lines that say what is missing. Here another tool's users, each without
// a password policy, a login shell and the GECOS's commas: three kinds.
TEST_F(DomainBackupLabTest, ARestoreShowsAFewWarningsOfOneKindAndCountsTheRest)
{
    NUV_REQUIRE_LAB();
    GivePasswords(m_tmp, true);
    auto domain = Domain();
    const AtScopeExit fresh([&] { RenewLab(domain); });
    constexpr int kCount = 25;
    std::string file = kFileHeader;
    for (int i = 0; i < kCount; ++i) {
        std::string record =
            UserRecord("many" + std::to_string(i), 2700 + static_cast<unsigned>(i), "", "");
        record.replace(record.find("Shell=/bin/sh\nGecos=R,,,\n"), 25, "Shell=\nGecos=R\n");
        file += record;
    }
    // Unlike the values filled in, every member left out is named: each is
    // an account to make before the next restore.
    file += "<<{ NUVObject: NUV_DOMAIN_GROUP\nName=many\nGID=2699\nDesc=\n";
    for (int i = 0; i < kCount; ++i)
        file += "Member=gone" + std::to_string(i) + "\n";
    file += ">>}\n";
    std::istringstream in(file + kFileEnd);
    std::string error;
    const std::string log =
        LabLogOf([&] { error = ErrorOf([&] { domain->Load(in, "in.pbk", true); }); });
    EXPECT_EQ(error, "");
    for (int i = 0; i < kCount; ++i)
        EXPECT_THAT(log, HasSubstr("Group 'many' is restored without its member 'gone" +
                                   std::to_string(i) + "', which is no user"));
    EXPECT_EQ(Occurrences(log, "' has no password policy: it is restored without one.\n"), 10);
    for (const char* kind :
         {"User '%s' has no password policy: it is restored without one.",
          "User '%s' has no login shell: it is restored with '%s'.",
          "The GECOS '%s' of user '%s' is restored as '%s'."})
        EXPECT_THAT(log, HasSubstr(LoggedWarning(std::string("Not shown: 15 more messages like \"") +
                                                 kind + "\".")));
    // Nothing else is said for each user.
    EXPECT_EQ(Occurrences(log, "-- WARNING:"), 3 * 10 + 3 + kCount) << log;
    EXPECT_EQ(ChildDns(kUsers, "(uid=many*)").size(), static_cast<size_t>(kCount));
}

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
    std::string error;
    LabLogOf([&] { error = ErrorOf([&] { domain->Save(first, false); }); });
    EXPECT_EQ(error, "");
    const std::string saved = ReadFile(first);
    ASSERT_THAT(saved, HasSubstr("Name=rita\n"));
    // The lab's seed accounts, which have no policy, are saved as they are.
    for (const char* seeded : {"admin/admin", "alice"})
        EXPECT_THAT(saved, HasSubstr(std::string("Name=") + seeded + "\n"));

    // Another lab, holding only its seed, and a new login.
    RenewLab(domain);
    GivePasswords(m_tmp, true);
    domain = Domain();
    // With terminal colours on, standard output (a file here) gets nothing:
    // the progress and the warnings are the log's.
    UseTermColors(true);
    testing::internal::CaptureStdout();
    const std::string log = LabLogOf([&] { error = ErrorOf([&] { domain->Load(first, false); }); });
    const std::string printed = testing::internal::GetCapturedStdout();
    UseTermColors(false);
    EXPECT_EQ(error, "");
    EXPECT_EQ(printed, "");
    // Every record the backup holds comes back; the fresh lab holds its
    // seed, whose accounts get the domain's default policy.
    EXPECT_THAT(log, Not(HasSubstr("Failed to load object"))) << log;
    EXPECT_THAT(log, HasSubstr("Object user 'tom' is loaded."));
    EXPECT_EQ(Value(UserDn("tom"), "gecos"), "");
    for (const char* seeded : {"admin/admin", "alice"})
        EXPECT_THAT(log, HasSubstr(std::string("User '") + seeded +
                                   "' has no password policy: it is restored with the policy "
                                   "'default'."));

    domain = Domain();
    const std::string second = m_tmp / "second.pbk";
    LabLogOf([&] { domain->Save(second, false); });
    // Line for line: nothing that the file holds is lost or changed but the
    // seeded accounts' policy. The uid counter stands where the file's own
    // did: tom's uid, which another tool gave past the counter, moves it
    // no further (the counter would skip it when it got there).
    std::string expected = saved;
    const std::string noPolicy = "Desc=\nPolicy=\n";
    for (const char* seeded : {"admin/admin", "alice"}) {
        const size_t record = expected.find(std::string("Name=") + seeded + "\n");
        const size_t policy = expected.find(noPolicy, record);
        ASSERT_NE(policy, std::string::npos);
        expected.replace(policy, noPolicy.size(), "Desc=\nPolicy=default\n");
    }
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

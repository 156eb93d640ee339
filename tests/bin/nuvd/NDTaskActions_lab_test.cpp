// The task and event actions of the task thread in-process on the lab host:
// tasks through the thread's passes against the real slapd and KDC, events
// and the actions that need a setting of their own called directly; the
// daemon reached through the recording "nuv-rpc" stand-in, systemctl through
// its recording stand-in, homes, archives and documents in directories of
// the test's own, and every kick of a user's processes in a PID namespace of
// its own, so nothing outside the test can be hit.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVLdapWrapper.h"
#include "LabCore.h"
#include "NDTaskThread.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVStats.h"
#include "RecordingSystemctl.h"
#include "Sandbox.h"
#include "TaskProcessLab.h"
#include "TestUtils.h"

using namespace nuvtest;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;

namespace {

namespace fs = std::filesystem;

const std::string kBase = DirectoryLab::kBaseDn;
const std::string kConfig = "ou=nuv-config," + kBase;
const std::string kServer = DirectoryLab::kServer;
const std::string kDaemon = DirectoryLab::kDaemonService;
// A slapd by-clause that matches any DN of the form uid=nuvd/<one value without a
// comma>,ou=users,<base>, so it covers every host's daemon principal. SetUpTestSuite puts it into
// the olcAccess rules it adds.
const std::string kDaemons = "dn.regex=\"^uid=nuvd/[^,]+,ou=users," + kBase + "$\"";
// Local accounts of this test: the daemon's, one below the ordinary uids,
// the one whose processes go and a bystander.
const std::map<std::string, uid_t> kAccounts = {
    {"nuvd", 7001}, {"lowuser", 1500}, {"kickme", 2601}, {"bystander", 2602}};
// The second domain, whose provider the server chains to.
const std::string kOtherDomain = ".two.test";
// The suffix of kOtherDomain's database. HasProvider searches cn=config for it, and the removal
// log line names it.
const std::string kOtherSuffix = "dc=two,dc=test";

std::string RecordDn(const char* container, const std::string& id)
{
    // For example, RecordDn("ou=tasks", "7") gives "x-nuv-id=7,ou=tasks,ou=nuv-config," followed
    // by kBase. Status and RecordError read their records through this.
    return "x-nuv-id=" + id + "," + container + "," + kConfig;
}

// The triggers of the actions: their arguments recorded, "UpdateKrbAcl" and
// "ApplyKrbAcl" refused on request; and the passes ("TaskProcessing")
// counted. One at a time.
class ActionTriggers {
public:
    // Registers Handle for each of the five actions under one tag and makes this object the one
    // Handle reports to. Handle is static and finds its object only through s_current, so
    // constructing a second instance sends every later record to the newer one.
    explicit ActionTriggers(NUV::INUVCore& core) : m_core(core)
    {
        s_current = this;
        for (const char* action : kActions)
            m_core.RegisterTrigger(action, "test:actions", Handle);
    }
    // Unregisters the same five registrations from the core they were made on. TearDown and
    // StartDaemonCore reset the thread before this object, so no pass can call Handle after
    // s_current is cleared.
    ~ActionTriggers()
    {
        for (const char* action : kActions)
            m_core.UnregisterTrigger(action, "test:actions", Handle);
        s_current = nullptr;
    }
    // Copying is deleted because each copy's destructor would unregister the triggers and clear
    // s_current.
    ActionTriggers(const ActionTriggers&) = delete;
    ActionTriggers& operator=(const ActionTriggers&) = delete;

    // From then on, Handle still records the action's argument but returns false, which the caller
    // receives as the trigger's answer. Nothing lifts the refusal short of a new instance.
    void Refuse(const std::string& action)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refused.insert(action);
    }
    // Returns a copy taken under the lock, or an empty vector if the action never fired. Tests
    // compare the whole sequence in call order with ElementsAre.
    std::vector<std::string> Arguments(const std::string& action) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_arguments.find(action);
        return found == m_arguments.end() ? std::vector<std::string>() : found->second;
    }
    // True once TaskProcessing has fired at least `passes` times since this object was built,
    // false after the scaled 20-second timeout. The operator[] inside the predicate may create an
    // empty entry, which is harmless under the lock.
    bool AwaitPasses(size_t passes)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, nuvtest::Scaled(20s),
                                  [&] { return m_arguments["TaskProcessing"].size() >= passes; });
    }

private:
    // The five actions this object registers for; both the constructor and the destructor walk
    // this same list.
    static constexpr const char* kActions[] = {"TaskProcessing", "CreateUserHome",
                                               "ArchiveUserHome", "UpdateKrbAcl", "ApplyKrbAcl"};

    // Records the argument and reads the refusal under the lock, then notifies after unlocking, so
    // a woken AwaitPasses can take the mutex at once. It dereferences s_current unchecked, so it
    // may run only while an instance exists.
    static bool Handle(NUV::INUVCore*, const std::string& action, const std::string& argument,
                       NUV::CNUVCommand*, void*)
    {
        ActionTriggers& self = *s_current;
        bool agreed = true;
        {
            std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_arguments[action].push_back(argument);
            agreed = self.m_refused.count(action) == 0;
        }
        self.m_changed.notify_all();
        return agreed;
    }

    // The single live instance that Handle reports to, or null between instances.
    static ActionTriggers* s_current;
    NUV::INUVCore& m_core;
    // Mutable so that the const Arguments can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    // The arguments per action name, in the order the triggers fired.
    std::map<std::string, std::vector<std::string>> m_arguments;
    std::set<std::string> m_refused;
};

ActionTriggers* ActionTriggers::s_current = nullptr;

class TaskActionsTest : public SeededLabTest {
protected:
    // Runs once for each suite of this fixture and of the two derived ones. The static flag limits
    // the appends to /etc/passwd, /etc/group and /etc/hosts, and the access rules, to once per
    // process, since repeating them would add duplicate lines and rules.
    static void SetUpTestSuite()
    {
        NUV_REQUIRE_LAB();
        DirectoryLab& lab = DirectoryLab::Get();
        static bool prepared = false;
        if (prepared)
            return;
        prepared = true;
        // Each account gets a user line and a group with the same number, a home of /nonexistent
        // and the nologin shell.
        for (const auto& [name, uid] : kAccounts) {
            std::ofstream("/etc/passwd", std::ios::app)
                << name << ":x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
            std::ofstream("/etc/group", std::ios::app) << name << ":x:" << uid << ":\n";
        }
        // A server elsewhere, where nothing answers.
        std::ofstream("/etc/hosts", std::ios::app) << "192.0.2.2 dc0.lab.test\n";
        PrepareTaskProcess();
        // The server's daemon changes the directory server's configuration
        // and queues follow-up tasks (their id counter, the server's stamp).
        lab.Modify("dn: olcDatabase={0}config,cn=config\nchangetype: modify\nadd: olcAccess\n"
                   "olcAccess: {0}to * by " + kDaemons + " manage by * break\n");
        // Gives write on exactly these two entries, as rule {1} of the data database, again with
        // break for everyone else.
        for (const std::string& dn : {"documentIdentifier=NUV/DOMAIN/NextTID,ou=documents," + kConfig,
                                     "cn=server-timestamp," + kConfig})
            lab.Modify(std::string("dn: ") + DirectoryLab::kDatabaseDn +
                       "\nchangetype: modify\nadd: olcAccess\nolcAccess: {1}to dn.exact=\"" + dn +
                       "\" by " + kDaemons + " write by * break\n");
    }

    void SetUp() override
    {
        // When the base leaves lab null, no lab is available and nothing below runs.
        SeededLabTest::SetUp();
        if (lab == nullptr)
            return;
        // Clears tasks queued by earlier tests. Then each test gets empty export, archive, docs
        // and etc directories under its own temporary directory.
        ResetQueues();
        for (const char* dir : {"export", "archive", "docs", "etc"})
            fs::create_directories(Dir(dir));
    }
    void TearDown() override
    {
        // The thread goes first because it uses the core and calls the triggers. The triggers go
        // before the connection and the core. The queues are then cleared again for the next test.
        thread.reset();
        triggers.reset();
        conn.reset();
        if (lab != nullptr)
            ResetQueues();
        SeededLabTest::TearDown();
    }

    // For example, Dir("docs") is the test's temporary path followed by "/docs".
    std::string Dir(const std::string& name) const { return dirs.path() + "/" + name; }

    // A core for this host's daemon, a thread not yet started.
    void StartDaemonCore(std::map<std::string, std::string> settings = {})
    {
        // The old thread and triggers refer to the core that StartCore replaces, so they are
        // dropped first, and the triggers unregister from the core they registered on.
        thread.reset();
        triggers.reset();
        conn.reset();
        // emplace leaves any key the caller already passed untouched, so caller settings win over
        // these defaults. The documents-directory tests rely on this with NUV_PRM_DOCS_DIR.
        settings.emplace("NUVD_USER", "nuvd");
        settings.emplace("SERVER_KEYTAB", DirectoryLab::kDaemonKeytab);
        settings.emplace("SERVER_POLLING_PERIOD", "600");
        settings.emplace("SERVER_EXPORT_DIR", Dir("export"));
        settings.emplace("SERVER_ARCHIVE_DIR", Dir("archive"));
        settings.emplace("NUV_PRM_DOCS_DIR", Dir("docs"));
        settings.emplace("USE_DOCUMENTS", "1");
        StartCore(labAllModules, settings);
        // Registered only after StartCore, so the triggers hang on the new core.
        triggers = std::make_unique<ActionTriggers>(*core);
        thread = std::make_unique<NUV::CNDTaskThread>(*core, -1);
    }
    // One pass of the thread over what is queued; it logs what the pass did.
    std::string OnePass()
    {
        // The wait ends at the first TaskProcessing trigger counted by the current triggers
        // object, which StartDaemonCore made fresh. That is why tests call this once per
        // StartDaemonCore: a second call on the same triggers would return at once. The log
        // captured runs from Start to Release.
        return LabLogOf([&] {
            thread->Start();
            EXPECT_TRUE(triggers->AwaitPasses(1));
            thread->Release();
        });
    }
    // Logged in and connected as a pass is, for actions called directly.
    void ConnectAsDaemon()
    {
        const std::string keytab = DirectoryLab::kDaemonKeytab;
        // The keytab is set as the daemon principal's secret before the keytab login, and the
        // connection then connects as the same principal.
        core->SetSecret(kDaemon, keytab);
        core->LoginAdmin(kDaemon, NUV::NUVAuthKeytab, false);
        conn = std::make_shared<NUV::CNUVConnection>(*core, NUV::NUVAuthKeytab, 0x301);
        conn->Connect(kDaemon, NUV::NUVAuthKeytab, 0);
    }

    std::string Task(const std::string& type, const std::string& data)
    {
        // The domain entry must load before a task can be made. The returned id names the record
        // under ou=tasks.
        NUV::CNUVDomain domain(AdminBundle(kDirectFlags));
        EXPECT_TRUE(domain.Get("", 0, false));
        return domain.CreateTask(type, data);
    }
    std::string Event(const std::string& type, const std::string& data)
    {
        // As for Task; the tests look these ids up under ou=event-tasks.
        NUV::CNUVDomain domain(AdminBundle(kDirectFlags));
        EXPECT_TRUE(domain.Get("", 0, false));
        return domain.RaiseEvent(type, data);
    }
    std::string Status(const std::string& id, const char* container = "ou=tasks")
    {
        // As the tests read it, "0" is pending, "1" is done and "-1" is failed.
        return Value(RecordDn(container, id), "x-nuv-status");
    }
    // The record's error text; one of several lines comes base64-encoded.
    std::string RecordError(const std::string& id, const char* container = "ou=tasks")
    {
        // In LDIF, a double colon after the attribute name marks a base64 value. A single colon
        // means plain text, which the fallback below reads.
        const std::string attr = "x-nuv-err-desc:: ";
        std::string ldif = lab->Search(RecordDn(container, id), "(objectClass=*)", "base",
                                       {"x-nuv-err-desc"});
        // Folded lines go on after a new line and a blank.
        for (size_t fold; (fold = ldif.find("\n ")) != std::string::npos;)
            ldif.erase(fold, 2);
        // Not found as base64, so the value is plain and read directly.
        const size_t start = ldif.find(attr);
        if (start == std::string::npos)
            return Value(RecordDn(container, id), "x-nuv-err-desc");
        // With no closing newline, find returns npos and the length becomes huge; substr clamps it
        // to the rest of the string.
        const std::string encoded =
            ldif.substr(start + attr.size(), ldif.find('\n', start) - start - attr.size());
        static const std::string digits =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;
        unsigned bits = 0;
        int count = 0;
        for (const char c : encoded) {
            const size_t digit = digits.find(c);
            // The '=' padding, or any other character outside the alphabet, ends the decoding, so
            // padding adds no bytes.
            if (digit == std::string::npos)
                break;
            // Each digit adds 6 bits, and once 8 or more are pending the top 8 become a byte. Four
            // digits give 24 bits, which is three bytes. Two digits give 12 bits: one byte plus 4
            // leftover bits that are dropped. The 0xff mask discards older bits still held above
            // the pending ones.
            bits = (bits << 6) | static_cast<unsigned>(digit);
            count += 6;
            if (count >= 8) {
                count -= 8;
                text += static_cast<char>((bits >> count) & 0xff);
            }
        }
        return text;
    }
    // The tasks queued now: data by type.
    std::multimap<std::string, std::string> Queued()
    {
        std::multimap<std::string, std::string> queued;
        // Only records still at status 0 count, so tasks the pass finished or failed drop out. The
        // multimap keeps several tasks of one type.
        for (const std::string& dn : ChildDns("ou=tasks," + kConfig, "(x-nuv-status=0)"))
            queued.emplace(Value(dn, "x-nuv-task"), Value(dn, "x-nuv-task-data"));
        return queued;
    }
    unsigned long Counter(const char* name)
    {
        // Counters are process-wide and keep growing across tests, so every test compares
        // differences against a value read before the pass.
        return NUV::INUVStatProvider::GetStatProvider()->ReadCounter(name);
    }
    // A domain user whose home lies on `server`.
    void HomeUser(const std::string& name, unsigned uid, const std::string& server)
    {
        // Seeds the user with an extra attribute naming the server that holds the home.
        seed->User(name, uid, "x-nuv-user-home-server: " + server + "\n");
    }

    // The test's own temporary root, under which Dir places export, archive, docs and etc.
    TempDir dirs;
    std::unique_ptr<ActionTriggers> triggers;
    std::unique_ptr<NUV::CNDTaskThread> thread;
    NUV::CNUVConnectionPtr conn;
};

// ---------------------------------------------------------------------------
// Homes

TEST_F(TaskActionsTest, CreateHomeMakesThePrivateHomeOfUsersOfThisServer)
{
    HomeUser("hhere", 2611, kServer);
    HomeUser("haway", 2612, "dc2.lab.test");
    HomeUser("hexists", 2613, kServer);
    // Host names ignore case: this is the same server.
    HomeUser("hcaps", 2614, NUV::string2upper(kServer));
    // A home that already exists, with its own mode and contents. Its task must fail and leave
    // both as they were.
    const std::string existing = Dir("export") + "/hexists";
    fs::create_directories(existing);
    chmod(existing.c_str(), 0751);
    WriteFile(existing + "/kept", "x");
    StartDaemonCore();
    const std::string here = Task("create-home", "hhere");
    const std::string caps = Task("create-home", "hcaps");
    const std::string away = Task("create-home", "haway");
    const std::string exists = Task("create-home", "hexists");
    const std::string unknown = Task("create-home", "ghost");
    // "admin/admin" passes the name check but is no single path element.
    const std::string slashed = Task("create-home", "admin/admin");
    // Read before the pass, because only the difference counts.
    const unsigned long made = Counter("CreateHome count");
    const std::string log = OnePass();

    const std::string home = Dir("export") + "/hhere";
    struct stat st{};
    // lstat, so a link in place of the home would not pass as a directory. The checks after it
    // expect mode 0700, the user's uid and group 2500.
    ASSERT_EQ(lstat(home.c_str(), &st), 0) << log;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 2611u);
    EXPECT_EQ(st.st_gid, 2500u);
    // Two homes are made, for hhere and hcaps. The trigger runs only for them, in the order their
    // tasks were created.
    EXPECT_EQ(Counter("CreateHome count") - made, 2u);
    EXPECT_THAT(triggers->Arguments("CreateUserHome"), ElementsAre("hhere", "hcaps"));
    EXPECT_EQ(Status(here), "1");
    EXPECT_EQ(Status(caps), "1");
    ASSERT_EQ(lstat((Dir("export") + "/hcaps").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 2614u);

    EXPECT_EQ(Status(away), "0") << "pending for its own server";
    EXPECT_FALSE(Exists(Dir("export") + "/haway"));

    EXPECT_EQ(Status(exists), "-1");
    // The error text is matched exactly as the action writes it.
    EXPECT_EQ(RecordError(exists),
              "Home directory '" + existing + "' alreary exists for user 'hexists'.");
    EXPECT_EQ(ModeOf(existing), 0751u);
    EXPECT_EQ(ReadFile(existing + "/kept"), "x");

    EXPECT_EQ(Status(unknown), "-1");
    EXPECT_EQ(RecordError(unknown), "Failed to get user 'ghost' data from LDAP.");
    EXPECT_EQ(Status(slashed), "-1");
    EXPECT_THAT(RecordError(slashed), HasSubstr("'admin/admin'"));
    // The slashed name must not create its first path element either.
    EXPECT_FALSE(Exists(Dir("export") + "/admin"));
}

TEST_F(TaskActionsTest, CreateHomeWithoutTheExportSettingFails)
{
    HomeUser("hhere", 2611, kServer);
    StartDaemonCore();
    // Emptied after the core starts, so the daemon comes up normally and only CreateHome meets the
    // empty value.
    core->SetSettingsValue("SERVER_EXPORT_DIR", "");
    ConnectAsDaemon();
    const std::string log = LabLogOf([&] { thread->CreateHome(conn, "hhere"); });
    // Invalid but not skipped: a failure, as opposed to a task left for another host.
    EXPECT_FALSE(thread->IsValid());
    EXPECT_FALSE(thread->IsSkipped());
    EXPECT_EQ(thread->ErrorText(), "Failed to obtain 'SERVER_EXPORT_DIR' from config.");
    EXPECT_THAT(log, HasSubstr(LoggedError("Failed to obtain 'SERVER_EXPORT_DIR' from config.")));
}

TEST_F(TaskActionsTest, ArchiveHomeMovesTheHomeOfThisServerOnly)
{
    for (const char* user : {"bob", "carol", "dave"}) {
        fs::create_directories(Dir("export") + "/" + user);
        WriteFile(Dir("export") + "/" + user + "/kept", user);
    }
    // A file beside the export directory that a "../etc" name would reach.
    WriteFile(Dir("etc") + "/shadow", "decoy");
    // The archive directory is removed while still empty, so the action has to create it; the test
    // then expects mode 0700.
    fs::remove(Dir("archive"));
    StartDaemonCore();
    // The data is user, server and a further field, separated by ';'. This one names another
    // server, so it stays pending.
    const std::string elsewhere = Task("archive-home", "carol;dc2.lab.test;ignored");
    const std::string here = Task("archive-home", "bob;" + kServer + ";ignored");
    // Host names ignore case: this is the same server.
    const std::string caps = Task("archive-home", "dave;" + NUV::string2upper(kServer));
    // With no server field and no home, the task stays pending with a warning rather than failing.
    const std::string noHome = Task("archive-home", "ghost");
    // Names that would move the export directory, or something beside it.
    std::vector<std::string> refused;
    // "../etc" would reach beside the export directory, while "" and "." would name the export
    // directory itself. Each must fail by name.
    for (const std::string& data : {"../etc;" + kServer, std::string(""), std::string("."),
                                   std::string("admin/admin")})
        refused.push_back(Task("archive-home", data));
    const unsigned long archived = Counter("ArchiveHome count");
    const std::string log = OnePass();

    EXPECT_EQ(Status(elsewhere), "0");
    EXPECT_TRUE(Exists(Dir("export") + "/carol/kept"));

    EXPECT_EQ(Status(here), "1") << log;
    EXPECT_FALSE(Exists(Dir("export") + "/bob"));
    EXPECT_EQ(ModeOf(Dir("archive")), 0700u);
    EXPECT_EQ(Status(caps), "1") << log;
    EXPECT_FALSE(Exists(Dir("export") + "/dave"));
    // Archived names are the user, an underscore, 14 digits starting with 20, and 'Z'. Sorting
    // puts bob before dave, so moved[0] and moved[1] line up with the reads below.
    std::vector<std::string> moved;
    for (const auto& entry : fs::directory_iterator(Dir("archive")))
        moved.push_back(entry.path().filename());
    std::sort(moved.begin(), moved.end());
    ASSERT_THAT(moved, ElementsAre(MatchesRegex("bob_20[0-9]{12}Z"),
                                   MatchesRegex("dave_20[0-9]{12}Z")));
    EXPECT_EQ(ReadFile(Dir("archive") + "/" + moved[0] + "/kept"), "bob");
    EXPECT_EQ(ReadFile(Dir("archive") + "/" + moved[1] + "/kept"), "dave");
    EXPECT_EQ(Counter("ArchiveHome count") - archived, 2u);
    EXPECT_THAT(triggers->Arguments("ArchiveUserHome"), ElementsAre("bob", "dave"));

    EXPECT_EQ(Status(noHome), "0") << "pending";
    EXPECT_THAT(log, HasSubstr(LoggedWarning("Home directory '" + Dir("export") +
                                             "/ghost' not exists for user 'ghost'.")));

    // Every refused name fails its record with the name error.
    for (const std::string& id : refused) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Status(id), "-1");
        EXPECT_THAT(RecordError(id), HasSubstr("Incorrect name of object "));
    }
    // The decoy and carol's home are untouched by the refused names.
    EXPECT_EQ(ReadFile(Dir("etc") + "/shadow"), "decoy");
    EXPECT_TRUE(Exists(Dir("export") + "/carol/kept"));
}

// ---------------------------------------------------------------------------
// The administration server's access rules

TEST_F(TaskActionsTest, UpdateKrbAclRestartsKadmindOncePerSettingsLoad)
{
    RecordingSystemctl systemctl;
    StartDaemonCore();
    // The one systemctl call a restart of the administration server records.
    const std::vector<std::string> restart = {"restart", "krb5-admin-server"};
    // Through a pass, then again, then after the settings were read anew.
    const std::string first = Task("update-krb-acl", "");
    // The pass restarts the service once and sets SERVER_KADM_RELOAD to "1", as the checks below
    // show.
    const std::string log = OnePass();
    ConnectAsDaemon();
    EXPECT_EQ(Status(first), "1") << log;
    EXPECT_THAT(systemctl.Calls(), ElementsAre(restart));
    EXPECT_THAT(log, HasSubstr("kadmin reload 0"));
    EXPECT_THAT(log, HasSubstr("UpdateKadm5ACLs done ok."));
    EXPECT_EQ(core->SettingsValue("SERVER_KADM_RELOAD"), "1");
    // With SERVER_KADM_RELOAD at "1", the direct call succeeds without restarting, so there is
    // still one call.
    thread->UpdateKadm5ACLs(conn);
    EXPECT_TRUE(thread->IsValid());
    EXPECT_EQ(systemctl.Calls().size(), 1u);
    // LoadSettings reads the settings anew, and the next call restarts again, giving a second
    // systemctl call.
    core->LoadSettings();
    thread->UpdateKadm5ACLs(conn);
    EXPECT_EQ(systemctl.Calls().size(), 2u);
    // One argument per call: the pass and the two direct calls, each empty.
    EXPECT_THAT(triggers->Arguments("UpdateKrbAcl"), ElementsAre("", "", ""));

    // A refused restart fails the task and leaves the setting absent.
    core->LoadSettings();
    // After another reload, a restart exiting with status 1 fails the call with that status in the
    // text, and SERVER_KADM_RELOAD is not set.
    systemctl.Fail("krb5-admin-server", 1);
    EXPECT_EQ(ErrorOf([&] { thread->UpdateKadm5ACLs(conn); }),
              "Failed to restart service krb5-admin-server. Exit status 1.");
    EXPECT_FALSE(core->SettingsValueExists("SERVER_KADM_RELOAD"));

    // A handler that refuses.
    core->SetSettingsValue("SERVER_KADM_RELOAD", "1");
    // With the setting back at "1" no restart is tried, so the failure comes from the trigger
    // alone.
    triggers->Refuse("UpdateKrbAcl");
    const std::string refusal = LabLogOf([&] { thread->UpdateKadm5ACLs(conn); });
    EXPECT_FALSE(thread->IsValid());
    EXPECT_EQ(thread->ErrorText(), "Failed to update krb acl.");
    EXPECT_THAT(refusal, HasSubstr(LoggedError("Failed to update krb acl.")));

    // Another host's daemon leaves the task to the server's.
    core->SetSettingsValue("SERVER", "dc2.lab.test");
    // With SERVER naming another host, the call is marked skipped rather than failed.
    thread->UpdateKadm5ACLs(conn);
    EXPECT_TRUE(thread->IsSkipped());
}

TEST_F(TaskActionsTest, ApplyKrbAclCountsEveryApplyAndLogsInAnewWithoutReload)
{
    RecordingSystemctl systemctl;
    StartDaemonCore();
    // At "0" the apply does not restart: the checks below see no systemctl call until the settings
    // are reloaded.
    core->SetSettingsValue("SERVER_KADM_RELOAD", "0");
    // A refused trigger fails every apply that follows, while the counter still counts each one.
    triggers->Refuse("ApplyKrbAcl");
    const unsigned long applied = Counter("Kadmin ACL applies");
    // Through a pass: the record, read again on the new login, is marked.
    const std::string task = Task("apply-krb-acl", "");
    const std::string log = OnePass();
    EXPECT_EQ(Status(task), "-1") << log;
    EXPECT_EQ(RecordError(task), "Failed to apply Kadm5ACLs.");
    EXPECT_EQ(Counter("Kadmin ACL applies") - applied, 1u);

    ConnectAsDaemon();
    // Marks the KDC log so that only the logins of the next call are read.
    const DirectoryLab::LogMark mark = lab->Mark();
    thread->ApplyKadm5ACLs(conn);
    EXPECT_FALSE(thread->IsValid());
    EXPECT_EQ(thread->ErrorText(), "Failed to apply Kadm5ACLs.");
    EXPECT_EQ(Counter("Kadmin ACL applies") - applied, 2u);
    EXPECT_THAT(systemctl.Calls(), IsEmpty());
    // The process's administration session is the daemon's again, logged in
    // afresh with its key, and the pass's connection is back.
    const std::string logins = "AS_REQ";
    const std::string kdc = lab->LogSince(DirectoryLab::Daemon::Kdc, mark);
    // Fresh tickets from the key, not the ones the dropped session held.
    EXPECT_THAT(kdc, MatchesRegex("(.|\n)*AS_REQ[^\n]*ISSUE[^\n]*" + kDaemon +
                                  "@LAB.TEST for krbtgt/(.|\n)*"));
    // After the call, the process's administration session is the daemon principal, and the pass's
    // connection is connected.
    EXPECT_EQ(core->admin(), kDaemon);
    EXPECT_TRUE(conn->IsConnected());

    // Reloaded by the probe: no new login.
    core->LoadSettings();
    const DirectoryLab::LogMark again = lab->Mark();
    thread->ApplyKadm5ACLs(conn);
    EXPECT_EQ(Counter("Kadmin ACL applies") - applied, 3u);
    EXPECT_EQ(systemctl.Calls().size(), 1u);
    EXPECT_THAT(lab->LogSince(DirectoryLab::Daemon::Kdc, again), Not(HasSubstr(logins)));
}

// ---------------------------------------------------------------------------
// Documents

TEST_F(TaskActionsTest, RemoveDocumentKeepsToTheDocumentsDirectory)
{
    const std::string docs = Dir("docs");
    fs::create_directories(docs + "/NUV");
    // old.pdf is to be removed. NUV/x and the file beside docs are what a name with ".." would
    // reach.
    WriteFile(docs + "/old.pdf", "old");
    WriteFile(docs + "/NUV/x", "kept");
    WriteFile(dirs.path() + "/x", "beside");
    StartDaemonCore();
    const std::string removed = Task("remove-document", "old.pdf");
    // A missing document still counts as done.
    const std::string absent = Task("remove-document", "never.pdf");
    std::vector<std::string> refused;
    // A name that leaves the directory, one that re-enters after climbing, and an empty one are
    // each refused.
    for (const char* name : {"../x", "NUV/../x", ""})
        refused.push_back(Task("remove-document", name));
    const std::string log = OnePass();
    EXPECT_EQ(Status(removed), "1") << log;
    EXPECT_FALSE(Exists(docs + "/old.pdf"));
    EXPECT_EQ(Status(absent), "1");
    for (const std::string& id : refused) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Status(id), "-1");
        EXPECT_THAT(RecordError(id), HasSubstr("Incorrect name of object document"));
    }
    // The refused names reached neither file.
    EXPECT_EQ(ReadFile(dirs.path() + "/x"), "beside");
    EXPECT_EQ(ReadFile(docs + "/NUV/x"), "kept");
}

// The default directory lies in one that the daemon account owns: that
// account may put a link, or a directory of its own, in its place.
TEST_F(TaskActionsTest, RemoveDocumentRemovesOnlyInADirectoryOfRoot)
{
    const std::string elsewhere = Dir("etc");
    fs::create_directories(elsewhere);
    WriteFile(elsewhere + "/shadow", "secret");
    // A link to another directory, used as the documents directory.
    const std::string linked = Dir("linked");
    ASSERT_EQ(symlink(elsewhere.c_str(), linked.c_str()), 0);
    // A real directory, but owned by uid 4801 rather than root. The chown needs the test to run as
    // root.
    const std::string foreign = Dir("foreign");
    fs::create_directories(foreign);
    WriteFile(foreign + "/shadow", "theirs");
    ASSERT_EQ(chown(foreign.c_str(), 4801, 4801), 0);
    // Each case gets its own core and triggers through StartDaemonCore, so OnePass's wait counts
    // from zero each time.
    for (const std::string& docs : {linked, foreign}) {
        SCOPED_TRACE(docs);
        StartDaemonCore({{"NUV_PRM_DOCS_DIR", docs}});
        const std::string id = Task("remove-document", "shadow");
        const std::string log = OnePass();
        EXPECT_EQ(Status(id), "-1") << log;
        EXPECT_EQ(RecordError(id),
                  "Documents directory '" + docs + "' must be a directory of root, not a link.");
        // Neither case removed anything, and the file behind the link still has its own text.
        EXPECT_TRUE(Exists(docs + "/shadow"));
    }
    EXPECT_EQ(ReadFile(elsewhere + "/shadow"), "secret");

    // A directory that is not there holds no document to remove.
    StartDaemonCore({{"NUV_PRM_DOCS_DIR", Dir("none")}});
    const std::string id = Task("remove-document", "shadow");
    OnePass();
    EXPECT_EQ(Status(id), "1");
}

class CheckDocumentTest : public TaskActionsTest {
protected:
    // A document entry as a raw write makes it, unchecked.
    void Document(const std::string& id, const std::string& location)
    {
        // Written by the seed straight into the directory, so nothing checks the location on the
        // way in.
        seed->Entry("documentIdentifier=" + id + ",ou=documents," + kConfig,
                    "objectClass: document\ndocumentIdentifier: " + id +
                        "\ndocumentLocation: " + location + "\ndocumentVersion: 1\n");
    }
    // The file with the modification time `mtime`.
    static void Local(const std::string& path, const std::string& content, time_t mtime)
    {
        WriteFile(path, content);
        // utime sets both the access and the modification time to `mtime`.
        const utimbuf times{mtime, mtime};
        utime(path.c_str(), &times);
    }
    int Downloads()
    {
        int count = 0;
        // Counts the recorded document downloads among all requests sent so far. Tests compare it
        // before and after a call.
        for (const std::string& name : Rpc().Names())
            count += name == "rpc-doc-get";
        return count;
    }
};

TEST_F(CheckDocumentTest, ADocumentIsDownloadedWhenTheEntryIsNewer)
{
    const std::string docs = Dir("docs");
    struct Case {
        const char* what;
        std::string location;
        std::function<void()> prepare;
        bool downloaded;
    };
    // The entries are written during the loop at about `now`. A local mtime an hour ahead is newer
    // than the entry, while 1000000000 seconds after the epoch is long before it.
    const time_t now = time(nullptr);
    const Case cases[] = {
        {"local newer", docs + "/newer", [&] { Local(docs + "/newer", "mine", now + 3600); }, false},
        {"absent", docs + "/absent", [] {}, true},
        {"local older", docs + "/older", [&] { Local(docs + "/older", "mine", 1000000000); }, true},
        {"internal", "NUV://LDAP", [] {}, false},
        // A file where a directory of the path should be: stat says ENOTDIR.
        {"not a directory", docs + "/file/x", [&] { WriteFile(docs + "/file", "f"); }, false},
    };
    StartDaemonCore();
    ConnectAsDaemon();
    Rpc().answers["rpc-doc-get"] = {{"_body", "from the server"}};
    // The cases get names doc1 to doc5 in order.
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "doc" + std::to_string(++id);
        Document(name, c.location);
        // The entry is written before the file is prepared, so the "local newer" file really is
        // later than its entry.
        c.prepare();
        const int before = Downloads();
        std::string log;
        // CheckDocument raises no error in any case, even the ENOTDIR one, which is only logged.
        EXPECT_EQ(ErrorOf([&] { log = LabLogOf([&] { thread->CheckDocument(conn, name); }); }), "");
        EXPECT_EQ(Downloads() - before, c.downloaded ? 1 : 0) << log;
        if (c.downloaded) {
            EXPECT_EQ(ReadFile(c.location), "from the server");
        }
        // The newer local copy keeps its own text.
        if (c.location == docs + "/newer") {
            EXPECT_EQ(ReadFile(c.location), "mine");
        }
        if (c.location == docs + "/file/x") {
            EXPECT_THAT(log, HasSubstr(LoggedError("Error on stat document '" + c.location +
                                                   "': Not a directory")));
        }
    }
}

TEST_F(CheckDocumentTest, TheSweepChecksTheDocumentsMadeSinceTheLastOne)
{
    const std::string docs = Dir("docs");
    Document("first", docs + "/first");
    Document("second", docs + "/second");
    StartDaemonCore();
    ConnectAsDaemon();
    Rpc().answers["rpc-doc-get"] = {{"_body", "from the server"}};
    // The first sweep downloads both documents.
    thread->CheckDocuments(conn);
    EXPECT_EQ(Downloads(), 2);
    EXPECT_EQ(ReadFile(docs + "/second"), "from the server");
    // Both were made before the first sweep: the next one passes them over.
    fs::remove(docs + "/first");
    // Both entries predate the first sweep, so this one downloads nothing and does not restore the
    // removed file.
    thread->CheckDocuments(conn);
    EXPECT_EQ(Downloads(), 2);
    EXPECT_FALSE(Exists(docs + "/first"));
}

TEST_F(CheckDocumentTest, ALocationThatIsNoPlainPathIsRefused)
{
    const std::string docs = Dir("docs");
    const std::string target = Dir("etc") + "/target";
    WriteFile(target, "mine");
    ASSERT_EQ(symlink(target.c_str(), (docs + "/link").c_str()), 0);
    StartDaemonCore();
    // Raised now, run by the pass below: the direct calls come first.
    const std::string event = Event("check-document", "doc3");
    ConnectAsDaemon();
    Rpc().answers["rpc-doc-get"] = {{"_body", "from the server"}};
    // The cases get names doc1, doc2 and doc3 in order, so the third one, the link, is the
    // document the event raised above names.
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/../etc/x", "Incorrect path '/tmp/../etc/x'."},
        {"relative/x", "Incorrect path 'relative/x'."},
        {docs + "/link", "Location '" + docs + "/link' of document 'doc3' is a symbolic link: "
                         "nothing is written."},
    };
    int id = 0;
    for (const auto& [location, error] : cases) {
        SCOPED_TRACE(location);
        const std::string name = "doc" + std::to_string(++id);
        Document(name, location);
        EXPECT_THAT(ErrorOf([&] { thread->CheckDocument(conn, name); }), HasSubstr(error));
    }
    // No refused location led to a download.
    EXPECT_THAT(Rpc().Names(), Not(testing::Contains("rpc-doc-get")));
    EXPECT_EQ(ReadFile(target), "mine");
    // Nothing was written at either the climbing or the relative location.
    EXPECT_FALSE(Exists("/etc/x"));
    EXPECT_FALSE(Exists("relative"));

    // Through the event pass: the event fails with the refusal.
    const std::string log = OnePass();
    // The event record fails with the same link refusal, and the link's target keeps its text.
    EXPECT_EQ(Status(event, "ou=event-tasks"), "-1") << log;
    EXPECT_THAT(RecordError(event, "ou=event-tasks"), HasSubstr("is a symbolic link"));
    EXPECT_EQ(ReadFile(target), "mine");
}

// Root writes the body: through no link in any directory of the location,
// none that appears at the name while the body is fetched, and as a new
// file renamed over the old one, which a stop half-way would leave whole.
TEST_F(CheckDocumentTest, TheBodyReplacesTheFileAndFollowsNoLink)
{
    const std::string docs = Dir("docs");
    const std::string elsewhere = Dir("etc");
    fs::create_directories(elsewhere);
    const std::string target = elsewhere + "/target";
    WriteFile(target, "mine");
    // docs/sub is a link to the etc directory, so "sub/target" reaches a file outside docs.
    ASSERT_EQ(symlink(elsewhere.c_str(), (docs + "/sub").c_str()), 0);
    Document("linked", docs + "/sub/target");
    Document("late", docs + "/late");
    Document("older", docs + "/older");
    Local(docs + "/older", "old text", 1000000000);
    StartDaemonCore();
    ConnectAsDaemon();
    // For "late", the handler makes docs/late a link to target while the body is being fetched.
    // Target keeps its text only if the write does not follow a link at the name.
    Rpc().handlers["rpc-doc-get"] = [&](const RpcRecord::Request& request) {
        if (request.Arg("docid") == "late")
            symlink(target.c_str(), (docs + "/late").c_str());
        return NUV::nuv_rpc_request::values{{"_body", "from the server"}};
    };

    EXPECT_THAT(ErrorOf([&] { thread->CheckDocument(conn, "linked"); }),
                HasSubstr("A directory of location '" + docs + "/sub/target' of document 'linked' "
                          "is a symbolic link: nothing is written."));
    // A link in a directory of the location is refused before any download.
    EXPECT_EQ(Downloads(), 0);

    EXPECT_EQ(ErrorOf([&] { thread->CheckDocument(conn, "late"); }), "");
    EXPECT_EQ(Downloads(), 1);
    EXPECT_EQ(ReadFile(target), "mine");
    struct stat st {};
    // The name now holds a regular file with the body; the link made during the fetch is gone from
    // it.
    ASSERT_EQ(lstat((docs + "/late").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(docs + "/late"), "from the server");

    // A reader of the old file keeps reading the old text.
    const int old = open((docs + "/older").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    EXPECT_EQ(ErrorOf([&] { thread->CheckDocument(conn, "older"); }), "");
    char text[32] = "";
    // pread at offset 0 returns 8 bytes, the length of "old text". The open descriptor still
    // refers to the old file, so the body went to a different file that took over the name.
    EXPECT_EQ(pread(old, text, sizeof text, 0), 8);
    close(old);
    EXPECT_EQ(std::string(text), "old text");
    EXPECT_EQ(ReadFile(docs + "/older"), "from the server");
    // Collects every entry whose name begins with "older.".
    std::vector<std::string> kept;
    for (const std::string& name : EntryNames(docs))
        if (name.rfind("older.", 0) == 0)
            kept.push_back(ReadFile(docs + "/" + name));
    // Exactly one such entry exists, and it holds the old text.
    EXPECT_EQ(kept, std::vector<std::string>{"old text"}) << "and no temporary file is left";
    // Four entries in all: sub, late, older and the one holding the old text.
    EXPECT_EQ(EntryNames(docs).size(), 4u);
}

// ---------------------------------------------------------------------------
// LDAP providers of other domains

class LdapProviderTest : public TaskActionsTest {
protected:
    void TearDown() override
    {
        // A provider a test left behind is removed through a fresh core, so later tests find only
        // the lab's own databases. A null lab means there is no lab and nothing to clean.
        if (lab != nullptr && HasProvider()) {
            StartDaemonCore();
            AdminBundle(kDirectFlags)->ldap()->DeleteLdapProvider(kOtherDomain);
        }
        TaskActionsTest::TearDown();
    }
    void AddProvider() { AdminBundle(kDirectFlags)->ldap()->AddLdapProvider(kOtherDomain, "kdc.two.test", ""); }
    bool HasProvider() const
    {
        // A database with the other domain's suffix in cn=config means the provider is there.
        return !lab->Search("cn=config", "(olcSuffix=" + kOtherSuffix + ")").empty();
    }
};

TEST_F(LdapProviderTest, TheServerRemovesItsProviderAndQueuesTheOtherControllers)
{
    // dc2 carries the flag C and member carries none; the follow-up task goes only to dc2, as
    // Queued shows.
    seed->Host("dc2.lab.test", "[C]");
    seed->Host("member.lab.test", "");
    StartDaemonCore();
    AddProvider();
    ASSERT_TRUE(HasProvider());
    const std::string task = Task("remove-ldap-provider", kOtherDomain);
    // A domain name carrying LDAP filter syntax is refused by name.
    const std::string refused = Task("remove-ldap-provider", ".x)(olcSuffix=*");
    const std::string log = OnePass();
    EXPECT_EQ(Status(task), "1") << log;
    EXPECT_THAT(log, HasSubstr("Removing LDAP provider for suffix '" + kOtherSuffix + "'."));
    EXPECT_FALSE(HasProvider());
    EXPECT_THAT(Queued(), ElementsAre(std::make_pair(std::string("remove-ldap-provider"),
                                                     kOtherDomain + ";dc2.lab.test")));
    EXPECT_EQ(Status(refused), "-1");
    EXPECT_THAT(RecordError(refused), HasSubstr("Incorrect name of object domain"));
    // The lab's own database, with suffix kBase, is still there.
    EXPECT_FALSE(lab->Search("cn=config", "(olcSuffix=" + std::string(kBase) + ")").empty());
}

TEST_F(LdapProviderTest, AControllerRemovesTheProviderOfItsOwnServer)
{
    // This host, flagged "C", while another one is the domain's server.
    seed->Host("dc0.lab.test", "[PCF]");
    AddProvider();
    ASSERT_TRUE(HasProvider());
    // SERVER names the host where nothing answers, and NUV_HOSTNAME names this one, so this daemon
    // acts as a controller and not as the server.
    StartDaemonCore({{"SERVER", "dc0.lab.test"}, {"NUV_HOSTNAME", kServer}});
    ConnectAsDaemon();
    // The data is the domain and then the host it is meant for, separated by ';'.
    thread->RemoveLdapProvider(conn, kOtherDomain + ";" + kServer);
    EXPECT_TRUE(thread->IsValid()) << thread->ErrorText();
    EXPECT_FALSE(HasProvider());
    // A controller queues no follow-up tasks.
    EXPECT_THAT(Queued(), IsEmpty());
    // A task for another host is left to it.
    thread->RemoveLdapProvider(conn, kOtherDomain + ";dc2.lab.test");
    // Skipped, not failed.
    EXPECT_TRUE(thread->IsSkipped());
}

// The controller's own connection to its directory binds as the task's
// session, not as whoever logged in last in the process.
TEST_F(LdapProviderTest, TheOwnConnectionBindsAsTheTasksSession)
{
    seed->Host("dc0.lab.test", "[PCF]");
    AddProvider();
    ASSERT_TRUE(HasProvider());
    StartDaemonCore({{"SERVER", "dc0.lab.test"}, {"NUV_HOSTNAME", kServer}});
    ConnectAsDaemon();
    // KRB5CCNAME points at a user's fresh credential cache for the rest of the test, and the
    // removal still succeeds.
    const ScopedEnv user("KRB5CCNAME", lab->Kinit(DirectoryLab::kUser, DirectoryLab::kUserPassword).c_str());
    thread->RemoveLdapProvider(conn, kOtherDomain + ";" + kServer);
    EXPECT_TRUE(thread->IsValid()) << thread->ErrorText();
    EXPECT_FALSE(HasProvider());
}

// ---------------------------------------------------------------------------
// Users' processes

// Runs the kick of `user` as pid 1 of a PID namespace of its own, with its
// own /proc, among sleeping processes of root and of each test account, and
// reports the error and, per account, whether its process was killed.
std::string KickInPrivatePids(NUV::CNDTaskThread& thread, const std::string& user)
{
    // The lambda's string is this function's result. Its first steps change namespaces, which only
    // the process running the lambda and its children see.
    return OutputOfChild([&]() -> std::string {
        // CLONE_NEWPID applies to children made afterwards, so the next fork becomes pid 1 of the
        // new namespace. CLONE_NEWNS gives that child a mount table of its own for /proc.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            return "unshare failed";
        // Carries the report from the namespace's pid 1 back to this process.
        int result[2];
        if (pipe(result) != 0)
            return "pipe failed";
        const pid_t init = fork();
        if (init < 0)
            return "fork failed";
        if (init == 0) {
            close(result[0]);
            std::string text;
            // Marking all mounts private first keeps the new /proc from propagating outward. The
            // new /proc lists only this namespace's processes, so the kick can see no others.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                text = "mount failed";
            } else {
                // A map, so the report runs in name order: bystander, kickme, lowuser, nuvd, root.
                std::map<std::string, uid_t> owners = kAccounts;
                owners["root"] = 0;
                std::map<std::string, pid_t> sleepers;
                for (const auto& [name, uid] : owners) {
                    // The parent reads until end of file, which comes only once the child has
                    // closed its write end after changing ids, or has exited. So each sleeper
                    // already runs as its owner before the kick.
                    int ready[2];
                    if (pipe(ready) != 0)
                        _exit(1);
                    const pid_t pid = fork();
                    if (pid == 0) {
                        // setgid comes first because, once the uid is no longer root, the group
                        // could not be changed.
                        if (setgid(uid) != 0 || setuid(uid) != 0)
                            _exit(1);
                        close(ready[0]);
                        close(ready[1]); // running as its owner now
                        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                        _exit(1);
                    }
                    close(ready[1]);
                    char byte;
                    while (read(ready[0], &byte, 1) > 0) {
                    }
                    close(ready[0]);
                    sleepers[name] = pid;
                }
                // Called with no connection. Its error text, empty when there is none, heads the
                // report.
                text = "error: " + ErrorOf([&] { thread.KickUser(nullptr, user); }) + "\n";
                // The survivors end by SIGUSR1; a SIGKILL sent before stays
                // the cause of death.
                for (const auto& [name, pid] : sleepers)
                    kill(pid, SIGUSR1);
                for (const auto& [name, pid] : sleepers) {
                    int status = 0;
                    waitpid(pid, &status, 0);
                    // A sleeper counts as killed only if SIGKILL ended it, which the SIGUSR1 sent
                    // afterwards cannot change.
                    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                    text += name + (killed ? " killed\n" : " alive\n");
                }
            }
            (void)!write(result[1], text.data(), text.size());
            // When pid 1 exits, the kernel kills whatever is still running in its namespace.
            _exit(0);
        }
        close(result[1]);
        // Reads until every writer has closed the pipe, then reaps pid 1.
        const std::string text = ReadAll(result[0]);
        close(result[0]);
        int status = 0;
        waitpid(init, &status, 0);
        return text;
    });
}

TEST_F(TaskActionsTest, KickUserKillsOnlyTheProcessesOfAnOrdinaryUser)
{
    StartDaemonCore();
    // The report when nothing was killed.
    const std::string none = "bystander alive\nkickme alive\nlowuser alive\nnuvd alive\nroot alive\n";
    struct Case {
        const char* user;
        const char* error;
        const char* ends;
    };
    // An empty `ends` means all five stay alive. A name that is refused, the daemon's account, a
    // uid below the minimum and an unknown name each give an error and kill nothing.
    const Case cases[] = {
        {"root", "", ""},
        {"kickme", "", "bystander alive\nkickme killed\nlowuser alive\nnuvd alive\nroot alive\n"},
        {"alice -e", "Incorrect name of object user 'alice -e'.", ""},
        {"0", "Incorrect name of object user '0'.", ""},
        {"alice,root", "Incorrect name of object user 'alice,root'.", ""},
        {"nuvd", "User 'nuvd' is the daemon's account: its processes are not killed.", ""},
        {"lowuser", "User 'lowuser' has the uid 1500, below MINIMUM_UID 2500: its processes are "
                    "not killed.",
         ""},
        {"ghost", "User 'ghost' not found.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string text = KickInPrivatePids(*thread, c.user);
        EXPECT_THAT(text, HasSubstr("error: " + std::string(c.error)));
        // Each case runs in a fresh namespace with fresh sleepers, so cases cannot affect one
        // another.
        EXPECT_THAT(text, HasSubstr(*c.ends != '\0' ? c.ends : none));
    }
}

// ---------------------------------------------------------------------------
// Services

TEST_F(TaskActionsTest, ServiceRestartGivesSystemctlOnePlainUnitName)
{
    RecordingSystemctl systemctl;
    StartDaemonCore();
    // This unit's restart exits with status 1.
    systemctl.Fail("broken.service", 1);
    typedef std::vector<std::vector<std::string>> Calls;
    struct Case {
        std::string unit;
        std::string error;
        Calls calls;
    };
    const Case cases[] = {
        {"sssd", "", {{"restart", "sssd"}}},
        {"getty@tty1.service", "", {{"restart", "getty@tty1.service"}}},
        {"broken.service", "Failed to restart service broken.service. Exit status 1.",
         {{"restart", "broken.service"}}},
        {"", "Check error Argument is empty for 'ManageService'.", {}},
        {"a;touch /tmp/x", "Incorrect name of object service unit 'a;touch /tmp/x'.", {}},
        {"$(id)", "Incorrect name of object service unit '$(id)'.", {}},
        {"-H x", "Incorrect name of object service unit '-H x'.", {}},
        {"-H", "Incorrect name of object service unit '-H'.", {}},
        {std::string(300, 'a'), "Incorrect name of object service unit", {}},
    };
    // The number of systemctl calls seen so far, so each case checks only the calls it added.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        const std::string error = ErrorOf([&] { thread->RestartService(nullptr, c.unit); });
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_THAT(error, HasSubstr(c.error));
        const Calls calls = systemctl.Calls();
        // Compares only the calls since the previous case. A refused name must add none.
        EXPECT_EQ(Calls(calls.begin() + seen, calls.end()), c.calls);
        seen = calls.size();
    }
    // No refused name reached a shell.
    EXPECT_FALSE(Exists("/tmp/x"));

    // As events of the pass: the refused one fails its record.
    const std::string good = Event("service-restart", "sssd");
    const std::string bad = Event("service-restart", "a;touch /tmp/x");
    const std::string log = OnePass();
    // The accepted event's record still reads "0" after the pass, while the refused one is marked
    // "-1" with the name error.
    EXPECT_EQ(Status(good, "ou=event-tasks"), "0") << log;
    EXPECT_EQ(Status(bad, "ou=event-tasks"), "-1");
    EXPECT_EQ(RecordError(bad, "ou=event-tasks"),
              "Incorrect name of object service unit 'a;touch /tmp/x'.");
    // One more systemctl call, from the accepted event.
    EXPECT_EQ(systemctl.Calls().size(), seen + 1);
}

} // namespace

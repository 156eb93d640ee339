// The task thread in-process on the lab host, as this host's daemon and as
// the daemon of a backup controller and of a member (TaskThreadLab.h): its
// passes against the real slapd and KDC, the broadcasts through the
// recording "nuv-rpc" stand-in, the triggers through handlers of the test's
// own. Then nuvd itself as a daemon on the lab host, woken by a datagram.
#include <fcntl.h>
#include <grp.h>
#include <ldap.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "LabCore.h"
#include "NDTaskThread.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVHost.h"
#include "NUVObjects.h"
#include "NUVRpcRequest.h"
#include "NUVRpcUtils.h"
#include "NUVSignals.h"
#include "NUVStats.h"
#include "NUVTask.h"
#include "RecordingSystemctl.h"
#include "Sandbox.h"
#include "SteadyClockAhead.h"
#include "TaskThreadLab.h"
#include "TestDaemonHost.h"
#include "TestDatagram.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"
#include "nuvd.h"

using namespace nuvtest;
using namespace std::chrono_literals;
using NUV::nuv_task_extra;
using testing::HasSubstr;
using testing::Not;

namespace {

// ---------------------------------------------------------------------------
// Start and the connection

TEST_F(TaskThreadTest, AStartOnAReachableDirectoryByHostRole)
{
    struct Case {
        const char* flags;
        int announced; // "bc-dc-changed"
        bool cache;    // the LDAP server's ticket cache is prepared
    };
    const Case cases[] = {{"[C]", 0, true}, {"[]", 0, false}, {"[PCF]", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        unlink(kMarker.c_str());
        SetServerFlags(c.flags);
        StartDaemonCore();
        const std::string log = LabLogOf([&] {
            StartThread();
            ASSERT_TRUE(watch->AwaitPasses(1));
            NextPass();
            NextPass();
        });
        EXPECT_TRUE(Exists(kMarker)) << log;
        EXPECT_EQ(watch->Count("ConnectionRestored"), 1);
        EXPECT_EQ(watch->Count("ConnectionLost"), 0);
        EXPECT_EQ(Occurrences(log, "Connection restored."), 1);
        EXPECT_EQ(watch->Count("CachePending"), 2) << "passes 1 and 2 only";
        EXPECT_EQ(Broadcasts("bc-dc-changed"), c.announced);
        EXPECT_EQ(Occurrences(log, "Initialization Kerberos credential cache for openldap."),
                  c.cache ? 1 : 0);
        EXPECT_THAT(log, Not(HasSubstr("ERROR")));
        // The pass left its stamp below the host's entry.
        EXPECT_NE(Value(HostMarkDn("nuvd-timestamp"), "x-nuv-timestamp"), "");
        thread.reset();
    }
}

TEST_F(TaskThreadTest, AnUnreachableDirectoryIsReportedOnceAndItsReturnOnce)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    const std::string down = LabLogOf([&] {
        lab->Stop(DirectoryLab::Daemon::Slapd);
        for (int pass = 0; pass < 3; ++pass) {
            const int lost = watch->Count("ConnectionLost");
            thread->DoProcessTasks();
            // A pass without the directory fires nothing of its own: the
            // first one is seen by the lost marker, the others by the log.
            if (pass == 0)
                ASSERT_TRUE(watch->Await("ConnectionLost", lost + 1));
            else
                std::this_thread::sleep_for(300ms);
        }
    });
    lab->Start(DirectoryLab::Daemon::Slapd);
    EXPECT_EQ(Occurrences(down, "Can't contact LDAP server. "), 1);
    EXPECT_EQ(Occurrences(down, "Connection lost."), 1);
    EXPECT_EQ(watch->Count("ConnectionLost"), 1);
    EXPECT_FALSE(Exists(kMarker));

    const std::string up = LabLogOf([&] { NextPass(); });
    EXPECT_EQ(Occurrences(up, "Connection restored."), 1);
    EXPECT_EQ(watch->Count("ConnectionRestored"), 2);
    EXPECT_TRUE(Exists(kMarker));
    EXPECT_THAT(up, HasSubstr("Initialization Kerberos credential cache for openldap."));
}

TEST_F(TaskThreadTest, AnInvalidPollingPeriodWarnsAndKeepsTheDefault)
{
    StartDaemonCore();
    // The file's check refuses the text: it is set in memory.
    core->SetSettingsValue("SERVER_POLLING_PERIOD", "abc");
    const std::string log = LabLogOf([&] {
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
    });
    EXPECT_THAT(log, HasSubstr(LoggedWarning(
                         "Configuration parameter 'SERVER_POLLING_PERIOD' has invalid value 'abc'.")));
}

// ---------------------------------------------------------------------------
// Tasks and events

TEST_F(TaskThreadTest, TasksWithoutAnActionGoToTheirHandlers)
{
    StartDaemonCore();
    const std::string unhandled = Task("tm-unknown", "a");
    const std::string skipped = Task("tm-skip", "b");
    const std::string done = Task("tm-done", "c");
    const std::string refused = Task("tm-refused", "d");
    watch->onTask = [](nuv_task_extra& extra) {
        if (extra.type == "tm-skip")
            extra.skipped = true;
        else if (extra.type == "tm-done")
            extra.valid = true;
        else if (extra.type == "tm-refused")
            extra.error = "tm: not today";
        EXPECT_TRUE(extra.connection && extra.connection->IsConnected());
    };
    NUV::INUVStatProvider& stats = *NUV::INUVStatProvider::GetStatProvider();
    const unsigned long taken = stats.ReadCounter("Tasks");
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    EXPECT_EQ(Status(unhandled), "-1");
    EXPECT_EQ(ErrorOf(unhandled), "Task " + unhandled + ":tm-unknown is unknown or can't be processed.");
    EXPECT_EQ(Status(skipped), "0");
    EXPECT_EQ(ErrorOf(skipped), "");
    EXPECT_EQ(Status(done), "1");
    EXPECT_EQ(Status(refused), "-1");
    EXPECT_EQ(ErrorOf(refused), "tm: not today");
    EXPECT_EQ(stats.ReadCounter("Tasks") - taken, 4u);

    // The skipped task stays pending; once the task stamp stays the same it
    // is not taken again.
    NextPass();
    const size_t offered = watch->Offered("TaskPending").size();
    NextPass();
    EXPECT_EQ(watch->Offered("TaskPending").size(), offered);
    EXPECT_EQ(Status(skipped), "0");
}

// ---------------------------------------------------------------------------
// Who queues work

// The rule of the versions before in front of the lab's, as in a domain
// that added the new rules behind it: a member host's daemon key adds an
// event and a task at the ids that the counters hand out next (the next
// queueings step over them) and retypes the administrator's event. No host
// runs them, and each names each once with its writer; the administrator's
// own, queued before and after, run.
TEST_F(TaskThreadTest, WorkThatAMemberHostsDaemonWroteIsNeverRun)
{
    const auto member = MemberHost();
    const auto earlier = EarlierQueueRule();
    const auto record = [](const char* container, const std::string& id) {
        return "dn: " + RecordDn(container, id) + "\nobjectClass: x-nuv-task-object\nx-nuv-id: " +
               id + "\nx-nuv-task: tm-planted\nx-nuv-status: 0\n";
    };
    const auto named = [](const char* kind, const std::string& id, const char* type) {
        return LoggedWarning(std::string("The ") + kind + " " + id + " (" + type +
                             ") was made or last changed by '" + kMemberDaemonDn +
                             "', the daemon of a member host: only the administrators and the "
                             "controllers queue work, and it is not run.");
    };
    for (const char* flags : {"[PCF]", "[C]", "[]"}) {
        SCOPED_TRACE(flags);
        ResetQueues();
        SetServerFlags(flags);
        StartDaemonCore();
        watch->onTask = [](nuv_task_extra& extra) { extra.valid = true; };
        const std::string firstEvent = Event("tm-admin");
        const std::string firstTask = Task("tm-admin", "first");
        ASSERT_EQ(AsMember(record("ou=event-tasks", "2")), 0);
        ASSERT_EQ(AsMember(record("ou=tasks", "2")), 0);
        const std::string laterEvent = Event("tm-admin");
        const std::string laterTask = Task("tm-admin", "later");
        ASSERT_EQ(laterEvent, "3");
        ASSERT_EQ(laterTask, "3");
        const std::string retyped = Event("tm-admin");
        ASSERT_EQ(AsMember("dn: " + RecordDn("ou=event-tasks", retyped) +
                           "\nchangetype: modify\nreplace: x-nuv-task\nx-nuv-task: tm-retyped\n"),
                  0);
        const std::string log = LabLogOf([&] {
            StartThread();
            ASSERT_TRUE(watch->AwaitPasses(1));
            NextPass();
        });
        EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre(firstEvent, laterEvent));
        EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre(firstTask, laterTask));
        EXPECT_EQ(Occurrences(log, named("event", "2", "tm-planted")), 1) << log;
        EXPECT_EQ(Occurrences(log, named("task", "2", "tm-planted")), 1) << log;
        EXPECT_EQ(Occurrences(log, named("event", retyped, "tm-retyped")), 1) << log;
        // Left as the member wrote it: a mark of this host's would make it
        // look the administrator's to the hosts that have not read it yet.
        EXPECT_EQ(Status("2"), "0");
        EXPECT_EQ(Value(RecordDn("ou=event-tasks", retyped), "modifiersName"), kMemberDaemonDn);
        thread.reset();
    }
}

// Under the rule of the versions before, a member host's daemon may also
// put an alias into a queue, at an id that the next queueing steps over,
// naming an administrator's event that every host ran. A host whose LDAP
// client dereferences aliases ("DEREF always" in ldap.conf) reads the
// administrator's record there, made and changed by the administrator:
// it is no record of that id, and runs nowhere.
TEST_F(TaskThreadTest, AnAliasInAQueueIsNoRecord)
{
    const auto member = MemberHost();
    const auto earlier = EarlierQueueRule();
    StartDaemonCore();
    const std::string first = Event("tm-admin");
    const std::string alias = RecordDn("ou=event-tasks", "2");
    const AtScopeExit gone([&] { lab->DeleteEntries({alias}); });
    ASSERT_EQ(AsMember("dn: " + alias +
                       "\nobjectClass: alias\nobjectClass: extensibleObject\nx-nuv-id: 2\n"
                       "aliasedObjectName: " + RecordDn("ou=event-tasks", first) + "\n"),
              0);
    const std::string later = Event("tm-admin");
    ASSERT_EQ(later, "3");
    int deref = LDAP_DEREF_ALWAYS;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEREF, &deref), LDAP_OPT_SUCCESS);
    const AtScopeExit never([] {
        int value = LDAP_DEREF_NEVER;
        ldap_set_option(nullptr, LDAP_OPT_DEREF, &value);
    });
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre(first, later));
}

// A member host's daemon marks the tasks meant for it done or failed, which
// makes none look rewritten, and leaves an event that failed here unmarked:
// every host runs it, and the others could not tell its mark from its
// rewrite. A controller marks such an event failed. Each runs once.
TEST_F(TaskThreadTest, AMemberMarksItsTasksAndLeavesTheEventsUnmarked)
{
    for (const char* flags : {"[PCF]", "[]"}) {
        SCOPED_TRACE(flags);
        const bool controller = std::string(flags) != "[]";
        ResetQueues();
        SetServerFlags(flags);
        StartDaemonCore();
        watch->onTask = [](nuv_task_extra& extra) {
            extra.valid = extra.data == "done";
            if (!extra.valid)
                extra.error = "tm: no room";
        };
        const std::string done = Task("tm-task", "done");
        const std::string failed = Task("tm-task", "failed");
        // Refused before systemctl runs: no unit has such a name.
        const std::string failing = Event("service-restart", "no unit!");
        const std::string log = LabLogOf([&] {
            StartThread();
            ASSERT_TRUE(watch->AwaitPasses(1));
            NextPass();
        });
        EXPECT_EQ(Status(done), "1");
        EXPECT_EQ(Status(failed), "-1");
        EXPECT_EQ(ErrorOf(failed), "tm: no room");
        EXPECT_EQ(Occurrences(log, "Try to perform event " + failing + ":service-restart:"), 1)
            << log;
        EXPECT_EQ(Value(RecordDn("ou=event-tasks", failing), "x-nuv-status"),
                  controller ? "-1" : "0");
        EXPECT_THAT(log, Not(HasSubstr("Insufficient access")));
        EXPECT_THAT(log, Not(HasSubstr("made or last changed by")));
        thread.reset();
    }
}

// A controller's failure mark of an event makes it the record's last
// writer. Under the rules of the versions before, a member's daemon may
// rewrite the event while it runs on the controller: marked over that, the
// rewrite would pass for the controller's with every host that has not
// run the event yet. The mark is written only while the record is as the
// controller read it; else the member stays its writer, and no host runs
// it.
TEST_F(TaskThreadTest, AControllerMarksNoEventFailedThatChangedWhileItRan)
{
    const auto member = MemberHost();
    const auto earlier = EarlierQueueRule();
    SetServerFlags("[PCF]");
    StartDaemonCore();
    const std::string event = Event("service-restart", "tm-fails.service");
    const std::string dn = RecordDn("ou=event-tasks", event);
    // The restart fails, once the member's daemon has rewritten the event.
    RecordingProgramAt systemctl(
        "/usr/bin/systemctl",
        "[ \"$2\" = tm-fails.service ] || exit 0\n"
        "export KRB5CCNAME=FILE:/tmp/tm-member-cache\n"
        "echo '" + std::string(kMemberPassword) + "' | /usr/bin/kinit " + kMemberDaemon +
            " >/dev/null || exit 2\n"
            "printf '%s\\n' 'dn: " + dn + "' 'changetype: modify' 'replace: x-nuv-task-data' "
            "'x-nuv-task-data: reboot.target' | /usr/bin/ldapmodify -Q -Y GSSAPI -H ldap://" +
            DirectoryLab::kServer + " >/dev/null || exit 3\n"
            "exit 1");
    const std::string log = LabLogOf([&] {
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
    });
    ASSERT_EQ(systemctl.Calls(),
              (std::vector<std::vector<std::string>>{{"restart", "tm-fails.service"}}));
    EXPECT_EQ(Value(dn, "x-nuv-task-data"), "reboot.target");
    EXPECT_EQ(Value(dn, "modifiersName"), kMemberDaemonDn);
    EXPECT_EQ(Value(dn, "x-nuv-status"), "0");
    EXPECT_THAT(log, HasSubstr(LoggedWarning("The event " + event +
                                             " was changed while it ran here, and is not "
                                             "marked failed.")))
        << log;
}

// An event that failed here has run here, whatever becomes of the
// controller's mark: a mark the directory refuses (the controller demoted
// while the event ran) leaves the event recorded run, not run again.
TEST_F(TaskThreadTest, AnEventWhoseFailureMarkIsRefusedRunsNoMore)
{
    SetServerFlags("[PCF]");
    StartDaemonCore();
    const std::string database =
        std::string("dn: ") + DirectoryLab::kDatabaseDn + "\nchangetype: modify\n";
    lab->Modify(database + "add: olcAccess\nolcAccess: {0}to dn.regex=\"^x-nuv-id=[^,]+,"
                           "ou=event-tasks,ou=nuv-config," +
                DirectoryLab::kBaseDn + "$\" by dn.regex=\"^uid=nuvd/[^,]+,ou=users," +
                DirectoryLab::kBaseDn + "$\" read by * break\n");
    const AtScopeExit rule(
        [&] { lab->Modify(database + "delete: olcAccess\nolcAccess: {0}\n"); });
    const std::string event = Event("kick-user", "tm-nobody");
    const std::string log = LabLogOf([&] {
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        NextPass();
    });
    EXPECT_EQ(Occurrences(log, "Try to perform event " + event + ":kick-user:"), 1) << log;
    EXPECT_EQ(Value(RecordDn("ou=event-tasks", event), "x-nuv-status"), "0");
}

// A restart of a unit may take the host down, or the controller's own
// directory server, before a mark after it could be written (reboot.target
// on a controller): the event is recorded run before its unit restarts, so
// that the next start does not run it again, boot after boot. Here the
// directory takes no write from the restart on, until the host is "up"
// again.
TEST_F(TaskThreadTest, ARestartIsRecordedRunBeforeItsUnitRestarts)
{
    const std::string database = std::string("dn: ") + DirectoryLab::kDatabaseDn +
                                 "\nchangetype: modify\nreplace: olcReadOnly\nolcReadOnly: ";
    RecordingProgramAt systemctl("/usr/bin/systemctl",
                                 "[ \"$2\" = tm-down.target ] && printf '%s\\n' 'dn: " +
                                     std::string(DirectoryLab::kDatabaseDn) +
                                     "' 'changetype: modify' 'replace: olcReadOnly' "
                                     "'olcReadOnly: TRUE' | /usr/bin/ldapmodify -Q -Y EXTERNAL "
                                     "-H '" + lab->LdapiUri() + "'");
    const AtScopeExit up([&] { lab->Modify(database + "FALSE\n"); });
    StartDaemonCore();
    const std::string restart = Event("service-restart", "tm-down.target");
    StartThread();
    ASSERT_TRUE(WaitUntil([&] { return !systemctl.Calls().empty(); }, 20));
    thread.reset();
    ASSERT_EQ(Value(DirectoryLab::kDatabaseDn, "olcReadOnly"), "TRUE");
    lab->Modify(database + "FALSE\n");
    const std::string log = LabLogOf([&] { RestartThread(); });
    EXPECT_EQ(systemctl.Calls(),
              (std::vector<std::vector<std::string>>{{"restart", "tm-down.target"}}));
    EXPECT_THAT(log, Not(HasSubstr("Try to perform event " + restart)));
}

// A member's daemon says once at its start when the directory lets it
// change the queues (the rule of the versions before in front of the new
// ones, or one that leaves the containers to the controllers but not the
// records), and writes nothing to find out; its passes go on. Under the new
// rules, and on a controller, which may change them, it says nothing.
TEST_F(TaskThreadTest, AMembersStartSaysOnceWhenTheRulesLetItChangeTheQueues)
{
    const std::string tasks = "ou=tasks," + kConfig;
    const auto warning = [](const std::string& dn) {
        return LoggedWarning("The directory lets this member host's daemon change '" + dn +
                             "', which only the administrators and the controllers may: replace "
                             "its access rules of the queues as the README's upgrade section "
                             "says.");
    };
    struct Case {
        const char* flags;
        const char* earlier; // the target of a rule of the versions before in front, if any
        std::string warned;  // the entry named, "" for none
    };
    const Case cases[] = {
        {"[]", "(x-nuv-id=[^,]+,)?ou=(event-)?tasks", tasks},
        {"[]", "x-nuv-id=[^,]+,ou=(event-)?tasks", RecordDn("ou=tasks", "1")},
        {"[]", nullptr, ""},
        {"[PCF]", "(x-nuv-id=[^,]+,)?ou=(event-)?tasks", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + " " + (c.earlier ? c.earlier : "the new rules"));
        ResetQueues();
        SetServerFlags(c.flags);
        const std::unique_ptr<AtScopeExit> earlier =
            c.earlier ? EarlierQueueRule(c.earlier) : nullptr;
        StartDaemonCore();
        watch->onTask = [](nuv_task_extra& extra) { extra.valid = true; };
        const std::string task = Task("tm-task");
        const std::string container = Value(tasks, "entryCSN");
        const std::string log = LabLogOf([&] {
            StartThread();
            ASSERT_TRUE(watch->AwaitPasses(1));
            NextPass();
        });
        // The probes changed nothing.
        EXPECT_EQ(Value(tasks, "entryCSN"), container);
        EXPECT_EQ(Values(RecordDn("ou=tasks", task), "x-nuv-task"),
                  std::vector<std::string>{"tm-task"});
        EXPECT_EQ(Occurrences(log, "The directory lets this member host's daemon change"),
                  c.warned.empty() ? 0 : 1)
            << log;
        if (!c.warned.empty()) {
            EXPECT_THAT(log, HasSubstr(warning(c.warned)));
        }
        EXPECT_EQ(Status(task), "1");
        EXPECT_EQ(Occurrences(log, "Unexpected error"), 0) << log;
        thread.reset();
    }
}

// Each event runs once, in whatever order their ids arrive (replication may
// bring a lower one later); an id that is no number never.
TEST_F(TaskThreadTest, EventsRunOnceWhateverTheOrderOfTheirIdsAndOddIdsNever)
{
    StartDaemonCore();
    RawRecord("ou=event-tasks", "9", "tm-event");
    RawRecord("ou=event-tasks", "7", "tm-event");
    RawRecord("ou=event-tasks", "abc", "tm-event");
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::UnorderedElementsAre("9", "7"));
}

// An event runs once on this host whatever the restarts: passes list again
// what lies inside the margin they reach back by, and a new thread knows
// what the one before it ran. One raised while no thread ran runs once. A
// task for another host, long pending, is decided again by each new thread
// only. The stored stamp stays a time as its readers read it.
TEST_F(TaskThreadTest, AnEventRunsOnceAcrossQuietPassesAndARestart)
{
    StartDaemonCore();
    RawRecord("ou=tasks", "90", "tm-elsewhere", "0", "createTimestamp: 20240101000000Z\n");
    watch->onTask = [](nuv_task_extra& extra) { extra.skipped = true; };
    // Added raw: once a thread ran, the test's core logs in as the daemon.
    RawRecord("ou=event-tasks", "1", "tm-restart");
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    RawRecord("ou=event-tasks", "2", "tm-restart");
    // Quiet passes over a few seconds of the server's clock.
    const time_t start = RealNow();
    while (RealNow() < start + 3) {
        NextPass();
        std::this_thread::sleep_for(500ms);
    }
    const int passes = watch->Count("TaskProcessing");
    thread.reset();
    const time_t stored =
        NUV::StrToTime(Value(HostMarkDn("nuvd-timestamp"), "x-nuv-timestamp"), true);
    EXPECT_GT(stored, start - 3600);
    EXPECT_LE(stored, RealNow());

    RawRecord("ou=event-tasks", "3", "tm-restart"); // while no thread runs
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(passes + 1));
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2", "3"));
    EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre("90", "90"));
}

// A stored stamp that cannot be read is logged and counts as the oldest:
// the events since are enumerated, and each runs once.
TEST_F(TaskThreadTest, AnUnreadableStoredStampCountsAsTheOldest)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    thread.reset();
    lab->Modify("dn: " + HostMarkDn("nuvd-timestamp") +
                "\nchangetype: modify\nreplace: x-nuv-timestamp\nx-nuv-timestamp: abc\n");
    RawRecord("ou=event-tasks", "1", "tm-event");
    const std::string log = LabLogOf([&] {
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(2));
        NextPass();
    });
    EXPECT_EQ(Occurrences(log, LoggedWarning("Attribute 'x-nuv-timestamp' of timestamp "
                                             "'nuvd-timestamp' has invalid value 'abc'.")),
              1)
        << log;
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
}

TEST_F(TaskThreadTest, AHandlerThatLosesTheConnectionLeavesTheItemForTheNextPass)
{
    struct Case {
        const char* trigger;
        const char* warning;
        int ahead; // seconds the clock of the host that raised the event is ahead
    };
    const Case cases[] = {
        {"EventPending", "Server connection have lost. Event can not be completed.", 0},
        {"EventPending", "Server connection have lost. Event can not be completed.", 5},
        {"TaskPending", "Server connection have lost. Task can not be completed.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.trigger) + " " + std::to_string(c.ahead));
        ResetQueues();
        StartDaemonCore();
        const bool event = std::string(c.trigger) == "EventPending";
        std::string id = "1";
        if (c.ahead != 0)
            RawRecord("ou=event-tasks", id, "tm-event", "0",
                      "x-nuv-timestamp: " + NUV::TimeToStr(time(nullptr) + c.ahead, true) + "\n");
        else
            id = event ? Event("tm-event") : Task("tm-task");
        int runs = 0;
        int endedBeforeSecond = -1;
        (event ? watch->onEvent : watch->onTask) = [&](nuv_task_extra& extra) {
            if (++runs == 1)
                extra.connection->Disconnect();
            else if (runs == 2)
                endedBeforeSecond = watch->Count("TaskProcessing");
            extra.valid = true;
        };
        // The pass that loses the connection begins in a later second than
        // the item was made: its stamp must not pass over the item.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::string log = LabLogOf([&] {
            StartThread();
            ASSERT_TRUE(watch->Await(c.trigger, 1));
            thread->DoProcessTasks();
            ASSERT_TRUE(watch->Await(c.trigger, 2));
            // The item is done only once the pass of its second offer has
            // ended too. The passes ended are counted by the handler: here,
            // after the offer, that pass may have ended already.
            ASSERT_TRUE(watch->AwaitPasses(endedBeforeSecond + 1));
        });
        EXPECT_EQ(Occurrences(log, c.warning), 1) << log;
        EXPECT_EQ(runs, 2);
        if (!event) {
            EXPECT_EQ(Status(id), "1");
        }
        thread.reset();
    }
}

// An event whose handler loses the connection whenever it is offered is
// offered three times, then recorded failed and passed, and a later event
// runs; the task after it runs once, on the bundle bound again, instead of
// being refused completion and run again.
TEST_F(TaskThreadTest, AnEventThatKeepsLosingTheConnectionFailsAfterThreeOffers)
{
    StartDaemonCore();
    const std::string held = Event("tm-lose");
    const std::string task = Task("tm-task");
    watch->onEvent = [](nuv_task_extra& extra) {
        if (extra.type == "tm-lose")
            extra.connection->Disconnect();
    };
    watch->onTask = [](nuv_task_extra& extra) { extra.valid = true; };
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Raw: the thread's core is logged in as the daemon.
    const std::string later = "2";
    const std::string log = LabLogOf([&] {
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        NextPass();
        NextPass();
        RawRecord("ou=event-tasks", later, "tm-later");
        NextPass();
    });
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre(held, held, held, later));
    const std::string dn = RecordDn("ou=event-tasks", held);
    EXPECT_EQ(Value(dn, "x-nuv-status"), "-1");
    EXPECT_EQ(Value(dn, "x-nuv-err-desc"), "Server connection have lost. Event can not be completed.");
    EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre(task));
    EXPECT_EQ(Status(task), "1");
    EXPECT_EQ(Occurrences(log, "Task can not be completed"), 0) << log;
}

// A task whose handler loses the connection whenever it is offered ends as
// such an event does: three offers, then recorded failed, and the task
// queued after it runs.
TEST_F(TaskThreadTest, ATaskThatKeepsLosingTheConnectionFailsAfterThreeOffers)
{
    StartDaemonCore();
    const std::string held = Task("tm-lose");
    const std::string next = Task("tm-task");
    watch->onTask = [](nuv_task_extra& extra) {
        if (extra.type == "tm-lose")
            extra.connection->Disconnect();
        else
            extra.valid = true;
    };
    const std::string log = LabLogOf([&] {
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        NextPass();
        NextPass();
        NextPass();
    });
    EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre(held, held, held, next));
    EXPECT_EQ(Status(held), "-1");
    EXPECT_EQ(ErrorOf(held), "Server connection have lost. Task can not be completed.");
    EXPECT_EQ(Status(next), "1");
    EXPECT_EQ(Occurrences(log, "Task can not be completed"), 3) << log;
}

// The passes select by the server's clock, so their stamps come from it:
// with the task thread's clock ahead of the server's (Kerberos accepts
// minutes), an event and a task made within those seconds after its first
// pass, and a task queued after one that a host ahead raised, all run in
// the next pass, once.
TEST_F(TaskThreadTest, QueuedWorkFollowsTheServersClock)
{
    struct Case {
        long thread; // seconds the task thread's clock is ahead
        int raiser;  // a task queued before the first pass by a host this far ahead; -1 none
    };
    const Case cases[] = {{5, -1}, {30, -1}, {0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("thread " + std::to_string(c.thread) + " raiser " +
                     std::to_string(c.raiser));
        ResetQueues();
        StartDaemonCore();
        watch->onTask = [](nuv_task_extra& extra) { extra.valid = true; };
        const auto raised = [](long ahead) {
            return "x-nuv-timestamp: " + NUV::TimeToStr(RealNow() + ahead, true) + "\n";
        };
        std::vector<std::string> tasks;
        if (c.raiser >= 0) {
            RawRecord("ou=tasks", "1", "tm-ahead", "0", raised(c.raiser));
            tasks.push_back("1");
        }
        const ClockAhead clock(c.thread);
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        // Raw: the thread's core is logged in as the daemon.
        RawRecord("ou=event-tasks", "1", "tm-event");
        RawRecord("ou=tasks", "2", "tm-task", "0", raised(0));
        tasks.push_back("2");
        // The pass that their queueing's broadcast wakes runs them: the next
        // poll may be many minutes away. No later pass runs them again.
        NextPass();
        EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
        EXPECT_EQ(watch->Offered("TaskPending"), tasks);
        NextPass();
        EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
        EXPECT_EQ(watch->Offered("TaskPending"), tasks);
        for (const std::string& id : tasks)
            EXPECT_EQ(Status(id), "1") << id;
        thread.reset();
    }
}

// A record made by a controller whose clock runs ahead carries that clock
// in its createTimestamp, as replication brings it: it moves no stamp, so
// an event and a task made on time afterwards run in the pass their
// queueing wakes, once, and no pass of a new thread runs anything again.
TEST_F(TaskThreadTest, WorkMadeOnTimeRunsOnceAfterRecordsOfAClockAhead)
{
    const std::vector<std::string> both = {"1", "2"};
    for (const long ahead : {5L, 30L}) {
        SCOPED_TRACE(ahead);
        ResetQueues();
        StartDaemonCore();
        watch->onTask = [](nuv_task_extra& extra) { extra.valid = true; };
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        // Raw: the thread's core is logged in as the daemon.
        const std::string made = NUV::TimeToGeneralizedTime(RealNow() + ahead);
        for (const char* container : {"ou=event-tasks", "ou=tasks"})
            RawRecord(container, "1", "tm-ahead", "0", "createTimestamp: " + made + "\n");
        NextPass();
        for (const char* container : {"ou=event-tasks", "ou=tasks"})
            RawRecord(container, "2", "tm-on-time");
        NextPass();
        EXPECT_EQ(watch->Offered("EventPending"), both);
        EXPECT_EQ(watch->Offered("TaskPending"), both);
        NextPass();
        const int passes = watch->Count("TaskProcessing");
        thread.reset();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(passes + 1));
        NextPass();
        EXPECT_EQ(watch->Offered("EventPending"), both);
        EXPECT_EQ(watch->Offered("TaskPending"), both);
        for (const std::string& id : both)
            EXPECT_EQ(Status(id), "1") << id;
        thread.reset();
    }
}

// Records that replication brings after a pass, though their controller
// made them before that pass (by its clock), run once, in the next pass.
TEST_F(TaskThreadTest, RecordsReplicatedLateRunOnce)
{
    const char* const containers[] = {"ou=event-tasks", "ou=tasks"};
    StartDaemonCore();
    watch->onTask = [](nuv_task_extra& extra) { extra.valid = true; };
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    for (const char* container : containers)
        RawRecord(container, "1", "tm-first");
    NextPass();
    ASSERT_EQ(watch->Offered("EventPending"), std::vector<std::string>{"1"});
    ASSERT_EQ(watch->Offered("TaskPending"), std::vector<std::string>{"1"});
    time_t made = RealNow();
    for (const char* container : containers)
        made = std::min(made, NUV::GeneralizedTimeToTime(
                                  Value(RecordDn(container, "1"), "createTimestamp")));
    for (const char* container : containers)
        RawRecord(container, "2", "tm-late", "0",
                  "createTimestamp: " + NUV::TimeToGeneralizedTime(made - 3) + "\n");
    NextPass();
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2"));
    EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre("1", "2"));
    const int passes = watch->Count("TaskProcessing");
    thread.reset();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(passes + 1));
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2"));
    EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre("1", "2"));
    EXPECT_EQ(Status("2"), "1");
}

// slapd gives the daemon's identity 500 entries a search (its default size
// limit), paged searches no more in all: 520 events made at once each run
// once, over passes and a restart, whose first pass reads back 520 marks.
TEST_F(TaskThreadTest, EventsBeyondTheServersSizeLimitRunOnceEach)
{
    StartDaemonCore();
    std::vector<std::string> ids = BulkRecords("ou=event-tasks", 1, 520, "tm-bulk");
    const AtScopeExit gone([&] { DeleteRecordsAndMarks("ou=event-tasks", ids); });
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1, 300s));
    NextPass(120s);
    RestartThread(300s);
    NextPass(120s);
    std::vector<std::string> offered = watch->Offered("EventPending");
    std::sort(offered.begin(), offered.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(offered, ids);
}

// 510 pending tasks for another host fill more than one search of the
// daemon may return; this host's tasks queued after them are taken in the
// next pass, once.
TEST_F(TaskThreadTest, TasksBehindMoreThanTheServersSizeLimitAreTaken)
{
    StartDaemonCore();
    std::vector<std::string> ids = BulkRecords("ou=tasks", 1, 510, "tm-elsewhere");
    const AtScopeExit gone([&] { DeleteRecordsAndMarks("ou=tasks", ids); });
    watch->onTask = [](nuv_task_extra& extra) {
        extra.skipped = extra.type == "tm-elsewhere";
        extra.valid = !extra.skipped;
    };
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1, 300s));
    const std::vector<std::string> mine = BulkRecords("ou=tasks", 511, 3, "tm-mine");
    ids.insert(ids.end(), mine.begin(), mine.end());
    NextPass(120s);
    NextPass(120s);
    const std::vector<std::string> offered = watch->Offered("TaskPending");
    for (const std::string& id : mine) {
        EXPECT_EQ(std::count(offered.begin(), offered.end(), id), 1) << id;
        EXPECT_EQ(Status(id), "1") << id;
    }
}

// The directory as the daemons before this one leave it. The one before
// the marks: no marks, and its stamp, written at every pass, the earlier of
// the creation time of the newest event it ran and of the task its task
// stamp stopped at, which a task it left pending (another host's) holds at
// that task for good. The one that kept marks: a stamp some minutes behind
// its last write and a mark of each event it ran since, neither naming where
// the marks begin. Both wrote them through the helper below. What they ran
// runs no more over three passes; an event made after the upgrade runs
// once, also over a restart.
TEST_F(TaskThreadTest, AfterAnUpgradeWhatThePreviousDaemonRanRunsNoMore)
{
    enum class Before { NewestEvent, HeldAtATask, Marks };
    for (const Before before : {Before::NewestEvent, Before::HeldAtATask, Before::Marks}) {
        SCOPED_TRACE(before == Before::NewestEvent   ? "the stamp the newest event's"
                     : before == Before::HeldAtATask ? "the stamp held at a pending task"
                                                     : "the marks of the daemon that kept them");
        ResetQueues();
        StartDaemonCore();
        watch->onTask = [](nuv_task_extra& extra) { extra.skipped = true; };
        const time_t now = RealNow();
        if (before == Before::HeldAtATask)
            RawRecordMadeAt("ou=tasks", "1", "tm-elsewhere", now - 200);
        RawRecordMadeAt("ou=event-tasks", "1", "tm-old", now - 100);
        RawRecordMadeAt("ou=event-tasks", "2", "tm-old", now - 40);
        switch (before) {
        case Before::NewestEvent:
            WriteHostTimestamp("nuvd-timestamp", CreatedOf("ou=event-tasks", "2"));
            break;
        case Before::HeldAtATask:
            WriteHostTimestamp("nuvd-timestamp", CreatedOf("ou=tasks", "1"));
            break;
        case Before::Marks:
            for (const char* id : {"1", "2"})
                WriteHostTimestamp(std::string("nuvd-event-") + id, CreatedOf("ou=event-tasks", id));
            WriteHostTimestamp("nuvd-timestamp", now - 400);
            break;
        }
        const time_t lastPass = RealNow();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        // After the previous daemon's last pass, as an upgrade stops it
        // first: with a stamp at a task's time, an event made in the second
        // of that daemon's last write counts as run there.
        while (RealNow() <= lastPass)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Raw: the thread's core is logged in as the daemon.
        RawRecord("ou=event-tasks", "3", "tm-new");
        NextPass();
        NextPass();
        EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("3"));
        RestartThread();
        NextPass();
        EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("3"));
    }
}

// The first pass after an upgrade from the daemon before the marks, its
// stamp held at a task, runs a new event and ends before it stores its
// stamp (the directory refuses that write): the restart runs neither that
// event nor those the previous daemon ran.
TEST_F(TaskThreadTest, AnUpgradesFirstPassEndedBeforeItsStampRunsNothingTwice)
{
    StartDaemonCore();
    watch->onTask = [](nuv_task_extra& extra) { extra.skipped = true; };
    const time_t now = RealNow();
    RawRecordMadeAt("ou=tasks", "1", "tm-elsewhere", now - 200);
    RawRecordMadeAt("ou=event-tasks", "1", "tm-old", now - 100);
    RawRecordMadeAt("ou=event-tasks", "2", "tm-old", now - 40);
    WriteHostTimestamp("nuvd-timestamp", CreatedOf("ou=tasks", "1"));
    const time_t lastPass = RealNow();
    while (RealNow() <= lastPass)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RawRecord("ou=event-tasks", "3", "tm-new");
    // From the event's handler on, the daemon may write its marks only.
    const auto marksOnly = [&](bool only) {
        DaemonAccess(1,
                     only ? "cn=nuvd-event-[^,]+,cn=([^,]+),ou=hosts," : "cn=[^,]+,cn=([^,]+),ou=hosts,",
                     "", "write", true);
    };
    AtScopeExit back([&] { marksOnly(false); });
    watch->onEvent = [&](nuv_task_extra&) { marksOnly(true); };
    StartThread();
    ASSERT_TRUE(watch->Await("EventPending", 1));
    // Ended after the pass: it wrote the mark and failed to store its stamp.
    thread.reset();
    ASSERT_EQ(watch->Count("TaskProcessing"), 0);
    ASSERT_THAT(watch->Offered("EventPending"), testing::ElementsAre("3"));
    ASSERT_NE(Value(HostMarkDn("nuvd-event-3"), "x-nuv-timestamp"), "");
    marksOnly(false);
    watch->onEvent = nullptr;
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("3"));
}

// The first pass after the daemon before the marks marks the events that
// ran there above the bound it derives (one made later came before them in
// id order), and is stopped before it stores the bound, its stamp entry
// refused: the next start derives the same bound, and no event runs twice.
TEST_F(TaskThreadTest, AnUpgradeStoppedBeforeItsBoundIsStoredRunsNoEventTwice)
{
    StartDaemonCore();
    const time_t stamp = RealNow() - 7200;
    const time_t written = stamp + 1000;
    // The task of another host that held that daemon's stamp in its second.
    RawRecordMadeAt("ou=tasks", "1", "tm-elsewhere", stamp);
    RawRecordMadeAt("ou=event-tasks", "1", "tm-ran", stamp + 100);
    RawRecordMadeAt("ou=event-tasks", "2", "tm-not-yet", written + 200);
    RawRecordMadeAt("ou=event-tasks", "3", "tm-ran", stamp + 200);
    WriteHostTimestamp("nuvd-timestamp", stamp);
    StampWrittenAt(written);
    const auto marksOnly = [&](bool only) {
        DaemonAccess(1,
                     only ? "cn=nuvd-event-[^,]+,cn=([^,]+),ou=hosts," : "cn=[^,]+,cn=([^,]+),ou=hosts,",
                     "", "write", true);
    };
    AtScopeExit back([&] { marksOnly(false); });
    marksOnly(true);
    const auto mark = lab->Mark();
    StartThread();
    // Until the write of the stamp entry is refused.
    const auto until = std::chrono::steady_clock::now() + nuvtest::Scaled(20s);
    while (Occurrences(lab->SlapdStatsSince(mark), "err=50") == 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    thread.reset();
    ASSERT_EQ(watch->Count("TaskProcessing"), 0);
    marksOnly(false);
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("2"));
}

// A stamp entry whose event bound cannot be read (no number, a sign, or
// none beside the task bound) is taken for an entry without bounds, with a
// Warning for a value: the bounds are derived from what it says otherwise,
// and the events that ran an hour ago do not run again; the one queued
// since runs once.
TEST_F(TaskThreadTest, AnEventBoundThatCannotBeReadRunsNoEventTwice)
{
    for (const std::string value : {"abc", "-1", ""}) {
        SCOPED_TRACE("'" + value + "'");
        ResetQueues();
        StartDaemonCore();
        for (const char* id : {"1", "2", "3"})
            RawRecordMadeAt("ou=event-tasks", id, "tm-ran", RealNow() - 3600);
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        NextPass();
        ASSERT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2", "3"));
        thread.reset();
        const std::string bound = "nuvd-events-through ";
        std::vector<std::string> names;
        for (const std::string& name : Values(HostMarkDn("nuvd-timestamp"), "cn"))
            if (name.rfind(bound, 0) != 0)
                names.push_back(name);
            else if (!value.empty())
                names.push_back(bound + value);
        StampNames(names);
        RawRecord("ou=event-tasks", "4", "tm-new");
        const std::string log = LabLogOf([&] {
            RestartThread();
            NextPass();
        });
        EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2", "3", "4"))
            << log;
        if (!value.empty()) {
            EXPECT_EQ(Occurrences(log, "has invalid value '" + bound + value + "'."), 1) << log;
        }
        EXPECT_THAT(log, Not(HasSubstr("the directory was restored"))) << log;
        thread.reset();
    }
}

// The stamp entry and the marks as the version before this one left them:
// the bounds, the marks of events that ran above the event bound, an id
// whose record has not come below them, a task of another host pending and
// one new. The new version runs each event that had not run once, none
// that had, offers the tasks once, and gives the missing id up in time.
TEST_F(TaskThreadTest, TheQueueStateOfThePreviousVersionRunsNothingTwice)
{
    StartDaemonCore();
    watch->onTask = [](nuv_task_extra& extra) {
        if (extra.type == "tm-elsewhere")
            extra.skipped = true;
        else
            extra.valid = true;
    };
    const time_t before = RealNow() - 600;
    for (const char* id : {"1", "3", "4", "5", "6", "7"})
        RawRecordMadeAt("ou=event-tasks", id, "tm-event", before);
    CounterPast("ou=event-tasks", "7");
    RawRecord("ou=tasks", "1", "tm-done", "1");
    RawRecord("ou=tasks", "2", "tm-elsewhere");
    RawRecord("ou=tasks", "3", "tm-new");
    lab->ModifyAsRootDn("dn: " + HostMarkDn("nuvd-timestamp") +
                        "\nobjectClass: top\nobjectClass: x-nuv-timestamp-object\n"
                        "cn: nuvd-timestamp\ncn: nuvd-marks-since " +
                        NUV::TimeToGeneralizedTime(before - 3600) +
                        "\ncn: nuvd-events-through 1\ncn: nuvd-tasks-through 2\n"
                        "x-nuv-timestamp: " + NUV::TimeToStr(RealNow() - 360, true) + "\n");
    for (const char* id : {"3", "5"})
        WriteHostTimestamp(std::string("nuvd-event-") + id, before + 60);
    const std::string log = LabLogOf([&] {
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        NextPass();
        RestartThread();
        NextPass();
        PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
        NextPass();
        NextPass();
    });
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("4", "6", "7")) << log;
    // The first pass of each start offers every pending task.
    EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre("2", "3", "2")) << log;
    EXPECT_THAT(Values(HostMarkDn("nuvd-timestamp"), "cn"),
                testing::IsSupersetOf({"nuvd-events-through 7", "nuvd-tasks-through 3"}));
    for (const char* id : {"3", "5"})
        EXPECT_EQ(Value(HostMarkDn(std::string("nuvd-event-") + id), "x-nuv-timestamp"), "");
    EXPECT_THAT(log, Not(HasSubstr("the directory was restored"))) << log;
}

// The server's clock steps back 120 s (as a clock set back, or a switch to
// a controller behind, shows it): the time of the stamp's last write and
// the records made since come from that clock. An event that ran before,
// which the stamp had passed, runs no second time; one made by the clock
// behind runs once.
TEST_F(TaskThreadTest, AServerClockSteppingBackRunsNoEventTwice)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    // Made a little less than the margin ago: passes over a few seconds
    // move the stamp past it.
    const time_t start = RealNow();
    RawRecordMadeAt("ou=event-tasks", "1", "tm-event", start - 355);
    while (RealNow() < start + 8) {
        NextPass();
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
    // From here the server's clock runs 120 s behind.
    StampWrittenAt(RealNow() - 120);
    NextPass();
    PassesOfAClockBehind(120, "2", 3);
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2"));
}

// The server's clock steps back by more than the margin after the mark of
// an event that ran has gone (the stamp had passed it by the margin): that
// event runs no second time, and one made by the clock behind runs at once.
TEST_F(TaskThreadTest, AServerClockSteppingBackFurtherThanTheMarginRunsNoEventTwice)
{
    const time_t start = RealNow();
    StartDaemonCore();
    RawRecordMadeAt("ou=event-tasks", "1", "tm-event", start - 800);
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    ASSERT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
    ASSERT_EQ(Value(HostMarkDn("nuvd-event-1"), "x-nuv-timestamp"), "");
    PassesOfAClockBehind(500, "2", 3);
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2"));
}

// The writes of the stamp carry a time an hour ahead (a controller booted
// with its clock off) for one pass, or two: the stamp that the pass after
// reckons from them lies after the server's time of its own write. The next
// pass says so, and this host's task made afterwards is taken at once,
// without a restart; an event that ran in between runs no second time, and
// one made afterwards runs at once too.
TEST_F(TaskThreadTest, AStampFromAClockAheadHoldsNoTaskBack)
{
    const std::string stamp = HostMarkDn("nuvd-timestamp");
    for (const int writes : {1, 2}) {
        SCOPED_TRACE(std::to_string(writes) + " writes ahead");
        ResetQueues();
        StartDaemonCore();
        watch->onTask = [](nuv_task_extra& extra) { extra.valid = true; };
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        const time_t ahead = RealNow() + 3600;
        StampWrittenAt(ahead);
        // Raw: the thread's core is logged in as the daemon.
        RawRecord("ou=event-tasks", "1", "tm-between");
        NextPass();
        if (writes == 2) {
            // Something to run: a woken pass that runs nothing stores nothing.
            RawRecord("ou=event-tasks", "5", "tm-between");
            StampWrittenAt(ahead + 60);
            NextPass();
        }
        const time_t stored = ahead + 60 * (writes - 1) - NUV::CNDQueueProgress::kMargin;
        ASSERT_EQ(NUV::StrToTime(Value(stamp, "x-nuv-timestamp"), true), stored);
        RawRecord("ou=event-tasks", "2", "tm-after");
        RawRecord("ou=tasks", "1", "tm-after");
        const std::string log = LabLogOf([&] { NextPass(); });
        EXPECT_THAT(log, HasSubstr("The stored stamp " + NUV::TimeToStr(stored, true) +
                                   " lies after the server's time of its write, "))
            << log;
        NextPass();
        EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre("1"));
        EXPECT_EQ(Status("1"), "1");
        const std::vector<std::string> events = watch->Offered("EventPending");
        EXPECT_EQ(std::count(events.begin(), events.end(), "1"), 1);
        EXPECT_EQ(std::count(events.begin(), events.end(), "2"), 1);
        if (writes == 1) {
            EXPECT_THAT(events, testing::ElementsAre("1", "2"));
        }
        thread.reset();
    }
}

// A controller's clock ran ahead over two writes of the stamp; then an
// event is made on time, and the server's time of the writes goes on to two
// hours ahead, past where anything reckoned from that clock begins: the
// event is offered once, and the one that ran before not again.
TEST_F(TaskThreadTest, AnEventMadeOnTimeAfterAClockRanAheadRunsOnce)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    const time_t ahead = RealNow() + 3600;
    RawRecord("ou=event-tasks", "1", "tm-before");
    StampWrittenAt(ahead);
    NextPass();
    StampWrittenAt(ahead + 60);
    NextPass();
    RawRecord("ou=event-tasks", "2", "tm-on-time");
    for (int pass = 0; pass <= 12; ++pass) {
        NextPass();
        StampWrittenAt(ahead + 600 * pass);
    }
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2"));
    RestartThread();
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2"));
}

// The server's clock is set back 30 minutes after an event ran: the event
// made by that clock is offered once over passes covering 50 minutes of it,
// and the one before it not again, over a restart too.
TEST_F(TaskThreadTest, AnEventMadeByAServerClockSetBackHalfAnHourRunsOnce)
{
    StartDaemonCore();
    RawRecord("ou=event-tasks", "1", "tm-before");
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    ASSERT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
    const time_t back = RealNow() - 1800;
    StampWrittenAt(back);
    RawRecordMadeAt("ou=event-tasks", "2", "tm-behind", back);
    for (int pass = 0; pass <= 10; ++pass) {
        NextPass();
        StampWrittenAt(back + 300 * pass);
    }
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2"));
    RestartThread();
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2"));
}

// Where the marks of the daemon before the bounds began, stored far after
// the server's time of its write (in this daemon's entry, or in that
// daemon's, which knows no bounds): a Warning naming both times, once, and
// the next event runs once.
TEST_F(TaskThreadTest, MarksBeginningFarAheadAreBoundedAndEventsStillRun)
{
    const std::string far = "21000101000000Z";
    for (const bool bounds : {true, false}) {
        SCOPED_TRACE(bounds ? "beside the bounds" : "as the daemon before the bounds left it");
        ResetQueues();
        StartDaemonCore();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        thread.reset();
        std::string names = "cn: nuvd-timestamp\ncn: nuvd-marks-since " + far + "\n";
        if (bounds)
            names += "cn: nuvd-events-through 0\ncn: nuvd-tasks-through 0\n";
        lab->Modify("dn: " + HostMarkDn("nuvd-timestamp") + "\nchangetype: modify\nreplace: cn\n" +
                    names);
        const time_t written =
            NUV::GeneralizedTimeToTime(Value(HostMarkDn("nuvd-timestamp"), "modifyTimestamp"));
        const std::string log = LabLogOf([&] {
            StartThread();
            ASSERT_TRUE(watch->AwaitPasses(2));
            RawRecord("ou=event-tasks", "1", "tm-after");
            NextPass();
            NextPass();
        });
        EXPECT_EQ(Occurrences(log, "The stored start of the marks " +
                                       NUV::TimeToStr(NUV::GeneralizedTimeToTime(far), true) +
                                       " lies after the server's time of its write, " +
                                       NUV::TimeToStr(written, true)),
                  1)
            << log;
        EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
        thread.reset();
    }
}

// Passes that a datagram wakes and that find nothing to run write nothing
// to the directory, however many; the polling pass still stores the stamp.
TEST_F(TaskThreadTest, WokenPassesThatRunNothingWriteNothing)
{
    const auto writes = [&](const std::string& operations) {
        return Occurrences(operations, " MOD ") + Occurrences(operations, " ADD ") +
               Occurrences(operations, " DEL ");
    };
    StartDaemonCore();
    watch->onTask = [](nuv_task_extra& extra) { extra.skipped = true; };
    RawRecord("ou=tasks", "1", "tm-elsewhere");
    RawRecord("ou=event-tasks", "1", "tm-event");
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    const auto mark = lab->Mark();
    for (int pass = 0; pass < 100; ++pass)
        NextPass();
    EXPECT_EQ(writes(lab->SlapdStatsSince(mark)), 0);
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
    EXPECT_THAT(watch->Offered("TaskPending"), testing::ElementsAre("1"));

    thread.reset();
    StartDaemonCore({{"SERVER_POLLING_PERIOD", "2"}});
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    const auto polled = lab->Mark();
    // The period's own pass, unwoken.
    ASSERT_TRUE(watch->AwaitPasses(2, 10s));
    EXPECT_GE(Occurrences(lab->SlapdStatsSince(polled), " MOD "), 1);
}

// A restart finds no mark (nothing ran within the margin) and a task made in
// the second of the stored stamp: the event made while the last pass ran
// its tasks, after it had listed the events, runs once.
TEST_F(TaskThreadTest, ARestartRunsOnceWhatTheLastPassLeft)
{
    const std::string stamp = HostMarkDn("nuvd-timestamp");
    StartDaemonCore();
    std::atomic<bool> made{false};
    watch->onTask = [&](nuv_task_extra& extra) {
        extra.skipped = true;
        if (!made.exchange(true))
            RawRecord("ou=event-tasks", "1", "tm-during");
    };
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    // The next pass stores the margin back from the server's time of this
    // write: a task of another host is made in that second.
    const time_t written = NUV::GeneralizedTimeToTime(Value(stamp, "modifyTimestamp"));
    const time_t next = written - NUV::CNDQueueProgress::kMargin;
    RawRecordMadeAt("ou=tasks", "1", "tm-elsewhere", next);
    NextPass();
    ASSERT_TRUE(made);
    ASSERT_EQ(NUV::StrToTime(Value(stamp, "x-nuv-timestamp"), true), next);
    ASSERT_THAT(watch->Offered("EventPending"), testing::IsEmpty());
    RestartThread();
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1"));
}

// 2,000 events run and 2,000 pending tasks of another host, all in the
// margin the passes list again: the pass after the one that met them makes
// its listings and a few reads, not one per record; the first reads each
// record once and writes each mark by its name.
TEST_F(TaskThreadTest, APassCostsWhatIsNew)
{
    constexpr int kEach = 2000;
    StartDaemonCore();
    const std::vector<std::string> events = BulkRecords("ou=event-tasks", 1, kEach, "tm-bulk");
    const std::vector<std::string> tasks = BulkRecords("ou=tasks", 1, kEach, "tm-elsewhere");
    const AtScopeExit gone([&] {
        DeleteRecordsAndMarks("ou=event-tasks", events);
        DeleteRecordsAndMarks("ou=tasks", tasks);
    });
    watch->onTask = [](nuv_task_extra& extra) { extra.skipped = true; };
    const auto searches = [&](const std::function<void()>& body) {
        const auto mark = lab->Mark();
        body();
        return Occurrences(lab->SlapdStatsSince(mark), " SRCH base=");
    };
    StartThread();
    const int first = searches([&] { ASSERT_TRUE(watch->AwaitPasses(1, 600s)); });
    ASSERT_EQ(watch->Offered("EventPending").size(), static_cast<size_t>(kEach));
    ASSERT_EQ(watch->Offered("TaskPending").size(), static_cast<size_t>(kEach));
    const int bound = 2 * kEach / 500 + 20;
    EXPECT_LE(first, 2 * kEach + 2 * bound);
    const int next = searches([&] { NextPass(120s); });
    EXPECT_LE(next, bound);
    EXPECT_EQ(watch->Offered("EventPending").size(), static_cast<size_t>(kEach));
    EXPECT_EQ(watch->Offered("TaskPending").size(), static_cast<size_t>(kEach));
}

// The bound thousands of ids behind the counter, their records gone (a host
// away for a week while the rotation took them, or the counter far ahead of
// a new host's bound): a pass lists the queue instead of reading each id by
// its name, the record above the gap runs at once, one that comes late
// inside the gap runs once too, and a restart runs nothing again.
TEST_F(TaskThreadTest, AGapOfThousandsOfIdsCostsAListingNotAReadEach)
{
    struct Row {
        const char* container;
        const char* action;
    };
    for (const Row& row : {Row{"ou=event-tasks", "EventPending"}, Row{"ou=tasks", "TaskPending"}}) {
        SCOPED_TRACE(row.container);
        ResetQueues();
        StartDaemonCore();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        CounterPast(row.container, "2999");
        RawRecord(row.container, "3000", "tm-after-gap");
        const auto mark = lab->Mark();
        NextPass(300s);
        EXPECT_LE(Occurrences(lab->SlapdStatsSince(mark), " SRCH base="), 40);
        EXPECT_THAT(watch->Offered(row.action), testing::ElementsAre("3000"));
        // Its id handed out before, its record written only now.
        RawRecord(row.container, "1500", "tm-late");
        NextPass(300s);
        RestartThread(300s);
        NextPass(300s);
        EXPECT_THAT(watch->Offered(row.action), testing::ElementsAre("3000", "1500"));
        thread.reset();
    }
}

// The event counter read from a controller behind (replication has not
// brought the latest queueings to it yet) lies below the bound, and the
// controller may lack this host's last write of its bounds too: once the
// controller has caught up, no event runs twice, over a restart too, and
// nothing is taken for a directory set back. A controller behind for longer
// than the wait is taken for one set back, with a Warning, and what it
// brings late, the records as they were, runs no more either.
TEST_F(TaskThreadTest, ACounterReadBehindTheBoundRunsNoEventTwice)
{
    const auto counter = [&](int next) {
        lab->Modify("dn: documentIdentifier=NUV/DOMAIN/NextEID,ou=documents," + kConfig +
                    "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " +
                    std::to_string(next) + "\n");
    };
    // Each record as its producer made it: one that replication brings late
    // is the same.
    const auto record = [&](const char* id) {
        RawRecord("ou=event-tasks", id, "tm-event", "0",
                  std::string("x-nuv-timestamp: Mon, 01 Jun 2026 12:00:0") + id + " +0000\n");
    };
    struct Row {
        const char* what;
        bool stampBehind;
        // Replication brings what the controller lacked only after the wait.
        bool late;
    };
    const Row rows[] = {
        {"the counter behind", false, false},
        {"the stamp behind too", true, false},
        {"the counter behind for longer than the wait", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetQueues();
        StartDaemonCore();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        const std::vector<std::string> before = Values(HostMarkDn("nuvd-timestamp"), "cn");
        for (const char* id : {"1", "2", "3"})
            record(id);
        NextPass();
        ASSERT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2", "3"));
        const std::vector<std::string> after = Values(HostMarkDn("nuvd-timestamp"), "cn");
        const std::string log = LabLogOf([&] {
            // The controller behind lacks the last record and the counter's
            // move past it; then replication brings both.
            DeleteEntries({RecordDn("ou=event-tasks", "3")});
            counter(3);
            if (row.stampBehind)
                StampNames(before);
            NextPass();
            NextPass();
            if (row.late) {
                PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
                NextPass();
            }
            record("3");
            if (row.stampBehind)
                StampNames(after);
            NextPass();
            RestartThread();
            NextPass();
        });
        EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "2", "3")) << log;
        EXPECT_EQ(Occurrences(log, "the directory was restored"), row.late ? 1 : 0) << log;
        thread.reset();
    }
}

// The searches of the container `container` (below ou=nuv-config) that
// slapd logged while `body` ran, listings and look-ups by id apart: a read
// of one record searches at its own DN.
struct ContainerSearches {
    int listings = 0;
    int lookUps = 0;
};
ContainerSearches Searches(const DirectoryLab& lab, const std::string& container,
                           const std::function<void()>& body)
{
    const auto mark = lab.Mark();
    body();
    ContainerSearches found;
    for (const std::string& filter :
         SearchesIn(lab.SlapdStatsSince(mark), container + "," + kConfig).filters)
        ++(filter.find("(x-nuv-id=") == std::string::npos ? found.listings : found.lookUps);
    return found;
}

// Ids handed out whose records never come (their queueings failed, or the
// rotation took them while this host was away) below three records: the
// records run at once, once. The run is given up whole in the pass after
// six minutes of the steady clock since the pass that first missed it, and
// named once; the queue is listed when the run is met, in no pass in
// between and in none after; the records that replication brings during
// the wait, in pieces, are found at its end by their ids, with no second
// listing (a run too long to look up by id, a counter two million ahead, is
// listed again then). A task whose record comes after its id was given up
// is taken once, at the next look for it.
TEST_F(TaskThreadTest, ARunOfMissingIdsIsGivenUpTogetherAndListedNoMore)
{
    struct Row {
        const char* container;
        const char* action;
        const char* kind;
        unsigned long missing;
        std::vector<unsigned long> comeDuringTheWait;
        int searches; // one listing's: the tasks are listed whole and pending
        int listings;
    };
    const Row rows[] = {
        {"ou=event-tasks", "EventPending", "events", 99, {}, 1, 1},
        {"ou=tasks", "TaskPending", "tasks", 99, {}, 2, 1},
        {"ou=event-tasks", "EventPending", "events", 99, {10, 40, 41, 42, 99}, 1, 1},
        {"ou=tasks", "TaskPending", "tasks", 99, {1, 50, 51}, 2, 1},
        {"ou=event-tasks", "EventPending", "events", 1999999, {}, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.container) + " " + std::to_string(row.missing) + " " +
                     std::to_string(row.comeDuringTheWait.size()));
        ResetQueues();
        StartDaemonCore();
        watch->onTask = [](nuv_task_extra& extra) { extra.valid = true; };
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        CounterPast(row.container, std::to_string(row.missing));
        std::vector<std::string> offered;
        for (unsigned long id = row.missing + 1; id <= row.missing + 3; ++id) {
            offered.push_back(std::to_string(id));
            RawRecord(row.container, offered.back(), "tm-above");
        }
        const std::string bound = std::string("nuvd-") + row.kind + "-through ";
        // The pass that meets them, and passes while the run waits.
        ContainerSearches searched = Searches(*lab, row.container, [&] {
            NextPass();
            NextPass();
            for (const unsigned long id : row.comeDuringTheWait) {
                RawRecord(row.container, std::to_string(id), "tm-late");
                NextPass();
            }
            NextPass();
        });
        EXPECT_EQ(watch->Offered(row.action), offered);
        EXPECT_EQ(searched.listings, row.searches);
        EXPECT_EQ(searched.lookUps, 0);
        EXPECT_THAT(Values(HostMarkDn("nuvd-timestamp"), "cn"), testing::Contains(bound + "0"));
        PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
        std::string log = LabLogOf([&] {
            const ContainerSearches end = Searches(*lab, row.container, [&] { NextPass(); });
            searched.listings += end.listings;
            searched.lookUps += end.lookUps;
        });
        std::string givenUp;
        unsigned long first = 1;
        for (unsigned long came : row.comeDuringTheWait) {
            if (came > first)
                givenUp += (givenUp.empty() ? "" : ", ") + std::to_string(first) +
                           (came - 1 > first ? "-" + std::to_string(came - 1) : "");
            first = came + 1;
            offered.push_back(std::to_string(came));
        }
        if (first <= row.missing)
            givenUp += (givenUp.empty() ? "" : ", ") + std::to_string(first) + "-" +
                       std::to_string(row.missing);
        EXPECT_EQ(Occurrences(log, std::string(" for the ") + row.kind + " " + givenUp + ", "), 1)
            << log;
        EXPECT_THAT(Values(HostMarkDn("nuvd-timestamp"), "cn"),
                    testing::Contains(bound + std::to_string(row.missing + 3)));
        EXPECT_EQ(searched.listings, row.listings * row.searches);
        EXPECT_LE(searched.lookUps, row.listings == 1 ? row.searches : 0);
        const ContainerSearches after = Searches(*lab, row.container, [&] {
            NextPass();
            NextPass();
        });
        EXPECT_EQ(after.listings + after.lookUps, 0);
        EXPECT_THAT(watch->Offered(row.action), testing::UnorderedElementsAreArray(offered));
        for (const std::string& id : offered)
            EXPECT_EQ(Value(HostMarkDn("nuvd-event-" + id), "x-nuv-timestamp"), "") << id;
        if (std::string(row.container) == "ou=tasks") {
            // Replication brings one more after its id was given up: taken
            // at the next look, once, without a restart; then no more looks
            // for it.
            RawRecord(row.container, "60", "tm-later");
            NextPass();
            PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
            NextPass();
            NextPass();
            offered.push_back("60");
            EXPECT_THAT(watch->Offered(row.action), testing::UnorderedElementsAreArray(offered));
            EXPECT_EQ(Status("60"), "1");
        }
        thread.reset();
    }
}

// The queues as a directory set back finds them again: the id counters,
// the records, and this host's stamp entry and marks, taken at one moment.
struct QueueState {
    std::vector<std::string> counters;
    std::set<std::string> kept;
    std::vector<std::string> names;
    std::string stamp;
    // The records, the stamp entry and the marks as an export without
    // operational attributes (entryUUID among them) holds them.
    std::string exported;
};

class DirectorySetBackTest : public TaskThreadTest {
protected:
    QueueState Take() const
    {
        QueueState state;
        for (const char* counter : kCounters)
            state.counters.push_back(Value(CounterDn(counter), "documentVersion"));
        for (const std::string& dn : Made())
            state.kept.insert(dn);
        state.names = Values(HostMarkDn("nuvd-timestamp"), "cn");
        state.stamp = Value(HostMarkDn("nuvd-timestamp"), "x-nuv-timestamp");
        for (const std::string& dn : Made())
            state.exported += lab->Search(dn, "(objectClass=*)", "base", {"*"});
        state.exported +=
            lab->Search(HostMarkDn("nuvd-timestamp"), "(objectClass=*)", "base", {"*"});
        return state;
    }
    // Everything made since goes, the counters and the stamp entry go back.
    void Restore(const QueueState& state) const
    {
        ASecondLater();
        std::vector<std::string> made;
        for (const std::string& dn : Made())
            if (state.kept.count(dn) == 0)
                made.push_back(dn);
        if (!made.empty())
            DeleteEntries(made);
        lab->ModifyAsRootDn(CountersBack(state) + "dn: " + HostMarkDn("nuvd-timestamp") +
                            "\nchangetype: modify\nreplace: x-nuv-timestamp\nx-nuv-timestamp: " +
                            state.stamp + "\n");
        StampNames(state.names);
    }
    // Only the counters go back, as a hand that sets them does.
    void RestoreCounters(const QueueState& state) const
    {
        ASecondLater();
        lab->ModifyAsRootDn(CountersBack(state));
    }
    // Everything goes and what the export holds comes back as new entries,
    // with the counters.
    void RestoreFromExport(const QueueState& state) const
    {
        ASecondLater();
        std::vector<std::string> made = Made();
        made.push_back(HostMarkDn("nuvd-timestamp"));
        DeleteEntries(made);
        lab->ModifyAsRootDn(state.exported + CountersBack(state));
    }

private:
    static constexpr const char* kCounters[] = {"NextEID", "NextTID"};
    static std::string CounterDn(const char* counter)
    {
        return std::string("documentIdentifier=NUV/DOMAIN/") + counter + ",ou=documents," + kConfig;
    }
    // The records and this host's marks.
    std::vector<std::string> Made() const
    {
        std::vector<std::string> dns = ChildDns(std::string("cn=") + DirectoryLab::kServer +
                                                    ",ou=hosts," + DirectoryLab::kBaseDn,
                                                "(cn=nuvd-event-*)");
        for (const char* container : {"ou=event-tasks", "ou=tasks"})
            for (const std::string& dn :
                 ChildDns(std::string(container) + "," + kConfig, "(x-nuv-id=*)"))
                dns.push_back(dn);
        return dns;
    }
    static std::string CountersBack(const QueueState& state)
    {
        std::string ldif;
        for (size_t i = 0; i < std::size(kCounters); ++i)
            ldif += "dn: " + CounterDn(kCounters[i]) +
                    "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " +
                    state.counters[i] + "\n\n";
        return ldif;
    }
};

// Events and tasks 1-3 run; the directory is taken back to the moment
// after the first of each ran (a restore of last night's export, a
// controller's snapshot), and three of each are queued anew through the
// product, which hands out the ids 2, 3 and 4 again: each of them runs once
// here and none of those that ran before runs again, whether they are queued
// once this host has told the set back (its counters stayed below what it
// dealt with longer than a controller behind would), or at once, when it
// tells it by its bounds in the directory, below those it wrote there, and
// whether this host's daemon restarts before it tells it (the start goes
// on with the doubt, and tells it as the process before would have), or
// was stopped while the directory went back, and when the restore puts back an export
// without the records' entryUUIDs (a record put back is the same one). A
// counter set back by hand while the daemon is stopped is told at its
// start. A Warning names what it found; a start that finds the directory as
// it was set back has nothing to tell.
TEST_F(DirectorySetBackTest, WhatIsQueuedAfterTheDirectoryWasSetBackRunsOnce)
{
    enum class Back {
        Told,
        QueuedAtOnce,
        FromAnExport,
        Restarted,
        WhileStopped,
        CountersWhileStopped
    };
    struct Row {
        const char* what;
        Back back;
        std::vector<std::string> warned;
    };
    const auto byCounter = [](const std::string& kind) {
        return "The " + kind + " counter stands at 2, below what this host has dealt with (up to " +
               kind + " 3): the directory was restored or its counter set back.";
    };
    const auto byEntry = [](const char* kinds) {
        return std::string("The directory says this host has dealt with the ") + kinds +
               " up to 1, below the 3 it wrote there: the directory was restored.";
    };
    const Row rows[] = {
        {"queued once the set back is told", Back::Told, {byCounter("event"), byCounter("task")}},
        {"queued at once", Back::QueuedAtOnce, {byEntry("events"), byEntry("tasks")}},
        {"restored from an export without entryUUIDs", Back::FromAnExport,
         {byEntry("events"), byEntry("tasks")}},
        {"a restart before it is told", Back::Restarted, {byEntry("events"), byEntry("tasks")}},
        {"set back while stopped", Back::WhileStopped, {}},
        {"the counters set back while stopped", Back::CountersWhileStopped,
         {byCounter("event"), byCounter("task")}},
    };
    // The product queues as this host's daemon here, a controller's: the
    // test's core is the thread's.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetQueues();
        StartDaemonCore();
        std::mutex mutex;
        std::vector<std::string> ran;
        const auto note = [&](const char* kind, nuv_task_extra& extra) {
            extra.valid = true;
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(kind + extra.id + ":" + extra.data);
        };
        watch->onEvent = [&](nuv_task_extra& extra) { note("e", extra); };
        watch->onTask = [&](nuv_task_extra& extra) { note("t", extra); };
        const auto queue = [&](const std::string& data) {
            NUV::CNUVDomain domain(Bundle(NUV::NUVAuthKeytab, kDirectFlags));
            ASSERT_TRUE(domain.Get("", 0, false));
            domain.RaiseEvent("tm-queued", data);
            domain.CreateTask("tm-queued", data);
        };
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        // Past the first pass's rotation, which uses the core.
        NextPass();
        queue("before-1");
        NextPass();
        const QueueState afterFirst = Take();
        queue("before-2");
        queue("before-3");
        NextPass();
        const std::vector<std::string> before = {"e1:before-1", "t1:before-1", "e2:before-2",
                                                 "e3:before-3", "t2:before-2", "t3:before-3"};
        ASSERT_EQ(ran, before);
        const auto again = [&] {
            queue("after-2");
            queue("after-3");
            queue("after-4");
        };
        const std::string log = LabLogOf([&] {
            switch (row.back) {
            case Back::Told:
                Restore(afterFirst);
                NextPass();
                NextPass();
                PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
                NextPass();
                again();
                NextPass();
                break;
            case Back::QueuedAtOnce:
            case Back::FromAnExport:
                if (row.back == Back::FromAnExport)
                    RestoreFromExport(afterFirst);
                else
                    Restore(afterFirst);
                again();
                NextPass();
                PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
                NextPass();
                break;
            case Back::Restarted:
                Restore(afterFirst);
                again();
                NextPass();
                RestartThread();
                PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
                NextPass();
                break;
            case Back::WhileStopped:
            case Back::CountersWhileStopped:
                thread.reset();
                if (row.back == Back::WhileStopped) {
                    Restore(afterFirst);
                } else {
                    RestoreCounters(afterFirst);
                    DeleteEntries({RecordDn("ou=event-tasks", "2"),
                                   RecordDn("ou=event-tasks", "3"), RecordDn("ou=tasks", "2"),
                                   RecordDn("ou=tasks", "3")});
                }
                StartThread();
                ASSERT_TRUE(watch->AwaitPasses(watch->Count("TaskProcessing") + 1));
                NextPass();
                again();
                break;
            }
            NextPass();
            NextPass();
        });
        std::vector<std::string> events;
        std::vector<std::string> tasks;
        for (const std::string& item : ran)
            (item[0] == 'e' ? events : tasks).push_back(item);
        EXPECT_THAT(events, testing::UnorderedElementsAre("e1:before-1", "e2:before-2",
                                                          "e3:before-3", "e2:after-2",
                                                          "e3:after-3", "e4:after-4"))
            << log;
        EXPECT_THAT(tasks, testing::UnorderedElementsAre("t1:before-1", "t2:before-2",
                                                         "t3:before-3", "t2:after-2",
                                                         "t3:after-3", "t4:after-4"))
            << log;
        for (const std::string& warning : row.warned)
            EXPECT_EQ(Occurrences(log, warning), 1) << warning << "\n" << log;
        if (row.warned.empty()) {
            EXPECT_THAT(log, Not(HasSubstr("the directory was restored"))) << log;
        }
        thread.reset();
    }
}

// Events 3 and 4 ran with their marks while id 2, handed out without its
// record, held the bound at 1; the directory is taken back to the moment
// before them and three events are queued at once, the ids 2, 3 and 4
// handed out again: the counter never stands below what this host dealt
// with, and its bound in the directory is the one it wrote, but its marks
// are gone. Each new event runs once, the old ones not again, with a
// Warning.
TEST_F(DirectorySetBackTest, WhatIsQueuedAtOnceAfterASetBackThatTookOnlyMarksRunsOnce)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    RawRecord("ou=event-tasks", "1", "tm-before");
    NextPass();
    const QueueState afterFirst = Take();
    CounterPast("ou=event-tasks", "2");
    RawRecord("ou=event-tasks", "3", "tm-before");
    RawRecord("ou=event-tasks", "4", "tm-before");
    NextPass();
    ASSERT_THAT(watch->Offered("EventPending"), testing::ElementsAre("1", "3", "4"));
    ASSERT_NE(Value(HostMarkDn("nuvd-event-4"), "x-nuv-timestamp"), "");
    const std::string log = LabLogOf([&] {
        Restore(afterFirst);
        for (const char* id : {"2", "3", "4"})
            RawRecord("ou=event-tasks", id, "tm-after");
        NextPass();
        NextPass();
        PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
        NextPass();
        NextPass();
    });
    EXPECT_THAT(watch->Offered("EventPending"),
                testing::ElementsAre("1", "3", "4", "2", "3", "4"))
        << log;
    EXPECT_EQ(Occurrences(log, "The directory holds no mark of event 4, which this host ran "
                               "above its bound 1: the directory was restored."),
              1)
        << log;
}

// The product queues events and tasks as this host's daemon, whose thread
// runs on the test's core; each item offered is recorded as "e" or "t", its
// id, ":" and its data, and done.
class CounterBackTest : public TaskThreadTest {
protected:
    // The daemon's core anew, and a record of what it offers from now on.
    void StartRecording()
    {
        StartDaemonCore();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ran.clear();
        }
        watch->onEvent = [this](nuv_task_extra& extra) { Note("e", extra); };
        watch->onTask = [this](nuv_task_extra& extra) { Note("t", extra); };
    }
    std::string QueueEvent(const std::string& data)
    {
        NUV::CNUVDomain domain(Bundle(NUV::NUVAuthKeytab, kDirectFlags));
        EXPECT_TRUE(domain.Get("", 0, false));
        return domain.RaiseEvent("tm-queued", data);
    }
    std::string QueueTask(const std::string& data)
    {
        NUV::CNUVDomain domain(Bundle(NUV::NUVAuthKeytab, kDirectFlags));
        EXPECT_TRUE(domain.Get("", 0, false));
        return domain.CreateTask("tm-queued", data);
    }
    static std::string CounterDn(const char* counter)
    {
        return std::string("documentIdentifier=NUV/DOMAIN/") + counter + ",ou=documents," +
               kConfig;
    }
    // The counter set by hand to hand out `next` next.
    void CounterAt(const char* counter, unsigned long next) const
    {
        ASecondLater();
        lab->Modify("dn: " + CounterDn(counter) +
                    "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " +
                    std::to_string(next) + "\n");
    }
    void DeleteRecords(const char* container, unsigned long first, unsigned long last) const
    {
        std::vector<std::string> dns;
        for (unsigned long id = first; id <= last; ++id)
            dns.push_back(RecordDn(container, std::to_string(id)));
        DeleteEntries(dns);
    }
    // A start, and the events "before-1" .. "before-<count>" queued and
    // run: their items, as offered.
    std::vector<std::string> StartWithEventsRun(int count)
    {
        StartRecording();
        StartThread();
        EXPECT_TRUE(watch->AwaitPasses(1));
        // Past the first pass's rotation, which uses the core.
        NextPass();
        std::vector<std::string> events;
        for (int n = 1; n <= count; ++n) {
            const std::string data = "before-" + std::to_string(n);
            events.push_back("e" + QueueEvent(data) + ":" + data);
        }
        NextPass();
        return events;
    }
    // After `change`, an event and a task "after" queued (their items added
    // to `events` and `tasks`), six minutes and a restart: what was logged.
    std::string QueuedAfter(const std::function<void()>& change, std::vector<std::string>& events,
                            std::vector<std::string>& tasks)
    {
        return LabLogOf([&] {
            change();
            NextPass();
            events.push_back("e" + QueueEvent("after") + ":after");
            tasks.push_back("t" + QueueTask("after") + ":after");
            NextPass();
            PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
            NextPass();
            NextPass();
            RestartThread();
            NextPass();
        });
    }
    // The items of `kind` ("e", "t") offered so far.
    std::vector<std::string> Ran(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> items;
        for (const std::string& item : ran)
            if (item.compare(0, kind.size(), kind) == 0)
                items.push_back(item);
        return items;
    }

private:
    void Note(const char* kind, nuv_task_extra& extra)
    {
        extra.valid = true;
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(kind + extra.id + ":" + extra.data);
    }

    std::mutex mutex;
    std::vector<std::string> ran;
};

// A counter that goes back while this host's daemon runs hands its ids out
// again, however it went back: a mistyped counter corrected by hand, a
// counter set back by hand, a restore that left this host's stamp entry as
// it was, the queue state made anew without that entry. Each event and task
// queued through the product after it runs here once, within the six
// minutes in which a controller behind would have caught up and a pass,
// tasks without a restart, whether it is queued before this host's next
// pass or after it, and even when the queueings pass what this host had
// dealt with before it tells the set back (skipping the records still
// there) or bring the counter back to where this host last saw it, when
// the counter goes back twice, or forward again, within the six minutes,
// and when the queue holds more records than one search returns, or when
// the daemon restarts within the six minutes (the doubt goes on where it
// was); none that ran before runs again, over a restart too, nor when the
// counter went back
// below records that are still there (their ids are handed out to no new
// record, and it has nothing to tell). One Warning for each queue says what
// was seen.
TEST_F(CounterBackTest, WhatIsQueuedAfterACounterWentBackRunsOnce)
{
    struct Row {
        const char* what;
        // Queues what runs before and sets the counter back; then what
        // follows is queued through the product.
        std::function<void()> back;
        std::vector<std::string> warned;
        // Queued once the set back is told, if anything.
        std::function<void()> after = nullptr;
    };
    const auto queued = [](const char* kind, unsigned long first, unsigned long last,
                           const std::string& data) {
        std::vector<std::string> items;
        for (unsigned long id = first; id <= last; ++id)
            items.push_back(kind + std::to_string(id) + ":" + data + "-" + std::to_string(id));
        return items;
    };
    const auto before = [&](unsigned long events, unsigned long tasks) {
        for (unsigned long id = 1; id <= events; ++id)
            EXPECT_EQ(QueueEvent("before-" + std::to_string(id)), std::to_string(id));
        for (unsigned long id = 1; id <= tasks; ++id)
            EXPECT_EQ(QueueTask("before-" + std::to_string(id)), std::to_string(id));
        NextPass();
        ASSERT_EQ(Ran("e"), queued("e", 1, events, "before"));
        ASSERT_EQ(Ran("t"), queued("t", 1, tasks, "before"));
    };
    // Events 1-5 and one at the mistyped 1000005 run, the ids between,
    // which no record takes, are given up, and the counter is corrected.
    const auto mistyped = [&] {
        before(5, 0);
        CounterAt("NextEID", 1000005);
        EXPECT_EQ(QueueEvent("typo-1000005"), "1000005");
        NextPass();
        PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
        NextPass();
        CounterAt("NextEID", 6);
    };
    std::vector<std::string> events;
    std::vector<std::string> tasks;
    const Row rows[] = {
        {"a mistyped event counter corrected by hand, two events queued at once",
         [&] {
             mistyped();
             for (const char* id : {"6", "7"})
                 EXPECT_EQ(QueueEvent(std::string("after-") + id), id);
             events = queued("e", 1, 5, "before");
             events.push_back("e1000005:typo-1000005");
             for (const std::string& item : queued("e", 6, 7, "after"))
                 events.push_back(item);
         },
         {"The event counter stands at 8, below what this host has dealt with (up to event "
          "1000005): the directory was restored or its counter set back."}},
        {"the task counter set back by hand, a task queued once the host saw it",
         [&] {
             before(0, 3);
             // The finished tasks, which the rotation takes.
             DeleteRecords("ou=tasks", 2, 3);
             CounterAt("NextTID", 2);
             NextPass();
             EXPECT_EQ(QueueTask("after-2"), "2");
             tasks = queued("t", 1, 3, "before");
             tasks.push_back("t2:after-2");
         },
         {"The task counter stands at 3, below what this host has dealt with (up to task 3): "
          "the directory was restored or its counter set back."}},
        {"a burst of events past the old bound after a restore that left the stamp entry",
         [&] {
             before(10, 0);
             DeleteRecords("ou=event-tasks", 2, 10);
             CounterAt("NextEID", 2);
             NextPass();
             for (unsigned long id = 2; id <= 13; ++id)
                 EXPECT_EQ(QueueEvent("burst-" + std::to_string(id)), std::to_string(id));
             events = queued("e", 1, 10, "before");
             for (const std::string& item : queued("e", 2, 13, "burst"))
                 events.push_back(item);
         },
         {"The event 2 in the directory is not the one this host ran with that id: the "
          "directory was restored or its counter set back."}},
        {"the queue state made anew without this host's stamp entry",
         [&] {
             before(3, 3);
             DeleteRecords("ou=event-tasks", 2, 3);
             DeleteRecords("ou=tasks", 2, 3);
             DeleteEntries({HostMarkDn("nuvd-timestamp")});
             CounterAt("NextEID", 2);
             CounterAt("NextTID", 2);
             for (unsigned long id = 2; id <= 4; ++id) {
                 EXPECT_EQ(QueueEvent("anew-" + std::to_string(id)), std::to_string(id));
                 EXPECT_EQ(QueueTask("anew-" + std::to_string(id)), std::to_string(id));
             }
             events = queued("e", 1, 3, "before");
             tasks = queued("t", 1, 3, "before");
             for (const std::string& item : queued("e", 2, 4, "anew"))
                 events.push_back(item);
             for (const std::string& item : queued("t", 2, 4, "anew"))
                 tasks.push_back(item);
         },
         {"The event 2 in the directory is not the one this host ran with that id: the "
          "directory was restored or its counter set back.",
          "The task 2 in the directory is not the one this host took with that id: the "
          "directory was restored or its counter set back."}},
        {"the event counter set back and brought by the queueings to where this host last saw it",
         [&] {
             before(10, 0);
             // Their records rotated away.
             DeleteRecords("ou=event-tasks", 2, 10);
             CounterAt("NextEID", 2);
             for (unsigned long id = 2; id <= 10; ++id)
                 EXPECT_EQ(QueueEvent("again-" + std::to_string(id)), std::to_string(id));
             events = queued("e", 1, 10, "before");
             for (const std::string& item : queued("e", 2, 10, "again"))
                 events.push_back(item);
         },
         {"The event 2 in the directory is not the one this host ran with that id: the "
          "directory was restored or its counter set back."}},
        {"the task counter set back and brought by the queueings to where this host last saw it",
         [&] {
             before(0, 3);
             DeleteRecords("ou=tasks", 2, 3);
             CounterAt("NextTID", 2);
             for (unsigned long id = 2; id <= 3; ++id)
                 EXPECT_EQ(QueueTask("again-" + std::to_string(id)), std::to_string(id));
             tasks = queued("t", 1, 3, "before");
             for (const std::string& item : queued("t", 2, 3, "again"))
                 tasks.push_back(item);
         },
         {"The task 2 in the directory is not the one this host took with that id: the "
          "directory was restored or its counter set back."}},
        {"a burst that passes the records still there, after the rotation took those below",
         [&] {
             before(10, 0);
             DeleteRecords("ou=event-tasks", 2, 9);
             NextPass();
             // The ids whose records went are handed out again, 10 is
             // skipped: the counter ends above what this host dealt with.
             CounterAt("NextEID", 2);
             events = queued("e", 1, 10, "before");
             for (int n = 0; n < 10; ++n) {
                 const std::string id = QueueEvent("burst-" + std::to_string(n));
                 events.push_back("e" + id + ":burst-" + std::to_string(n));
             }
         },
         {"The event 2 in the directory is not the one this host ran with that id: the "
          "directory was restored or its counter set back."}},
        {"the event counter set back twice within the six minutes",
         [&] {
             before(10, 0);
             DeleteRecords("ou=event-tasks", 2, 10);
             CounterAt("NextEID", 2);
             NextPass();
             for (unsigned long id = 2; id <= 3; ++id)
                 EXPECT_EQ(QueueEvent("first-" + std::to_string(id)), std::to_string(id));
             NextPass();
             DeleteRecords("ou=event-tasks", 2, 3);
             CounterAt("NextEID", 2);
             EXPECT_EQ(QueueEvent("second-2"), "2");
             events = queued("e", 1, 10, "before");
             events.push_back("e2:second-2");
         },
         {"The event counter stands at 3, below what this host has dealt with (up to event "
          "10): the directory was restored or its counter set back."}},
        {"the event counter set back, an event queued, and the counter set forward again",
         [&] {
             before(10, 0);
             DeleteRecords("ou=event-tasks", 2, 10);
             CounterAt("NextEID", 2);
             NextPass();
             EXPECT_EQ(QueueEvent("typo-2"), "2");
             CounterAt("NextEID", 11);
             for (unsigned long id = 11; id <= 12; ++id)
                 EXPECT_EQ(QueueEvent("after-" + std::to_string(id)), std::to_string(id));
             events = queued("e", 1, 10, "before");
             events.push_back("e2:typo-2");
             for (const std::string& item : queued("e", 11, 12, "after"))
                 events.push_back(item);
         },
         {"The event 2 in the directory is not the one this host ran with that id: the "
          "directory was restored or its counter set back."}},
        {"more records than one search returns while in doubt",
         [&] {
             BulkRecords("ou=event-tasks", 1, 600, "tm-bulk");
             NextPass();
             for (int id = 1; id <= 600; ++id)
                 events.push_back("e" + std::to_string(id) + ":");
             DeleteRecords("ou=event-tasks", 2, 600);
             CounterAt("NextEID", 2);
             NextPass();
             for (unsigned long id = 2; id <= 4; ++id)
                 EXPECT_EQ(QueueEvent("after-" + std::to_string(id)), std::to_string(id));
             for (const std::string& item : queued("e", 2, 4, "after"))
                 events.push_back(item);
         },
         {"The event counter stands at 5, below what this host has dealt with (up to event "
          "600): the directory was restored or its counter set back."}},
        {"both counters set back by hand, an event and a task queued, then a restart",
         [&] {
             before(10, 3);
             DeleteRecords("ou=event-tasks", 2, 10);
             DeleteRecords("ou=tasks", 2, 3);
             CounterAt("NextEID", 2);
             CounterAt("NextTID", 2);
             NextPass();
             // Within the six minutes: the next start resumes the doubt.
             EXPECT_EQ(QueueEvent("after-2"), "2");
             EXPECT_EQ(QueueTask("after-2"), "2");
             NextPass();
             RestartThread();
             events = queued("e", 1, 10, "before");
             events.push_back("e2:after-2");
             tasks = queued("t", 1, 3, "before");
             tasks.push_back("t2:after-2");
         },
         {"The event counter stands at 3, below what this host has dealt with (up to event 10): "
          "the directory was restored or its counter set back.",
          "The task counter stands at 3, below what this host has dealt with (up to task 3): "
          "the directory was restored or its counter set back."}},
        {"a mistyped event counter corrected by hand, an event queued, then a restart",
         [&] {
             mistyped();
             NextPass();
             EXPECT_EQ(QueueEvent("after-6"), "6");
             NextPass();
             RestartThread();
             events = queued("e", 1, 5, "before");
             events.push_back("e1000005:typo-1000005");
             events.push_back("e6:after-6");
         },
         {"The event counter stands at 7, below what this host has dealt with (up to event "
          "1000005): the directory was restored or its counter set back."}},
        {"both counters set back by hand below records still there",
         [&] {
             before(5, 3);
             CounterAt("NextEID", 2);
             CounterAt("NextTID", 2);
             events = queued("e", 1, 5, "before");
             tasks = queued("t", 1, 3, "before");
             events.push_back("e6:after-6");
             tasks.push_back("t4:after-4");
         },
         // The counter hands out no id whose record is there: nothing to
         // tell.
         {},
         [&] {
             EXPECT_EQ(QueueEvent("after-6"), "6");
             EXPECT_EQ(QueueTask("after-4"), "4");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetQueues();
        events.clear();
        tasks.clear();
        StartRecording();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        // Past the first pass's rotation, which uses the core.
        NextPass();
        const std::string log = LabLogOf([&] {
            row.back();
            NextPass();
            NextPass();
            PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
            NextPass();
            NextPass();
            if (row.after) {
                row.after();
                NextPass();
                NextPass();
            }
            const std::vector<std::string> running = Ran("");
            EXPECT_THAT(Ran("e"), testing::UnorderedElementsAreArray(events));
            EXPECT_THAT(Ran("t"), testing::UnorderedElementsAreArray(tasks));
            // Nothing again after a restart.
            RestartThread();
            NextPass();
            EXPECT_EQ(Ran(""), running);
        });
        for (const std::string& warning : row.warned)
            EXPECT_EQ(Occurrences(log, warning), 1) << warning << "\n" << log;
        EXPECT_EQ(Occurrences(log, "its counter set back"), static_cast<int>(row.warned.size()))
            << log;
        thread.reset();
    }
}

// A busy queue of a thousand events while this host is in doubt (its
// counter set back below what it dealt with, records queued anew at once):
// the queue is listed when the doubt begins and once more when the counter
// has passed what this host dealt with, not at every queueing; each event
// queued meanwhile runs once, those above the old bound at once, the others
// once the set back is told.
TEST_F(CounterBackTest, ADoubtInABusyQueueListsItOnlyAFewTimes)
{
    constexpr int kQueue = 1000;
    constexpr int kBack = 10;
    StartRecording();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    std::vector<std::string> made = BulkRecords("ou=event-tasks", 1, kQueue, "tm-bulk");
    const AtScopeExit gone([&] {
        thread.reset();
        DeleteRecordsAndMarks("ou=event-tasks", made);
    });
    NextPass(300s);
    ASSERT_EQ(Ran("e").size(), static_cast<size_t>(kQueue));
    DeleteRecords("ou=event-tasks", kQueue - kBack + 1, kQueue);
    CounterAt("NextEID", kQueue - kBack + 1);
    std::vector<std::string> busy;
    const auto mark = lab->Mark();
    for (int n = 0; n < 2 * kBack; ++n) {
        const std::string id = QueueEvent("busy-" + std::to_string(n));
        made.push_back(id);
        busy.push_back("e" + id + ":busy-" + std::to_string(n));
        NextPass(120s);
    }
    // The whole queue, in pages (a queueing's rotation searches it for the
    // old records only).
    const std::vector<std::string> filters =
        SearchesIn(lab->SlapdStatsSince(mark), std::string("ou=event-tasks,") + kConfig).filters;
    EXPECT_LE(std::count(filters.begin(), filters.end(), "(objectClass=x-nuv-task-object)"),
              2 * (kQueue / 500 + 2));
    PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
    NextPass(120s);
    NextPass(120s);
    std::vector<std::string> ran = Ran("e");
    ran.erase(ran.begin(), ran.begin() + kQueue);
    EXPECT_THAT(ran, testing::UnorderedElementsAreArray(busy));
}

// Events and tasks 1-20 run; their records are deleted and put back from an
// export, as new directory entries (an LDIF of the queues added again): they
// are the same records, and none runs again, over six minutes and a restart
// too, while an event and a task queued after them run once. Nothing is
// taken for a set back.
TEST_F(CounterBackTest, RecordsPutBackAsNewEntriesRunNoMore)
{
    StartRecording();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    std::vector<std::string> events;
    std::vector<std::string> tasks;
    for (int n = 1; n <= 20; ++n) {
        const std::string data = "before-" + std::to_string(n);
        events.push_back("e" + QueueEvent(data) + ":" + data);
        tasks.push_back("t" + QueueTask(data) + ":" + data);
    }
    NextPass();
    ASSERT_EQ(Ran("e"), events);
    ASSERT_EQ(Ran("t"), tasks);
    const std::string log = QueuedAfter(
        [&] {
            for (const char* container : {"ou=event-tasks", "ou=tasks"}) {
                // Their user attributes, as an export without operational
                // ones holds them.
                const std::string exported =
                    lab->Search(std::string(container) + "," + kConfig,
                                "(objectClass=x-nuv-task-object)", "one", {"*"});
                DeleteRecords(container, 1, 20);
                lab->ModifyAsRootDn(exported);
            }
        },
        events, tasks);
    EXPECT_EQ(Ran("e"), events) << log;
    EXPECT_EQ(Ran("t"), tasks) << log;
    EXPECT_THAT(log, Not(HasSubstr("the directory was restored"))) << log;
}

// Events and tasks 1-3 ran here; an administrator corrects the newest
// event's data or type, or a task's data, and more is queued. The record
// is still the one queued then: it does not run here again, over six
// minutes and a restart, and nothing is taken for a set back, while what
// is queued after it runs once.
TEST_F(CounterBackTest, ARecordCorrectedByHandIsTheOneThatRan)
{
    const struct {
        const char* what;
        const char* container;
        const char* attr;
    } rows[] = {
        {"an event's data", "ou=event-tasks", "x-nuv-task-data"},
        {"an event's type", "ou=event-tasks", "x-nuv-task"},
        {"a task's data", "ou=tasks", "x-nuv-task-data"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ResetQueues();
        std::vector<std::string> events = StartWithEventsRun(3);
        std::vector<std::string> tasks;
        for (int n = 1; n <= 3; ++n) {
            const std::string data = "before-" + std::to_string(n);
            tasks.push_back("t" + QueueTask(data) + ":" + data);
        }
        NextPass();
        ASSERT_EQ(Ran("t"), tasks);
        const std::string log = QueuedAfter(
            [&] {
                lab->ModifyAsRootDn("dn: " + RecordDn(row.container, "3") +
                                    "\nchangetype: modify\nreplace: " + row.attr + "\n" +
                                    row.attr + ": corrected\n");
            },
            events, tasks);
        EXPECT_EQ(Ran("e"), events) << log;
        EXPECT_EQ(Ran("t"), tasks) << log;
        EXPECT_THAT(log, Not(HasSubstr("the directory was restored"))) << log;
        thread.reset();
    }
}

// Events 1-20 ran; this host's stamp entry is put back alone, at the bound
// 1 (the host entries restored from an older backup than the queues),
// while the records are there as they ran. None of them runs again, also
// when nuvd restarts before the six minutes are over: the start goes on
// with the doubt where it was, and tells the set back, once. The bound
// passes them at once: no mark is written for each, to go again.
TEST_F(CounterBackTest, AStampEntryPutBackAloneRunsNothingTwice)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "a restart within the six minutes" : "told as it runs");
        ResetQueues();
        const std::vector<std::string> events = StartWithEventsRun(20);
        std::vector<std::string> names = Values(HostMarkDn("nuvd-timestamp"), "cn");
        for (std::string& name : names)
            if (name.rfind("nuvd-events-through ", 0) == 0)
                name = "nuvd-events-through 1";
        const auto mark = lab->Mark();
        const std::string log = LabLogOf([&] {
            StampNames(names);
            NextPass();
            if (restart)
                RestartThread();
            NextPass();
            PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
            NextPass();
            NextPass();
        });
        // The stamp entry's writes and the doubt entry's, no mark for each
        // event to be deleted again.
        const std::string operations = lab->SlapdStatsSince(mark);
        EXPECT_LE(Occurrences(operations, " ADD ") + Occurrences(operations, " DEL "), 2)
            << operations;
        EXPECT_EQ(Ran("e"), events) << log;
        EXPECT_EQ(Occurrences(log, "The directory says this host has dealt with the events up to "
                                   "1, below the 20 it wrote there: the directory was restored."),
                  1)
            << log;
        thread.reset();
    }
}

// A counter at its highest value, 4294967295, hands that id out to no
// record, nor 0 after it: the queueing refuses with an Error that names the
// counter, and queues nothing; the record at the id before runs once.
TEST_F(CounterBackTest, ACounterAtItsTopRefusesToQueue)
{
    StartRecording();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    for (const char* counter : {"NextEID", "NextTID"}) {
        SCOPED_TRACE(counter);
        const bool event = std::string(counter) == "NextEID";
        const auto queue = [&](const std::string& data) {
            return event ? QueueEvent(data) : QueueTask(data);
        };
        CounterAt(counter, 4294967294UL);
        EXPECT_EQ(queue("last"), "4294967294");
        std::string refusal;
        try {
            queue("past-the-last");
        } catch (const NUV::ENUVError& e) {
            refusal = e.what();
        }
        EXPECT_THAT(refusal, HasSubstr(std::string("The counter 'NUV/DOMAIN/") + counter +
                                       "' has reached its highest value, 4294967295: it hands "
                                       "out no more ids, and nothing is queued."));
        EXPECT_EQ(Value(CounterDn(counter), "documentVersion"), "4294967295");
        const char* container = event ? "ou=event-tasks" : "ou=tasks";
        for (const char* id : {"0", "4294967295"})
            EXPECT_EQ(Value(RecordDn(container, id), "x-nuv-id"), "") << id;
    }
    NextPass();
    NextPass();
    EXPECT_THAT(Ran(""), testing::ElementsAre("e4294967294:last", "t4294967294:last"));
}

// Events 1-10 ran, the event counter was set back by hand to 2 and this
// host doubts. A doubt entry that the stamp entry's later write passed is
// over, and a start does not resume it: neither the one that a pass left
// when it stopped after storing its bounds and before emptying the entry,
// nor one left by this version before an earlier one, which keeps no doubt
// there, ran the queue (it took the counter for set back at its start and
// ran events 2 and 3 queued anew). Nothing runs twice, and nothing is taken
// for a set back again.
TEST_F(CounterBackTest, ADoubtThatTheStampEntryPassedIsNotResumed)
{
    enum class Left { AfterTheBounds, ByAnEarlierVersion };
    const struct {
        const char* what;
        Left left;
    } rows[] = {
        {"stopped after storing the bounds", Left::AfterTheBounds},
        {"an earlier version ran the queue since", Left::ByAnEarlierVersion},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ResetQueues();
        std::vector<std::string> events = StartWithEventsRun(10);
        DeleteRecords("ou=event-tasks", 2, 10);
        CounterAt("NextEID", 2);
        NextPass();
        const std::vector<std::string> doubt = Values(HostMarkDn("nuvd-doubt"), "cn");
        ASSERT_EQ(doubt.size(), 2u);
        if (row.left == Left::AfterTheBounds) {
            for (const char* data : {"after-2", "after-3"}) {
                events.push_back("e" + QueueEvent(data) + ":" + data);
                NextPass();
                PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
                NextPass();
            }
            thread.reset();
            std::string ldif =
                "dn: " + HostMarkDn("nuvd-doubt") + "\nchangetype: modify\nreplace: cn\n";
            for (const std::string& value : doubt)
                ldif += "cn: " + value + "\n";
            lab->ModifyAsRootDn(ldif);
        } else {
            thread.reset();
            for (const char* data : {"after-2", "after-3"})
                QueueEvent(data);
            // The stamp entry as that version writes it once they ran.
            std::vector<std::string> names;
            for (const std::string& name : Values(HostMarkDn("nuvd-timestamp"), "cn"))
                for (const char* kept :
                     {"nuvd-timestamp", "nuvd-marks-since ", "nuvd-tasks-through "})
                    if (name.rfind(kept, 0) == 0)
                        names.push_back(name);
            names.push_back("nuvd-events-through 3");
            StampNames(names);
        }
        ASSERT_THAT(Values(HostMarkDn("nuvd-doubt"), "cn"),
                    testing::UnorderedElementsAreArray(doubt));
        const std::string log = LabLogOf([&] {
            StartThread();
            ASSERT_TRUE(watch->AwaitPasses(watch->Count("TaskProcessing") + 1));
            NextPass();
            PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
            NextPass();
            NextPass();
        });
        EXPECT_EQ(Ran("e"), events) << log;
        EXPECT_THAT(log, Not(HasSubstr("the directory was restored"))) << log;
        EXPECT_THAT(Values(HostMarkDn("nuvd-doubt"), "cn"), testing::ElementsAre("nuvd-doubt"));
        thread.reset();
    }
}

// A doubt entry that cannot be read as a doubt (edited by hand, a wait
// past any a pass writes): the pass goes on as though there were none,
// runs nothing twice and names an unreadable value once, not at every
// start.
TEST_F(CounterBackTest, ADoubtEntryThatCannotBeReadLeavesThePassAsItWas)
{
    struct Row {
        const char* what;
        const char* value;
        bool named;
    };
    const Row rows[] = {
        {"a wait past any", "nuvd-events-doubt waited=9223372036854775807 lowest=- anew=- wrote=3 "
                            "top=3 present=1-3",
         false},
        {"no doubt's text", "nuvd-events-doubt waited=soon lowest=?", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ResetQueues();
        std::vector<std::string> events = StartWithEventsRun(3);
        thread.reset();
        const std::string log = LabLogOf([&] {
            lab->ModifyAsRootDn("dn: " + HostMarkDn("nuvd-doubt") +
                                "\nobjectClass: top\nobjectClass: x-nuv-timestamp-object\n"
                                "cn: nuvd-doubt\ncn: " +
                                row.value + "\n");
            StartThread();
            ASSERT_TRUE(watch->AwaitPasses(watch->Count("TaskProcessing") + 1));
            NextPass();
            PutSteadyClockAhead(NUV::CNDQueueProgress::kGiveUp + 10s);
            NextPass();
            RestartThread();
            NextPass();
        });
        EXPECT_EQ(Ran("e"), events) << log;
        EXPECT_EQ(Occurrences(log, row.value), row.named ? 1 : 0) << log;
        EXPECT_THAT(log, Not(HasSubstr("the directory was restored"))) << log;
        thread.reset();
    }
}

// Where the directory does not let the daemon delete below its host entry,
// the marks that the stamp has passed stay: a start says so once, naming
// the mark and the right; once the right is given they go.
TEST_F(TaskThreadTest, MarksTheDaemonMayNotDeleteAreNamedOncePerStart)
{
    const auto rights = [&](const char* access) {
        DaemonAccess(2, "cn=([^,]+),ou=hosts,", " attrs=children", access, true);
    };
    rights("=a"); // add, not delete
    AtScopeExit back([&] { rights("write"); });
    StartDaemonCore();
    // Marks of events of yesterday, as the daemon writes them; the counter
    // handed their ids out.
    const std::vector<std::string> old = {"7", "8", "9"};
    for (const std::string& id : old)
        WriteHostTimestamp("nuvd-event-" + id, RealNow() - 86400);
    CounterPast("ou=event-tasks", "9");
    const std::string kept =
        "Mark '" + HostMarkDn("nuvd-event-7") + "' can't be deleted: the daemon needs the right "
        "to delete entries below its host entry 'cn=" + DirectoryLab::kServer + ",ou=hosts," +
        DirectoryLab::kBaseDn + "'. The marks of the events run here stay.";
    std::string log = LabLogOf([&] {
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        NextPass();
        NextPass();
    });
    EXPECT_EQ(Occurrences(log, LoggedWarning(kept)), 1) << log;
    EXPECT_THAT(log, Not(HasSubstr("Insufficient access")));
    for (const std::string& id : old)
        EXPECT_NE(Value(HostMarkDn("nuvd-event-" + id), "x-nuv-timestamp"), "") << id;

    rights("write");
    log = LabLogOf([&] { RestartThread(); });
    EXPECT_THAT(log, Not(HasSubstr(kept)));
    for (const std::string& id : old)
        EXPECT_EQ(Value(HostMarkDn("nuvd-event-" + id), "x-nuv-timestamp"), "") << id;
}

TEST_F(TaskThreadTest, RotationOnControllersOnly)
{
    for (const std::string flags : {"[PCF]", "[]"}) {
        SCOPED_TRACE(flags);
        ResetQueues();
        // An event of eight days ago, and more finished tasks than the
        // history keeps (10).
        lab->ModifyAsRootDn("dn: " + RecordDn("ou=event-tasks", "1") +
                            "\nobjectClass: x-nuv-task-object\nx-nuv-id: 1\nx-nuv-task: old\n"
                            "x-nuv-status: 0\ncreateTimestamp: 20000101000000Z\n");
        for (int id = 1; id <= 12; ++id)
            RawRecord("ou=tasks", std::to_string(id), "finished", "1");
        SetServerFlags(flags);
        StartDaemonCore();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        thread.reset();
        const bool controller = flags != "[]";
        EXPECT_EQ(ChildDns("ou=event-tasks," + kConfig, "(x-nuv-id=1)").size(), controller ? 0u : 1u);
        EXPECT_EQ(ChildDns("ou=tasks," + kConfig, "(objectClass=x-nuv-task-object)").size(),
                  controller ? 10u : 12u);
    }
}

// ---------------------------------------------------------------------------
// Stopping

// The connections of the process `pid` to slapd's port (their local ends)
// with bytes in slapd's receive queue.
std::set<std::string> UnreadAtSlapd(pid_t pid)
{
    std::set<std::string> sockets;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : EntryNames(fds)) {
        char target[64] = {};
        if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:[", 0) == 0)
            sockets.insert(std::string(target).substr(8, std::strlen(target) - 9));
    }
    std::set<std::string> unread;
    enum { kEstablished = 1 };
    const std::string ldapPort = "0185"; // 389, as the kernel's tables write it
    const auto port = [](const std::string& address) {
        return address.substr(address.rfind(':') + 1);
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(ReadFile(table));
        std::string line;
        std::getline(lines, line); // the headings
        std::set<std::string> waiting;            // clients' ends whose bytes slapd has not read
        std::map<std::string, std::string> owned; // a client's end, its socket's inode
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout,
                inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (std::strtol(state.c_str(), nullptr, 16) != kEstablished)
                continue;
            const std::string received = queues.substr(queues.find(':') + 1);
            if (port(local) == ldapPort && std::strtoul(received.c_str(), nullptr, 16) != 0)
                waiting.insert(remote);
            else if (port(remote) == ldapPort)
                owned[local] = inode;
        }
        for (const std::string& client : waiting) {
            const auto found = owned.find(client);
            if (found != owned.end() && sockets.count(found->second) != 0)
                unread.insert(client);
        }
    }
    return unread;
}

// Whether a request of the process `pid` waits at slapd, which does not
// read it: another process's request (the RPC server's) would not hold up
// the process under test, nor does the unbind that ends a connection, which
// the connection's close follows at once.
bool RequestWaitsAtSlapd(pid_t pid)
{
    const std::set<std::string> first = UnreadAtSlapd(pid);
    if (first.empty())
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::set<std::string> later = UnreadAtSlapd(pid);
    return std::any_of(first.begin(), first.end(),
                       [&](const std::string& client) { return later.count(client) != 0; });
}

// Whether the task thread `thread` waits between its passes, in the poll
// over its three events (stop, process, reconfigure): not in the poll over
// one descriptor of the wake-up's pacing or of a server's answer.
bool WaitsBetweenPasses(pid_t thread)
{
    // "<number> <first argument> <second> ..." while in a system call.
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string fds;
    std::string count;
    if (!(syscall >> number >> fds >> count))
        return false;
    return (number == SYS_poll || number == SYS_ppoll) &&
           std::strtoul(count.c_str(), nullptr, 16) == 3;
}

// A pass told to stop begins no login and no bind, each of which may wait
// for its time-out on a server that does not answer. Here the bind that
// the pass waits in fails once the stop has been asked for (the directory
// server goes), and the pass ends there, where it used to log in anew with
// the KDC and bind once more.
TEST_F(TaskThreadTest, APassToldToStopLogsInAndBindsNoMore)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    // The first pass goes on after its end's trigger (the rotation, its
    // unbind): the directory server stopped meanwhile would hold that
    // pass's request, where the woken pass's bind is the one to hold.
    ASSERT_TRUE(
        WaitUntil([&] { return WaitsBetweenPasses(watch->PassThread()); }, kBusyMachineSeconds));
    const pid_t slapd = lab->Pid(DirectoryLab::Daemon::Slapd);
    const AtScopeExit restart([&] {
        lab->Stop(DirectoryLab::Daemon::Slapd);
        lab->Start(DirectoryLab::Daemon::Slapd);
    });
    const DirectoryLab::LogMark mark = lab->Mark();
    std::chrono::steady_clock::duration waited{};
    bool held = false;
    std::string passThread;
    const std::string logged = LabLogOf([&] {
        ASSERT_EQ(kill(slapd, SIGSTOP), 0);
        const auto asked = std::chrono::steady_clock::now();
        thread->DoProcessTasks();
        held = WaitUntil([] { return RequestWaitsAtSlapd(getpid()); }, kBusyMachineSeconds);
        waited = std::chrono::steady_clock::now() - asked;
        passThread = ReadFile("/proc/self/task/" + std::to_string(watch->PassThread()) +
                              "/syscall");
        thread->Terminate(false);
        kill(slapd, SIGKILL);
        EXPECT_TRUE(thread->StopWithin(Scaled(20s)));
    });
    // The request's own time-out (30 s) ends it as a refusal, and a pass
    // not yet told to stop rightly logs in anew: on a machine too busy to
    // stop it well before then, this run shows nothing either way. Nor
    // does one where no request of the woken pass was seen held at the
    // server within the bound (a busy machine's run once saw none in 60 s):
    // the skip says where the pass's thread was then.
    if (!held)
        GTEST_SKIP() << "no request of the woken pass was seen held at the directory server "
                        "within "
                     << std::chrono::duration_cast<std::chrono::seconds>(waited).count()
                     << " s; the pass's thread was in the system call " << passThread << logged;
    if (waited > 20s)
        GTEST_SKIP() << "the request was seen at the directory server only after "
                     << std::chrono::duration_cast<std::chrono::seconds>(waited).count()
                     << " s, too near its own time-out";
    EXPECT_THAT(logged, Not(HasSubstr("logging in anew")));
    EXPECT_THAT(lab->LogSince(DirectoryLab::Daemon::Kdc, mark), Not(HasSubstr("AS_REQ")));
    EXPECT_EQ(watch->Count("ConnectionLost"), 0);
    EXPECT_EQ(watch->Count("TaskProcessing"), 1);
}

TEST_F(TaskThreadTest, ReleaseDuringASlowHandlerEndsAfterIt)
{
    StartDaemonCore();
    Event("tm-slow");
    std::atomic<bool> inHandler{false};
    watch->onEvent = [&](nuv_task_extra&) {
        inHandler = true;
        std::this_thread::sleep_for(500ms);
    };
    StartThread();
    while (!inHandler)
        std::this_thread::sleep_for(10ms);
    const auto start = std::chrono::steady_clock::now();
    thread->Release();
    EXPECT_LT(std::chrono::steady_clock::now() - start, nuvtest::Scaled(5s));
    EXPECT_EQ(watch->Count("EventPending"), 1);
    const int passes = watch->Count("TaskProcessing");
    EXPECT_LE(passes, 1);
    thread.reset();
    EXPECT_EQ(watch->Count("TaskProcessing"), passes);
}

// ---------------------------------------------------------------------------
// Mends

TEST_F(TaskThreadTest, ABrokenConfigurationAfterSighupIsRetriedCalmly)
{
    StartDaemonCore({{"SERVER_POLLING_PERIOD", "2"}});
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    lab->WriteNuvConf({{"SERVER_POLLING_PERIOD", "0"}}); // the check refuses it
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const std::string log = LabLogOf([&] {
        NUV::sigHangupState = 1;
        thread->DoProcessTasks();
        std::this_thread::sleep_for(2500ms);
    });
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
    const int errors = Occurrences(log, "-- ERROR:");
    EXPECT_GE(errors, 1);
    EXPECT_LE(errors, 3) << log;
    EXPECT_LT(cpu, 1.0);

    const int passes = watch->Count("TaskProcessing");
    lab->WriteNuvConf({{"NUVD_USER", "nuvd"},
                       {"SERVER_KEYTAB", DirectoryLab::kDaemonKeytab},
                       {"SERVER_POLLING_PERIOD", "2"}});
    EXPECT_TRUE(watch->AwaitPasses(passes + 1, 10s));
}

TEST_F(TaskThreadTest, AReconfigurationAskedForDuringTheBackOffIsDone)
{
    StartDaemonCore({{"SERVER_POLLING_PERIOD", "2"}, {"AUTORECONFIGURE", "0"}});
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    lab->WriteNuvConf({{"SERVER_POLLING_PERIOD", "0"}, {"AUTORECONFIGURE", "0"}});
    const std::string log = LabLogOf([&] {
        NUV::sigHangupState = 1;
        thread->DoProcessTasks();
        // Into the first back-off, which lasts a second.
        std::this_thread::sleep_for(300ms);
        NUV::DoReconf();
        // Lost, it would never be done: the passes keep failing.
        EXPECT_TRUE(WaitUntil([] {
            return StderrSoFar().find("Autoreconfiguration disabled.") != std::string::npos;
        }));
    });
    EXPECT_THAT(log, HasSubstr("Autoreconfiguration disabled.")) << log;
}

// Anybody may send "bc-reconfigure", as often as they like. Its first
// reconfiguration is done at once, and a pass follows it; those asked for
// within its interval wait for the interval's end, and none of them starts
// a pass of its own meanwhile (each would bind and list the queues).
TEST_F(TaskThreadTest, AFloodOfBcReconfigureStartsNoPasses)
{
    StartDaemonCore({{"AUTORECONFIGURE", "0"}});
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    const std::string first = LabLogOf([&] {
        NUV::DoReconf();
        EXPECT_TRUE(watch->AwaitPasses(2));
    });
    EXPECT_EQ(Occurrences(first, "Autoreconfiguration disabled."), 1) << first;
    const int passes = watch->Count("TaskProcessing");
    const std::string flood = LabLogOf([&] {
        for (int datagram = 0; datagram < 100; ++datagram) {
            NUV::DoReconf();
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(Scaled(1s));
    });
    EXPECT_EQ(watch->Count("TaskProcessing"), passes);
    EXPECT_THAT(flood, Not(HasSubstr("Autoreconfiguration disabled."))) << flood;
    NextPass();
}

TEST_F(TaskThreadTest, AnEventRaisedWhileAHandlerRunsRunsNextPass)
{
    StartDaemonCore();
    const std::string first = Event("tm-slow");
    const std::string second = "50";
    watch->onEvent = [&](nuv_task_extra& extra) {
        if (extra.id != first)
            return;
        // Another host raises an event while this handler runs past a
        // second boundary.
        RawRecord("ou=event-tasks", second, "tm-later");
        std::this_thread::sleep_for(1100ms);
    };
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    NextPass();
    EXPECT_THAT(watch->Offered("EventPending"), testing::ElementsAre(first, second));
}

class LdapServerCacheTest : public TaskThreadTest {
protected:
    void SetUp() override
    {
        TaskThreadTest::SetUp();
        path = NUV::LdapServerCachePath(getpwnam("openldap")->pw_uid);
        unlink(path.c_str());
    }
    void TearDown() override
    {
        unlink(path.c_str());
        TaskThreadTest::TearDown();
    }
    void OnePass()
    {
        StartDaemonCore();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        thread.reset();
    }
    std::string path;
};

TEST_F(LdapServerCacheTest, AGoodKinitReplacesWhatIsThere)
{
    lab->KadminLocal(std::string("ktadd -k ") + DirectoryLab::kDaemonKeytab + " " +
                     DirectoryLab::kReplicationService);
    AtScopeExit keytab([&] {
        lab->KadminLocal(std::string("ktremove -k ") + DirectoryLab::kDaemonKeytab + " " +
                         DirectoryLab::kReplicationService + " all");
    });
    // A link planted at the path is replaced, its target untouched; a
    // directory that a local user made there first (/tmp is open to all) is
    // swapped out of the way, and goes when it is empty.
    TempDir dir;
    const std::string target = dir.path() + "/target";
    const struct {
        const char* what;
        std::function<void()> plant;
        // Work directories left beside the cache, holding what was there.
        size_t left;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }, 0},
        {"another user's empty directory",
         [&] {
             ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
             ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
         },
         0},
        {"another user's directory holding a file",
         [&] {
             ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
             WriteFile(path + "/x", "x");
             ASSERT_EQ(chown((path + "/x").c_str(), 4242, 4242), 0);
             ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
         },
         1},
    };
    const auto beside = [&] {
        return RunProgram({"/bin/sh", "-c", "ls -d " + path + ".* 2>/dev/null"}).out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(target, "mine");
        c.plant();
        const std::string log = LabLogOf([&] { OnePass(); });
        EXPECT_THAT(log, Not(HasSubstr("Failed to initialize Kerberos credential cache")));
        struct stat st{};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, kNuvdUid);
        EXPECT_EQ(st.st_gid, getgrnam("openldap")->gr_gid);
        EXPECT_EQ(ReadFile(target), "mine");
        EXPECT_THAT(RunProgram({"/usr/bin/klist", "-c", path}).out,
                    HasSubstr(DirectoryLab::kReplicationService));
        // Nothing else is left beside it.
        const std::string left = beside();
        EXPECT_EQ(static_cast<size_t>(std::count(left.begin(), left.end(), '\n')), c.left)
            << left;
        RunProgram({"/bin/sh", "-c", "rm -rf " + path + " " + path + ".*"});
    }
}

// The LDAP server reads its cache at the path in /tmp, which is open to
// every local user: after a failed kinit only a cache of the daemon's stays
// there (and gets its mode and owner); anything else, such as a cache a
// user put there for the server to take as its own, goes, and what a link
// there leads to is left as it is.
TEST_F(LdapServerCacheTest, AfterAFailedKinitOnlyACacheOfOursStays)
{
    TempDir dir;
    const std::string target = dir.path() + "/target";
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool kept;
    };
    const Case cases[] = {
        {"a link", [&] { symlink(target.c_str(), path.c_str()); }, false},
        {"another user's cache",
         [&] { WriteFile(path, "x"); chmod(path.c_str(), 0600); chown(path.c_str(), 4242, 4242); },
         false},
        {"another user's empty directory",
         [&] { mkdir(path.c_str(), 0700); chown(path.c_str(), 4242, 4242); }, false},
        {"a second link to a file",
         [&] { WriteFile(target, "x"); chmod(target.c_str(), 0600); link(target.c_str(), path.c_str()); },
         false},
        {"root's cache", [&] { WriteFile(path, "x"); chmod(path.c_str(), 0600); }, true},
    };
    const auto beside = [&] {
        return RunProgram({"/bin/sh", "-c", "ls -d " + path + ".* 2>/dev/null"}).out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        rmdir(path.c_str());
        WriteFile(target, "x");
        chmod(target.c_str(), 0600);
        c.plant();
        const std::string log = LabLogOf([&] { OnePass(); });
        EXPECT_THAT(log, HasSubstr(LoggedWarning(
                             "Failed to initialize Kerberos credential cache for openldap: 1.")));
        struct stat after{};
        if (c.kept) {
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, 0640u);
            EXPECT_EQ(after.st_uid, kNuvdUid);
        } else {
            EXPECT_NE(lstat(path.c_str(), &after), 0) << "left at the server's path";
            EXPECT_THAT(log, HasSubstr("'" + path + "' is not the LDAP server's cache that the "
                                       "daemon made: it is removed."));
        }
        EXPECT_EQ(beside(), "");
        struct stat targetStat{};
        ASSERT_EQ(stat(target.c_str(), &targetStat), 0);
        EXPECT_EQ(targetStat.st_mode & 07777, 0600u);
        EXPECT_EQ(targetStat.st_uid, 0u);
        EXPECT_EQ(ReadFile(target), "x");
    }
    rmdir(path.c_str());
}

// ---------------------------------------------------------------------------
// The daemon

// What a daemon's log file got since the mark was made.
class LogTail {
public:
    explicit LogTail(std::string path) : m_path(std::move(path)), m_start(ReadFile(m_path).size()) {}
    std::string text() const
    {
        const std::string whole = ReadFile(m_path);
        return whole.size() > m_start ? whole.substr(m_start) : std::string();
    }

private:
    std::string m_path;
    size_t m_start;
};

// The environment of a daemon that keeps the libraries of the lab's modules
// mapped to its end, as this program does by linking them: what they keep
// for themselves is not taken for a leak when it exits.
std::vector<std::string> KeepingLibraries()
{
    const char* options = getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + NUV_LAB_MODULE_PRELOAD,
            std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
                "verify_asan_link_order=0"};
}

const std::string kDaemonLog = "/var/log/nuv/nuvd.log";
const std::string kDaemonRpcLog = "/var/log/nuv/nuvd-rpc.log";
const std::string kDaemonPidFile = "/var/run/nuv/nuvd.pid";

// A daemon-mode start of nuvd on this host, once its starter has ended.
struct LabDaemon {
    std::unique_ptr<DaemonRun> run;
    DaemonRun::Processes set;
};

LabDaemon StartLabDaemon(const std::vector<std::string>& env = {})
{
    std::vector<std::string> environment = KeepingLibraries();
    environment.insert(environment.end(), env.begin(), env.end());
    LabDaemon daemon{DaemonRun::Here({"daemon", "--log-level=4"}, environment), {}};
    EXPECT_EQ(daemon.run->WaitEnd(daemon.run->starter()), 0) << ReadFile(kDaemonLog);
    daemon.set = daemon.run->Forked(kDaemonPidFile);
    return daemon;
}

// Whether the start has both its processes, its first pass has stored its
// stamp and its RPC server listens, each awaited.
bool Serving(const LabDaemon& daemon, const DirectoryLab& lab)
{
    const auto stored = [&] {
        return !lab.Search(HostMarkDn("nuvd-timestamp"), "(x-nuv-timestamp=*)", "base").empty();
    };
    const auto listens = [] {
        return ReadFile(kDaemonRpcLog).find("Local server listen on") != std::string::npos;
    };
    return daemon.set.server > 0 && daemon.set.tasks > 0 && WaitUntil(stored, 20) &&
           WaitUntil(listens, 20);
}

// SIGTERM to the task process, then to the server: each ends with 0.
void StopLabDaemon(const LabDaemon& daemon)
{
    kill(daemon.set.tasks, SIGTERM);
    EXPECT_EQ(daemon.run->WaitEnd(daemon.set.tasks, 10), 0) << ReadFile(kDaemonLog);
    kill(daemon.set.server, SIGTERM);
    EXPECT_EQ(daemon.run->WaitEnd(daemon.set.server, 10), 0);
    // The server's child that starts the sessions ends after the server,
    // and the processes it forked ahead after that child.
    EXPECT_TRUE(WaitUntil([&] { return daemon.run->Living().empty(); }, 10))
        << testing::PrintToString(daemon.run->Living());
}

// nuvd as a daemon on this host, its polling period far off: the RPC server
// process takes a "bc-do-tasks" datagram and wakes the task process's thread
// through the task event; SIGTERM ends each process, the thread released.
// After a restart the event raised meanwhile runs once; the one that the
// daemon before it ran runs no more.
TEST_F(TaskThreadTest, TheDaemonsTaskProcessWakesOnBcDoTasksAndEndsOnSigterm)
{
    const std::string kLog = kDaemonLog;
    const std::string kRpcLog = kDaemonRpcLog;
    const std::string kPidFile = kDaemonPidFile;
    StartDaemonCore(); // nuv.conf with the daemon's settings, the modules
    const LogTail log(kLog);
    const auto ran = [&](const std::string& id) {
        return Occurrences(log.text(), "Try to perform event " + id + ":tm-daemon:");
    };
    using Daemon = LabDaemon;
    const auto start = [] { return StartLabDaemon(); };
    const auto stop = [](const Daemon& daemon) { StopLabDaemon(daemon); };

    const LogTail rpcLog(kRpcLog);
    const Daemon first = start();
    ASSERT_TRUE(first.set.server > 0 && first.set.tasks > 0) << log.text();
    // The first pass has gone through the tasks, and the RPC server listens.
    ASSERT_TRUE(WaitUntil(
        [&] { return !Value(HostMarkDn("nuvd-timestamp"), "x-nuv-timestamp").empty(); }, 20))
        << log.text();
    ASSERT_TRUE(WaitUntil(
        [&] { return rpcLog.text().find("Local server listen on") != std::string::npos; }, 20))
        << rpcLog.text();

    // Queued through the test's own core: the broadcast that would wake the
    // daemon is only recorded.
    const std::string unknown = Task("tm-daemon-unknown");
    const std::string before = Event("tm-daemon");
    EXPECT_EQ(Status(unknown), "0");
    ExchangeDatagram(DirectoryLab::kServerAddress, 17302,
                     RpcFrame(NUV::rmBroadcast, "bc-do-tasks"), 0);
    EXPECT_TRUE(WaitUntil([&] { return Status(unknown) == "-1"; },
                          kBusyMachineSeconds)) << log.text();
    EXPECT_EQ(ErrorOf(unknown),
              "Task " + unknown + ":tm-daemon-unknown is unknown or can't be processed.");
    EXPECT_THAT(log.text(), HasSubstr("Process event raised"));
    EXPECT_EQ(ran(before), 1);

    stop(first);
    EXPECT_THAT(log.text(), HasSubstr("Terminate event raised"));
    EXPECT_FALSE(Exists(kPidFile));

    const std::string meanwhile = Event("tm-daemon");
    const LogTail restarted(kLog);
    const Daemon again = start();
    ASSERT_TRUE(again.set.server > 0 && again.set.tasks > 0) << log.text();
    // Its first pass is through the events once it turns to the tasks.
    ASSERT_TRUE(WaitUntil(
        [&] { return restarted.text().find("PerformPendingTasks") != std::string::npos; }, 20))
        << restarted.text();
    EXPECT_EQ(ran(meanwhile), 1);
    EXPECT_EQ(ran(before), 1) << restarted.text();
    stop(again);
}

// Anybody may send "bc-do-tasks", as often as they like: however many
// come, the task process starts at most one pass a second, and each pass
// is one that had not begun when they came.
TEST_F(TaskThreadTest, AFloodOfBcDoTasksMakesAtMostAPassASecond)
{
    StartDaemonCore();
    const LabDaemon daemon = StartLabDaemon();
    ASSERT_TRUE(Serving(daemon, *lab)) << ReadFile(kDaemonLog) << ReadFile(kDaemonRpcLog);
    const LogTail log(kDaemonLog);
    const std::string frame = RpcFrame(NUV::rmBroadcast, "bc-do-tasks");
    const auto begun = std::chrono::steady_clock::now();
    for (int datagram = 0; datagram < 2000; ++datagram) {
        std::this_thread::sleep_until(begun + datagram * 5ms);
        ExchangeDatagram(DirectoryLab::kServerAddress, 17302, frame, 0);
    }
    std::this_thread::sleep_until(begun + 10s);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
    const int passes = Occurrences(log.text(), "Task Tread step");
    EXPECT_GE(passes, 1) << log.text();
    EXPECT_LE(passes, 5 + static_cast<int>(seconds.count())) << seconds.count() << " s";
    StopLabDaemon(daemon);
}

// The task process ends with its RPC server whatever its pass waits on:
// here the bind of a pass to a directory server that does not answer (it
// is stopped), which gives up only after its time-out. A new start serves
// within 15 s of the server's end; the pass left behind is said at Error.
TEST_F(TaskThreadTest, AKilledServerTakesItsTaskProcessAlongWhileAPassWaitsOnTheDirectory)
{
    StartDaemonCore();
    const LabDaemon daemon = StartLabDaemon();
    ASSERT_TRUE(Serving(daemon, *lab)) << ReadFile(kDaemonLog) << ReadFile(kDaemonRpcLog);
    const pid_t slapd = lab->Pid(DirectoryLab::Daemon::Slapd);
    ASSERT_EQ(kill(slapd, SIGSTOP), 0);
    const AtScopeExit resume([&] { kill(slapd, SIGCONT); });
    ExchangeDatagram(DirectoryLab::kServerAddress, 17302,
                     RpcFrame(NUV::rmBroadcast, "bc-do-tasks"), 0);
    ASSERT_TRUE(WaitUntil([&] { return RequestWaitsAtSlapd(daemon.set.tasks); },
                          kBusyMachineSeconds))
        << ReadFile(kDaemonLog);

    const LogTail log(kDaemonLog);
    const LogTail rpcLog(kDaemonRpcLog);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon.set.server, SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return daemon.run->HasEnded(daemon.set.tasks); }, 15))
        << log.text();
    const LabDaemon next = StartLabDaemon();
    ASSERT_GT(next.set.server, 0) << log.text();
    EXPECT_TRUE(WaitUntil(
        [&] { return rpcLog.text().find("Local server listen on") != std::string::npos; }, 15));
    EXPECT_LE(std::chrono::steady_clock::now() - killed, Scaled(15s));
    EXPECT_EQ(daemon.run->WaitEnd(daemon.set.tasks), 101 << 8);
    const std::string tasks = "nuvd[" + std::to_string(daemon.set.tasks) + "] <e> ";
    EXPECT_THAT(log.text(), HasSubstr(tasks + "The RPC server has ended without being stopped."));
    EXPECT_THAT(log.text(),
                HasSubstr(tasks + "The task pass has not ended within 5 s of the stop: the task "
                                  "process ends without it."));
    kill(slapd, SIGCONT);
    StopLabDaemon(next);
}

// A daemon started with KRB5_KTNAME takes its keytab from there, in place of
// the setting "SERVER_KEYTAB": so do its logins after a reload of the
// settings file, which names another.
TEST_F(TaskThreadTest, AfterAReloadTheDaemonLogsInWithTheKeytabOfItsStart)
{
    const std::string keytab = "/var/lib/nuv/started.keytab";
    std::filesystem::copy_file(DirectoryLab::kDaemonKeytab, keytab,
                               std::filesystem::copy_options::overwrite_existing);
    // The RPC server reads it as the daemon's account.
    ASSERT_EQ(chown(keytab.c_str(), kNuvdUid, kNuvdUid), 0);
    ASSERT_EQ(chmod(keytab.c_str(), 0600), 0);
    StartDaemonCore({{"SERVER_KEYTAB", "/etc/nuv/missing.keytab"}});
    const LogTail rpcLog(kDaemonRpcLog);
    const LabDaemon daemon = StartLabDaemon({"KRB5_KTNAME=" + keytab});
    ASSERT_TRUE(daemon.set.server > 0 && daemon.set.tasks > 0) << ReadFile(kDaemonLog);
    ASSERT_TRUE(WaitUntil(
        [&] { return rpcLog.text().find("Local server listen on") != std::string::npos; }, 20));
    kill(daemon.set.server, SIGHUP);
    ASSERT_TRUE(WaitUntil(
        [&] { return rpcLog.text().find("SIGHUP reload settings") != std::string::npos; }, 20));
    std::this_thread::sleep_for(Scaled(1s));
    const LogTail call(kDaemonRpcLog);
    // Its first call has the local session log in.
    char reply[64];
    nuv_lpc_call("lpc-get-counter:keytab", reply, sizeof reply, nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] { return call.text().find("LoginAdmin userId nuvd/") != std::string::npos; }, 20))
        << call.text();
    EXPECT_THAT(call.text(), Not(HasSubstr("Failed to authenticate"))) << call.text();
    StopLabDaemon(daemon);
    unlink(keytab.c_str());
}

} // namespace

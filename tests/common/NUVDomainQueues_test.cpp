// The domain's task and event queues against the lab's slapd, through the
// real LDAP module and real bundles, directly (0x301) and over the daemon
// path (0x305) with the "nuv-rpc" stand-in as the daemon; the stand-in,
// which the test core loads, also records the broadcasts. Records are
// seeded as root, their creation times back-dated through the rootdn with
// the relax control.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVConvert.h"
#include "NUVDocument.h"
#include "NUVDomain.h"
#include "NUVTask.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

const std::string kBase = DirectoryLab::kBaseDn;
const std::string kTasks = "ou=tasks,ou=nuv-config," + kBase;
const std::string kEvents = "ou=event-tasks,ou=nuv-config," + kBase;
const std::string kTaskSettings = "cn=task-settings," + kTasks;
const std::string kTimestamp = "cn=server-timestamp,ou=nuv-config," + kBase;
const std::string kDocuments = "ou=documents,ou=nuv-config," + kBase;
const char* const kSeedStamp = "Mon, 01 Jan 2024 00:00:00 +0000";

std::string CounterDn(const std::string& counter)
{
    return ChildDn("documentIdentifier", counter, kDocuments);
}

class QueueLabTest : public LabCoreTest {
protected:
    void TearDown() override
    {
        if (lab != nullptr) {
            ResetDocuments();
            ResetQueues();
        }
        LabCoreTest::TearDown();
    }

    // A record as root, created `age` seconds ago (as the directory stamps
    // it).
    void Seed(const std::string& container, const std::string& id, const std::string& status,
              const std::string& extra = "", time_t age = 0)
    {
        const std::string dn = ChildDn("x-nuv-id", id, container);
        lab->Modify("dn: " + dn + "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + id +
                    "\nx-nuv-task: test\nx-nuv-status: " + status + "\n" + extra);
        if (age != 0)
            lab->ModifyAsRootDn("dn: " + dn + "\nchangetype: modify\nreplace: createTimestamp\n" +
                                "createTimestamp: " + TimeToGeneralizedTime(time(nullptr) - age) +
                                "\n");
    }
    // The task 50 "create-home" for "alice".
    void SeedAliceHome(const std::string& status)
    {
        Seed(kTasks, "50", status, "x-nuv-task-data: alice\n");
        lab->Modify("dn: " + ChildDn("x-nuv-id", "50", kTasks) +
                    "\nchangetype: modify\nreplace: x-nuv-task\nx-nuv-task: create-home\n");
    }
    // The ids of the records of a queue, as root reads them.
    std::vector<std::string> Ids(const std::string& container) const
    {
        std::vector<std::string> ids;
        for (const std::string& dn : ChildDns(container, "(objectClass=x-nuv-task-object)"))
            ids.push_back(Values(dn, "x-nuv-id").at(0));
        return ids;
    }
    void SetHistory(const std::string& depth)
    {
        lab->Modify("dn: " + kTaskSettings + "\nchangetype: modify\nreplace: x-nuv-task-history\n" +
                    "x-nuv-task-history: " + depth + "\n");
    }
    // The entries that slapd sent in its operations `operations`.
    static int EntriesSent(const std::string& operations)
    {
        int entries = 0;
        for (size_t at = operations.find(" nentries="); at != std::string::npos;
             at = operations.find(" nentries=", at + 1))
            entries += std::atoi(operations.c_str() + at + 10);
        return entries;
    }
    // The searches one level below `container` among slapd's operations
    // `operations` that it refused for the entries they would examine
    // (err=11, a limit's size.unchecked).
    static int RefusedSearchesOver(const std::string& operations, const std::string& container)
    {
        std::set<std::string> over; // "conn=N op=M"
        int refused = 0;
        std::istringstream lines(operations);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t conn = line.find(" conn=");
            const size_t op = line.find(" op=", conn == std::string::npos ? 0 : conn);
            if (conn == std::string::npos || op == std::string::npos)
                continue;
            const std::string key = line.substr(conn, line.find(' ', op + 1) - conn);
            if (line.find(" SRCH base=\"" + container + "\" scope=1 ") != std::string::npos)
                over.insert(key);
            else if (line.find(" RESULT ") != std::string::npos &&
                     line.find(" err=11 ") != std::string::npos && over.count(key) != 0)
                ++refused;
        }
        return refused;
    }
    std::unique_ptr<CNUVDomain> LoadedDomain(unsigned flags)
    {
        auto domain = std::make_unique<CNUVDomain>(AdminBundle(flags));
        EXPECT_TRUE(domain->Get("", 0, false));
        return domain;
    }
};

// ---------------------------------------------------------------------------
// Lists

TEST_F(QueueLabTest, TasksByStatus)
{
    Seed(kTasks, "1", "0");
    Seed(kTasks, "2", "1");
    Seed(kTasks, "3", "-1");
    Seed(kTasks, "4", "5");
    const auto domain = LoadedDomain(kDirectFlags);
    const std::pair<unsigned, std::list<std::string>> cases[] = {
        {0x1, {"1"}},           {0x2, {"2"}},
        {0x4, {"3", "4"}},      {0x3, {"1", "2"}},
        {0x0, {"1", "2", "3", "4"}}, {0x7, {"1", "2", "3", "4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Appended to what the list holds.
        std::list<std::string> ids = {"earlier"};
        domain->EnumerateTasks(ids, c.first);
        std::list<std::string> expected = c.second;
        expected.push_front("earlier");
        EXPECT_EQ(ids, expected);
    }

    // A status that is no number is logged and counts as pending.
    Seed(kTasks, "5", "abc");
    std::list<std::string> ids;
    const std::string log = StderrOf([&] { domain->EnumerateTasks(ids, 0x1); });
    EXPECT_EQ(log,
              "-- ERROR:\nAttribute 'x-nuv-status' of task '5' has invalid value 'abc'.\n--\n\n");
    EXPECT_EQ(ids, (std::list<std::string>{"1", "5"}));

    // Events have no status.
    Seed(kEvents, "7", "1");
    Seed(kEvents, "8", "0");
    ids = {"earlier"};
    domain->EnumerateEvents(ids);
    EXPECT_EQ(ids, (std::list<std::string>{"earlier", "7", "8"}));
}

TEST_F(QueueLabTest, RecordsCreatedSince)
{
    const time_t day = 86400;
    Seed(kTasks, "1", "0", "", 2 * day);
    Seed(kTasks, "2", "0");
    Seed(kTasks, "3", "1");
    Seed(kTasks, "4", "-1");
    Seed(kEvents, "5", "0", "", 2 * day);
    Seed(kEvents, "6", "1");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    const time_t since = time(nullptr) - day;

    std::list<std::string> ids;
    // The server leaves out the done ones when they are not wanted.
    const std::string operations =
        OperationsOf(bundle, [&] { domain.EnumerateTasksSince(ids, 0x1, since); });
    EXPECT_THAT(operations, HasSubstr("(createTimestamp>=" + TimeToGeneralizedTime(since) +
                                      ")(!(x-nuv-status=1)))\""));
    EXPECT_EQ(ids, (std::list<std::string>{"2"}));
    ids.clear();
    domain.EnumerateTasksSince(ids, 0x5, since);
    EXPECT_EQ(ids, (std::list<std::string>{"2", "4"}));
    ids.clear();
    domain.EnumerateTasksSince(ids, 0, since);
    EXPECT_EQ(ids, (std::list<std::string>{"2", "3", "4"}));
    ids.clear();
    domain.EnumerateTasksSince(ids, 0, since - 2 * day);
    EXPECT_EQ(ids, (std::list<std::string>{"1", "2", "3", "4"}));

    ids.clear();
    domain.EnumerateEventsSince(ids, since);
    EXPECT_EQ(ids, (std::list<std::string>{"6"}));
}

// ---------------------------------------------------------------------------
// Rotation

TEST_F(QueueLabTest, RotationKeepsTheHistoryDepthOfFinishedTasks)
{
    struct Case {
        const char* what;
        std::function<void()> settings;
        std::vector<std::string> left;
    };
    // Finished: 1, 3, 4, 5, 6 in the directory's order; pending: 2, 7.
    const Case cases[] = {
        {"depth 3", [&] { SetHistory("3"); }, {"2", "4", "5", "6", "7"}},
        {"depth 0", [&] { SetHistory("0"); }, {"2", "7"}},
        {"no settings entry",
         [&] { lab->Modify("dn: " + kTaskSettings + "\nchangetype: delete\n"); }, {"2", "7"}},
        {"depth 5", [&] { SetHistory("5"); }, {"1", "2", "3", "4", "5", "6", "7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetQueues();
        const char* const statuses[] = {"1", "0", "-1", "1", "9", "1", "0"};
        for (int i = 0; i < 7; ++i)
            Seed(kTasks, std::to_string(i + 1), statuses[i]);
        c.settings();
        const auto domain = LoadedDomain(kDirectFlags);
        StderrOf([&] { domain->RotateTasks(); });
        EXPECT_EQ(Ids(kTasks), c.left);
    }

    // Over the daemon the removals are requests.
    ResetQueues();
    Seed(kTasks, "1", "1");
    Seed(kTasks, "2", "-1");
    Seed(kTasks, "3", "1");
    SetHistory("1");
    const auto domain = LoadedDomain(kDaemonFlags);
    domain->RotateTasks();
    ASSERT_EQ(Rpc().Names(), (std::vector<std::string>{"rpc-remove-object", "rpc-remove-object"}));
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"name", "1"}, {"type", "NUV_TASK"}}));
    EXPECT_EQ(Rpc().requests[1].Arg("name"), "2");
    EXPECT_EQ(Ids(kTasks), (std::vector<std::string>{"1", "2", "3"}));
}

// More finished tasks than one search returns (slapd's 500), made a minute
// apart over nine hours, their entryUUIDs stamped as slapd stamps them (the
// leading field the clock's low bits, which wrap every seven minutes): the
// listing comes in parts, but the rotation still keeps the newest, and the
// queue lists in the order the records were queued.
TEST_F(QueueLabTest, RotationBeyondTheSizeLimitKeepsTheNewest)
{
    constexpr int kCount = 520;
    const time_t first = time(nullptr) - kCount * 60;
    std::string ldif;
    std::string dns;
    for (int i = 1; i <= kCount; ++i) {
        const std::string id = std::to_string(i);
        const time_t made = first + i * 60;
        // 100 ns ticks since the Gregorian calendar began.
        const uint64_t ticks = (static_cast<uint64_t>(made) + 12219292800ull) * 10000000ull;
        char uuid[40];
        snprintf(uuid, sizeof uuid, "%08x-%04x-%04x-8000-0242ac110002",
                 static_cast<unsigned>(ticks & 0xffffffffu),
                 static_cast<unsigned>((ticks >> 32) & 0xffffu),
                 static_cast<unsigned>(((ticks >> 48) & 0x0fffu) | 0x1000u));
        const std::string dn = ChildDn("x-nuv-id", id, kTasks);
        ldif += "dn: " + dn + "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + id +
                "\nx-nuv-task: test\nx-nuv-status: " + (i <= 10 ? "0" : "1") +
                "\nentryUUID: " + uuid + "\ncreateTimestamp: " + TimeToGeneralizedTime(made) +
                "\n\n";
        dns += dn + "\n";
    }
    // Removed as they were made: the lab's own listings stop at 500 too.
    const AtScopeExit gone([&] {
        lab->LdapTool({"/usr/bin/ldapdelete", "-c", "-Q", "-Y", "EXTERNAL", "-H", lab->LdapiUri()},
                      dns);
    });
    lab->ModifyAsRootDn(ldif);
    SetHistory("10");
    const auto domain = LoadedDomain(kDirectFlags);
    std::list<std::string> ids;
    StderrOf([&] { domain->EnumerateTasks(ids, 0); });
    ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));
    const auto byNumber = [](const std::string& a, const std::string& b) {
        return std::stoi(a) < std::stoi(b);
    };
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), byNumber));
    StderrOf([&] { domain->RotateTasks(); });
    ids.clear();
    domain->EnumerateTasks(ids, 0x6);
    std::list<std::string> newest;
    for (int i = kCount - 9; i <= kCount; ++i)
        newest.push_back(std::to_string(i));
    EXPECT_EQ(ids, newest);
    ids.clear();
    domain->EnumerateTasks(ids, 0x1);
    EXPECT_EQ(ids.size(), 10u);
}

TEST_F(QueueLabTest, ABadDepthStopsQueueingBeforeAnything)
{
    Seed(kTasks, "1", "1");
    SetHistory("abc");
    const auto domain = LoadedDomain(kDirectFlags);
    EXPECT_THAT(ErrorOfClass<ENUVInternalError>(
                    [&] { domain->CreateTask("create-home", "alice"); }),
                StartsWith("Internal error Domain parameter 'x-nuv-task-history' has invalid value "
                           "'abc'."));
    EXPECT_EQ(Ids(kTasks), std::vector<std::string>{"1"});
    EXPECT_EQ(Value(CounterDn("NUV/DOMAIN/NextTID"), "documentVersion"), "1");
    EXPECT_EQ(Value(kTimestamp, "x-nuv-timestamp"), kSeedStamp);
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

TEST_F(QueueLabTest, EventsGoAfterSevenDaysWhateverTheirStatus)
{
    const time_t day = 86400;
    Seed(kEvents, "101", "0", "", 7 * day + 1);
    Seed(kEvents, "102", "1", "", 6 * day);
    Seed(kEvents, "103", "1", "", 7 * day + 1);
    Seed(kEvents, "104", "0", "", 6 * day);
    const auto domain = LoadedDomain(kDirectFlags);
    std::string id;
    StderrOf([&] { id = domain->RaiseEvent("kick-user", "alice"); });
    EXPECT_EQ(id, "1");
    EXPECT_EQ(Ids(kEvents), (std::vector<std::string>{"102", "104", "1"}));
}

// Programs that queue at once list the same oldest records to rotate: the
// one that finds its record gone already goes on, and every queueing makes
// its record. Each round's task is finished at once, so that the history
// stays one above its depth and every queueing rotates.
TEST_F(QueueLabTest, QueueingsAtOnceEachMakeTheirRecordWhileTheyRotate)
{
    constexpr int kRounds = 10;
    constexpr unsigned kDepth = 3;
    for (const int processes : {2, 4}) {
        SCOPED_TRACE(processes);
        ResetQueues();
        SetHistory(std::to_string(kDepth));
        for (unsigned i = 1; i <= kDepth + 1; ++i)
            Seed(kTasks, std::to_string(100 + i), "1");
        for (int i = 1; i <= 8; ++i)
            Seed(kEvents, std::to_string(100 + i), "0", "", 8 * 86400);
        // A child's exit code: how many of its queueings made no record.
        const std::vector<int> statuses = RunInChildrenAtOnce(processes, [&](int number) {
            int lost = 0;
            StderrOf([&] {
                const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
                CNUVDomain domain(bundle);
                if (!domain.Get("", 0, true)) {
                    lost = kRounds * 2;
                    return;
                }
                CNUVTask task(bundle);
                CNUVEvTask event(bundle);
                for (int round = 0; round < kRounds; ++round) {
                    const std::string tag = std::to_string(number) + "-" + std::to_string(round);
                    try {
                        const std::string id = domain.CreateTask("race", tag);
                        if (task.Get(id, 1, true))
                            task.SetOkState();
                        else
                            ++lost;
                    } catch (const std::exception&) {
                        ++lost;
                    }
                    try {
                        lost += event.Get(domain.RaiseEvent("race", tag), 1, true) ? 0 : 1;
                    } catch (const std::exception&) {
                        ++lost;
                    }
                }
            });
            return lost;
        });
        for (const int status : statuses)
            EXPECT_EQ(ExitCode(status), 0);
        EXPECT_EQ(Value(CounterDn("NUV/DOMAIN/NextTID"), "documentVersion"),
                  std::to_string(processes * kRounds + 1));
        // The old events went, every new one is there.
        EXPECT_EQ(Ids(kEvents).size(), static_cast<size_t>(processes * kRounds));
    }
}

// ---------------------------------------------------------------------------
// Queueing

TEST_F(QueueLabTest, APendingTwinIsNotQueuedAgain)
{
    SeedAliceHome("0");
    const auto domain = LoadedDomain(kDirectFlags);
    std::string id = "unset";
    const std::string log = StderrOf([&] { id = domain->CreateTask("create-home", "alice"); });
    EXPECT_EQ(id, "");
    EXPECT_EQ(log, "Similar task (create-home:alice) is already pending. Skipped.\n");
    EXPECT_EQ(Ids(kTasks), std::vector<std::string>{"50"});
    EXPECT_EQ(Value(CounterDn("NUV/DOMAIN/NextTID"), "documentVersion"), "1");
    EXPECT_EQ(Value(kTimestamp, "x-nuv-timestamp"), kSeedStamp);
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

// With the history full (1,999 finished tasks kept, more than one search
// of the administrator returns), queueing one more task lists the history
// for its rotation, and not again for its pending twin: the server leaves
// the finished ones out of that listing. A pending twin among them is still
// found.
TEST_F(QueueLabTest, QueueingWithAFullHistoryReceivesItOnce)
{
    constexpr int kKept = 1999;
    std::string ldif;
    std::string dns;
    for (int i = 1; i <= kKept; ++i) {
        const std::string id = std::to_string(i);
        const std::string dn = ChildDn("x-nuv-id", id, kTasks);
        ldif += "dn: " + dn + "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + id +
                "\nx-nuv-task: create-home\nx-nuv-task-data: user" + id +
                "\nx-nuv-status: " + (i % 2 == 0 ? "1" : "-1") + "\n\n";
        dns += dn + "\n";
    }
    ldif += "dn: " + ChildDn("x-nuv-id", "2000", kTasks) +
            "\nobjectClass: x-nuv-task-object\nx-nuv-id: 2000\nx-nuv-task: create-home\n"
            "x-nuv-task-data: pending\nx-nuv-status: 0\n";
    dns += ChildDn("x-nuv-id", "2000", kTasks) + "\n" + ChildDn("x-nuv-id", "2001", kTasks) + "\n";
    // Removed as they were made: the lab's own listings stop at 500 too.
    const AtScopeExit gone([&] {
        lab->LdapTool({"/usr/bin/ldapdelete", "-c", "-Q", "-Y", "EXTERNAL", "-H", lab->LdapiUri()},
                      dns);
    });
    lab->Modify(ldif);
    SetHistory(std::to_string(kKept));
    lab->Modify("dn: " + CounterDn("NUV/DOMAIN/NextTID") +
                "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: 2001\n");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    ASSERT_TRUE(domain.Get("", 0, false));
    const auto received = [&](const std::function<void()>& body) {
        return EntriesSent(OperationsOf(bundle, body));
    };
    std::string id = "unset";
    const int queueing =
        received([&] { StderrOf([&] { id = domain.CreateTask("create-home", "alice"); }); });
    EXPECT_EQ(id, "2001");
    EXPECT_LE(queueing, 4500);
    StderrOf([&] { id = domain.CreateTask("create-home", "pending"); });
    EXPECT_EQ(id, "");
}

// Beside a long queue of pending tasks (1,200, more than one search of the
// administrator returns; a restore of as many users with network homes
// leaves as many), queueing one more searches the queue once, for the
// finished tasks and its pending twin alone: it neither receives the queue
// nor reads its records one by one, and the server goes through the queue
// once. The twin is still told as written: its data and type to the byte
// (the server's rule would take "a  b" for "a b"), a status that is no
// number counting as pending. The history is rotated when it goes beyond
// its depth.
TEST_F(QueueLabTest, QueueingBesideALongPendingQueueLooksForItsTwinAlone)
{
    constexpr int kPending = 1200;
    std::string ldif;
    std::string dns;
    const auto record = [&](int id, const std::string& type, const std::string& data,
                            const std::string& status) {
        const std::string dn = ChildDn("x-nuv-id", std::to_string(id), kTasks);
        ldif += "dn: " + dn + "\nobjectClass: x-nuv-task-object\nx-nuv-id: " +
                std::to_string(id) + "\nx-nuv-task: " + type + "\nx-nuv-status: " + status +
                "\n" + (data.empty() ? "" : "x-nuv-task-data: " + data + "\n") + "\n";
        dns += dn + "\n";
    };
    for (int i = 1; i <= kPending; ++i)
        record(i, "create-home", "user" + std::to_string(i), "0");
    record(kPending + 1, "create-home", "a  b", "0");
    record(kPending + 2, "create-home", "x*(y)\\z", "0");
    record(kPending + 3, "archive-home", "unread", "pend?");
    record(kPending + 4, "Update-krb-acl", "", "0");
    record(kPending + 5, "create-home", "finished", "1");
    for (int i = kPending + 6; i <= kPending + 12; ++i)
        dns += ChildDn("x-nuv-id", std::to_string(i), kTasks) + "\n";
    // Removed as they were made: the lab's own listings stop at 500 too.
    const AtScopeExit gone([&] {
        lab->LdapTool({"/usr/bin/ldapdelete", "-c", "-Q", "-Y", "EXTERNAL", "-H", lab->LdapiUri()},
                      dns);
    });
    lab->Modify(ldif);
    lab->Modify("dn: " + CounterDn("NUV/DOMAIN/NextTID") +
                "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " +
                std::to_string(kPending + 6) + "\n");
    SetHistory("5");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    ASSERT_TRUE(domain.Get("", 0, false));

    const struct {
        const char* type;
        const char* data;
        bool queued;
    } rows[] = {
        {"create-home", "newbie", true},
        {"create-home", "user1200", false},
        {"create-home", "user1", false},
        {"create-home", "a b", true},
        {"create-home", "a  b", false},
        {"create-home", "x*(y)\\z", false},
        {"create-home", "x*", true},
        {"archive-home", "unread", false},
        {"update-krb-acl", "", true},
        {"Update-krb-acl", "", false},
        {"create-home", "finished", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + ":" + row.data);
        std::string id = "unset";
        std::string log;
        const std::string operations = OperationsOf(bundle, [&] {
            log = StderrOf([&] { id = domain.CreateTask(row.type, row.data); });
        });
        // The twin, the settings, the counter, a finished task to rotate:
        // a few entries, not the queue.
        EXPECT_LE(EntriesSent(operations), 10) << operations;
        EXPECT_LE(Occurrences(operations, " SRCH base=\"x-nuv-id="), 2);
        EXPECT_EQ(SearchesIn(operations, kTasks).count, 1);
        if (row.queued) {
            EXPECT_THAT(id, Not(IsEmpty()));
            EXPECT_THAT(log, Not(HasSubstr("Similar task")));
        } else {
            EXPECT_EQ(id, "");
            EXPECT_THAT(log, HasSubstr("Similar task (" + std::string(row.type) + ":" + row.data +
                                       ") is already pending. Skipped.\n"));
        }
    }
    EXPECT_EQ(Value(CounterDn("NUV/DOMAIN/NextTID"), "documentVersion"),
              std::to_string(kPending + 11));
    EXPECT_EQ(ChildDns(kTasks, "(x-nuv-status=1)").size(), 1u);
    SetHistory("0");
    StderrOf([&] { domain.CreateTask("create-home", "rotated"); });
    EXPECT_THAT(ChildDns(kTasks, "(x-nuv-status=1)"), IsEmpty());
}

// On a domain indexed as the README asks, queueing beside 10,000 pending
// tasks costs what it costs beside 1,000: slapd, told to refuse a search of
// the administrator that would examine more than 200 entries
// (size.unchecked), answers each search of the queue by each queueing, the
// twin's and the rotation's, though a pass over the queue would examine
// every pending task. (It refuses the listings below each record that its
// removal makes, as their filter selects every entry; slapd reads a
// record's subtree for them, not the queue.)
TEST_F(QueueLabTest, QueueingCostsTheSameBesideTenTimesThePendingTasks)
{
    // The lab made anew takes the records away far quicker than their
    // removal one by one.
    const AtScopeExit fresh([&] { lab->Reset(); });
    const LabIndexes indexes(*lab, {"x-nuv-status eq", "x-nuv-task eq", "x-nuv-task-data eq"});
    // The pending create-home tasks of users, every hundredth one finished
    // for the rotation to take, up to `count` of them; their ids lie far
    // above those that the queueings take from the counter.
    constexpr int kFirstId = 100000;
    int made = 0;
    const auto seedUpTo = [&](int count) {
        std::string ldif;
        for (; made < count; ++made) {
            const std::string id = std::to_string(kFirstId + made);
            ldif += "dn: " + ChildDn("x-nuv-id", id, kTasks) + "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + id +
                    "\nx-nuv-task: create-home\nx-nuv-task-data: user" + std::to_string(made) +
                    "\nx-nuv-status: " + (made % 100 == 99 ? "1" : "0") + "\n\n";
        }
        lab->Modify(ldif);
    };
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    ASSERT_TRUE(domain.Get("", 0, false));
    const std::unique_ptr<AtScopeExit> limited =
        lab->Limit(DirectoryLab::kAdminDn, "size.unchecked=200");
    for (const int pending : {1000, 10000}) {
        SCOPED_TRACE(pending);
        seedUpTo(pending);
        const struct {
            std::string data;
            bool queued;
        } rows[] = {{"new" + std::to_string(pending), true}, {"user7", false}};
        for (const auto& row : rows) {
            SCOPED_TRACE(row.data);
            std::string id = "unset";
            std::string log;
            const std::string operations = OperationsOf(bundle, [&] {
                log = StderrOf([&] { id = domain.CreateTask("create-home", row.data); });
            });
            EXPECT_EQ(RefusedSearchesOver(operations, kTasks), 0);
            EXPECT_EQ(id.empty(), !row.queued) << log;
        }
        // The history keeps its depth (the seed's 10) of the finished tasks.
        EXPECT_EQ(ChildDns(kTasks, "(x-nuv-status=1)").size(), 10u);
    }
}

TEST_F(QueueLabTest, ANewTaskIsQueuedStampedAndAnnounced)
{
    struct Case {
        const char* what;
        const char* status; // of the record already there
        const char* type;
        const char* data;
    };
    const Case cases[] = {
        {"a done twin", "1", "create-home", "alice"},
        {"a failed twin", "-1", "create-home", "alice"},
        {"other data", "0", "create-home", "bob"},
        {"another type", "0", "archive-home", "alice"},
        {"no data", "0", "update-krb-acl", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetQueues();
        SeedAliceHome(c.status);
        Rpc().broadcasts.clear();
        const auto domain = LoadedDomain(kDirectFlags);
        TriggerRecorder triggers(*core, "CNUVDomain");
        const time_t before = time(nullptr);
        std::string id;
        const std::string log = StderrOf([&] { id = domain->CreateTask(c.type, c.data); });
        const time_t after = time(nullptr);
        EXPECT_EQ(id, "1");
        const std::string dn = ChildDn("x-nuv-id", "1", kTasks);
        EXPECT_EQ(Value(dn, "x-nuv-task"), c.type);
        EXPECT_EQ(Value(dn, "x-nuv-task-data"), c.data);
        EXPECT_EQ(Value(dn, "x-nuv-status"), "0");
        EXPECT_EQ(Value(CounterDn("NUV/DOMAIN/NextTID"), "documentVersion"), "2");
        const time_t stamped = StrToTime(Value(kTimestamp, "x-nuv-timestamp"), true);
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, after);
        EXPECT_THAT(log, HasSubstr("Modifying object domain '.lab.test': "
                                   "update server timestamp...\n"));
        EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));
        EXPECT_EQ(Rpc().broadcasts, std::vector<std::string>{"bc-do-tasks"});
    }
}

TEST_F(QueueLabTest, QueueingNeedsALoadedDomain)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    const std::function<void()> calls[] = {
        [&] { domain.CreateTask("create-home", "alice"); },
        [&] { domain.RaiseEvent("kick-user", "alice"); },
        [&] { domain.SetTaskHistory(3); },
        [&] { domain.UpdateServerTimestamp(); },
    };
    for (const auto& call : calls) {
        std::string error;
        const std::string operations =
            OperationsOf(bundle, [&] { error = ErrorOfClass<ENUVCheckError>(call); });
        EXPECT_EQ(error, "Check error NUV object isn't valid.");
        EXPECT_EQ(operations, "");
    }
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

// ---------------------------------------------------------------------------
// History depth and server timestamp

TEST_F(QueueLabTest, SetTaskHistory)
{
    for (int i = 1; i <= 4; ++i)
        Seed(kTasks, std::to_string(i), "1");
    const auto direct = LoadedDomain(kDirectFlags);
    TriggerRecorder triggers(*core, "CNUVDomain");
    const std::string log = StderrOf([&] { direct->SetTaskHistory(2); });
    EXPECT_EQ(log, "Modifying object domain '.lab.test': set task history depth...\n"
                   "Removing object task with ID 1...\nRemoving object task with ID 2...\n");
    EXPECT_EQ(Value(kTaskSettings, "x-nuv-task-history"), "2");
    EXPECT_EQ(Ids(kTasks), (std::vector<std::string>{"3", "4"}));
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));
    EXPECT_THAT(Rpc().requests, IsEmpty());

    // Over the daemon: the request alone, no rotation here.
    triggers.fired.clear();
    const auto remote = LoadedDomain(kDaemonFlags);
    remote->SetTaskHistory(0);
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-taskhist-set"});
    EXPECT_EQ(Rpc().requests[0].args, (nuv_rpc_request::values{{"depth", "0"}}));
    EXPECT_EQ(Value(kTaskSettings, "x-nuv-task-history"), "2");
    EXPECT_EQ(Ids(kTasks), (std::vector<std::string>{"3", "4"}));
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));

    Rpc().refusals["rpc-taskhist-set"] = "no rights";
    triggers.fired.clear();
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { remote->SetTaskHistory(5); }),
              "RPC error: no rights");
    EXPECT_THAT(triggers.fired, IsEmpty());
}

TEST_F(QueueLabTest, TheServerTimestampIsWrittenOverLdap)
{
    // Also on a bundle that sends its changes to the daemon.
    const auto domain = LoadedDomain(kDaemonFlags);
    const time_t before = time(nullptr);
    domain->UpdateServerTimestamp();
    const time_t after = time(nullptr);
    const std::string stamp = Value(kTimestamp, "x-nuv-timestamp");
    EXPECT_GE(StrToTime(stamp, true), before);
    EXPECT_LE(StrToTime(stamp, true), after);
    EXPECT_EQ(TimeToStr(StrToTime(stamp, true), true), stamp);
    EXPECT_THAT(Rpc().requests, IsEmpty());
    EXPECT_EQ(domain->server_timestamp(), stamp);

    // Without the entry the directory's error comes after the record was
    // queued: the record stays for the daemon's next poll.
    lab->Modify("dn: " + kTimestamp + "\nchangetype: delete\n");
    const auto direct = LoadedDomain(kDirectFlags);
    EXPECT_THAT(ErrorOf([&] { direct->CreateTask("create-home", "alice"); }),
                HasSubstr("No such object"));
    EXPECT_EQ(Ids(kTasks), std::vector<std::string>{"1"});
    EXPECT_EQ(Value(CounterDn("NUV/DOMAIN/NextTID"), "documentVersion"), "2");
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

// ---------------------------------------------------------------------------
// Follow-ups of documents

TEST_F(QueueLabTest, DocumentsQueueTheirFollowUpsOnTheDirectPathOnly)
{
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        SCOPED_TRACE(flags == kDirectFlags ? "direct" : "daemon");
        ResetQueues();
        Rpc().broadcasts.clear();
        lab->Modify("dn: " + ChildDn("documentIdentifier", "guide", kDocuments) +
                    "\nobjectClass: document\ndocumentIdentifier: guide\n"
                    "documentLocation: /srv/a\ndocumentTitle: T\n");
        CNUVDocument document(AdminBundle(flags));
        ASSERT_TRUE(document.Get("guide", 0, false));

        StderrOf([&] { document.Update(kDocumentTitle, "New title", "", "", ""); });
        EXPECT_THAT(Ids(kEvents), IsEmpty());
        StderrOf([&] { document.Update(kDocumentLocation, "", "/srv/b", "", ""); });
        StderrOf([&] { document.Remove(false); });
        if (flags == kDirectFlags) {
            ASSERT_EQ(Ids(kEvents), std::vector<std::string>{"1"});
            const std::string event = ChildDn("x-nuv-id", "1", kEvents);
            EXPECT_EQ(Value(event, "x-nuv-task"), "check-document");
            EXPECT_EQ(Value(event, "x-nuv-task-data"), "guide");
            ASSERT_EQ(Ids(kTasks), std::vector<std::string>{"1"});
            const std::string task = ChildDn("x-nuv-id", "1", kTasks);
            EXPECT_EQ(Value(task, "x-nuv-task"), "remove-document");
            EXPECT_EQ(Value(task, "x-nuv-task-data"), "guide");
            EXPECT_EQ(Rpc().broadcasts, (std::vector<std::string>{"bc-do-tasks", "bc-do-tasks"}));
        } else {
            EXPECT_THAT(Ids(kEvents), IsEmpty());
            EXPECT_THAT(Ids(kTasks), IsEmpty());
            EXPECT_THAT(Rpc().broadcasts, IsEmpty());
            EXPECT_EQ(Rpc().Names(), (std::vector<std::string>{"rpc-doc-set", "rpc-doc-set",
                                                               "rpc-remove-object"}));
            lab->Modify("dn: " + ChildDn("documentIdentifier", "guide", kDocuments) +
                        "\nchangetype: delete\n");
        }
    }

    // A removal whose domain does not load queues nothing and still succeeds.
    ResetQueues();
    lab->Modify("dn: " + ChildDn("documentIdentifier", "old", kDocuments) +
                "\nobjectClass: document\ndocumentIdentifier: old\ndocumentLocation: /srv/o\n");
    CNUVDocument document(AdminBundle(kDirectFlags));
    ASSERT_TRUE(document.Get("old", 0, false));
    core->SetSettingsValue("DOMAIN_DN", "dc=elsewhere,dc=test");
    const std::string log = StderrOf([&] { document.Remove(false); });
    EXPECT_EQ(log, "Removing object document 'old'...\n");
    EXPECT_FALSE(document.IsValid());
    EXPECT_THAT(Values(ChildDn("documentIdentifier", "old", kDocuments), "documentIdentifier"),
                IsEmpty());
    EXPECT_THAT(Ids(kTasks), IsEmpty());
}

} // namespace

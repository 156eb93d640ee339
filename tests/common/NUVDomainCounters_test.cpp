// The domain's id counters against the lab's slapd, through the real LDAP
// module and real bundles: the counter documents of the lab's seed set to
// the value of each case, the ids in use seeded as root, directly and over
// the daemon path (the "nuv-rpc" stand-in takes the write-back).
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVDomain.h"
#include "NUVObjects.h"
#include "NUVTask.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

const char* const kGid = "NUV/DOMAIN/NextGID";
const char* const kUid = "NUV/DOMAIN/NextUID";
const char* const kTid = "NUV/DOMAIN/NextTID";
const char* const kEid = "NUV/DOMAIN/NextEID";

// The seed's counters.
const std::pair<const char*, const char*> kSeedCounters[] = {
    {kGid, "2501"}, {kUid, "2502"}, {kTid, "1"}, {kEid, "1"}};

std::string CounterDn(const std::string& document)
{
    return LabSeed::Dn("documentIdentifier=" + document, "ou=documents,ou=nuv-config");
}

// A task or event record as the daemon finds it.
void Record(LabSeed& seed, const char* container, unsigned int id)
{
    const std::string number = std::to_string(id);
    seed.Entry(LabSeed::Dn("x-nuv-id=" + number, container),
               "objectClass: top\nobjectClass: x-nuv-task-object\nx-nuv-id: " + number +
                   "\nx-nuv-task: test\nx-nuv-status: 1\n");
}

class DomainCountersTest : public LabCoreTest {
protected:
    void TearDown() override
    {
        if (lab != nullptr) {
            for (const auto& counter : kSeedCounters) {
                if (lab->Search(CounterDn(counter.first), "(objectClass=*)", "base").empty())
                    lab->Modify("dn: " + CounterDn(counter.first) +
                                "\nobjectClass: top\nobjectClass: document\ndocumentIdentifier: " +
                                counter.first + "\ndocumentLocation: NUV://LDAP\n");
                SetCounter(counter.first, counter.second);
            }
        }
        LabCoreTest::TearDown();
    }

    // The stored value; "" removes the attribute.
    void SetCounter(const std::string& document, const std::string& value)
    {
        lab->Modify("dn: " + CounterDn(document) + "\nchangetype: modify\nreplace: documentVersion\n" +
                    (value.empty() ? "" : "documentVersion: " + value + "\n"));
    }
    std::string Counter(const std::string& document) const
    {
        const std::vector<std::string> values = Values(CounterDn(document), "documentVersion");
        return values.empty() ? "" : values.front();
    }
};

TEST_F(DomainCountersTest, CountersSkipTheIdsInUse)
{
    struct Case {
        const char* name;
        unsigned int (CNUVDomain::*next)(bool);
        const char* document;
        const char* stored;
        std::function<void(LabSeed&)> taken;
        bool commit;
        unsigned int id;          // when no error is expected
        std::string error;        // how ErrorOf of the call begins, "" for none
        const char* after;        // the stored value afterwards
        const char* errorLine;    // logged at Error level, null for none
    };
    const auto none = [](LabSeed&) {};
    const Case cases[] = {
        {"free group id, not committed", &CNUVDomain::NextGID, kGid, "2600", none, false, 2600,
         "", "2600", nullptr},
        {"free group id, committed", &CNUVDomain::NextGID, kGid, "2600", none, true, 2600, "",
         "2601", nullptr},
        {"user ids in use", &CNUVDomain::NextUID, kUid, "2600",
         [](LabSeed& s) {
             s.User("u2600", 2600);
             s.User("u2601", 2601);
         },
         true, 2602, "", "2603", nullptr},
        // The restart is one above the minimum (the domain users' group).
        {"group counter above the limit", &CNUVDomain::NextGID, kGid, "60001", none, false, 2501,
         "", "60001", "Possible GID exceeded 60000"},
        {"highest user id", &CNUVDomain::NextUID, kUid, "65533", none, true, 65533, "", "65534",
         nullptr},
        // The lab's accounts hold 2500 and 2501.
        {"user counter above the limit", &CNUVDomain::NextUID, kUid, "65534", none, true, 2502,
         "", "2503", "Possible UID exceeded 65533"},
        {"no free group id up to the limit", &CNUVDomain::NextGID, kGid, "59999",
         [](LabSeed& s) {
             s.Group("g59999", 59999);
             s.Group("g60000", 60000);
         },
         true, 0, "Possible GID exceeded 60000", "59999", nullptr},
        // From the minimum on, which the domain users' group holds.
        {"empty group counter", &CNUVDomain::NextGID, kGid, "", none, false, 2501, "", "",
         nullptr},
        {"group counter of letters", &CNUVDomain::NextGID, kGid, "abc", none, false, 2501, "",
         "abc", nullptr},
        {"task counter with a tail", &CNUVDomain::NextTID, kTid, "12abc", none, true, 12, "", "13",
         nullptr},
        {"task counter of letters", &CNUVDomain::NextTID, kTid, "abc", none, true, 0,
         "Internal error Configuration parameter 'NUV/DOMAIN/NextTID' has invalid value 'abc'.",
         "abc", nullptr},
        {"task ids in use", &CNUVDomain::NextTID, kTid, "1",
         [](LabSeed& s) { Record(s, "ou=tasks,ou=nuv-config", 1); }, true, 2, "", "3", nullptr},
        // Records of the other queue do not count.
        {"event ids in use", &CNUVDomain::NextEID, kEid, "5",
         [](LabSeed& s) {
             Record(s, "ou=event-tasks,ou=nuv-config", 5);
             Record(s, "ou=event-tasks,ou=nuv-config", 6);
             Record(s, "ou=tasks,ou=nuv-config", 7);
         },
         true, 7, "", "8", nullptr},
    };
    CNUVDomain domain(AdminBundle(kDirectFlags));
    ASSERT_TRUE(domain.Get("", 0, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabSeed seed(*lab);
        c.taken(seed);
        SetCounter(c.document, c.stored);
        unsigned int id = 0;
        std::string error;
        const std::string log =
            StderrOf([&] { error = ErrorOf([&] { id = (domain.*c.next)(c.commit); }); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(id, c.id);
        } else {
            // Internal errors go on with their location.
            EXPECT_THAT(error, testing::StartsWith(c.error));
        }
        EXPECT_EQ(Counter(c.document), c.after);
        if (c.errorLine != nullptr)
            EXPECT_THAT(log, HasSubstr(std::string("-- ERROR:\n") + c.errorLine + "\n--\n"));
        else
            EXPECT_THAT(log, Not(HasSubstr("-- ERROR:")));
    }
}

TEST_F(DomainCountersTest, NoFreeIdIsAnErrorOfTheBaseClass)
{
    SetCounter(kGid, "60000");
    LabSeed seed(*lab);
    seed.Group("g60000", 60000);
    CNUVDomain domain(AdminBundle(kDirectFlags));
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { domain.NextGID(true); }),
              "Possible GID exceeded 60000");
    SetCounter(kTid, "abc");
    ASSERT_TRUE(domain.Get("", 0, false));
    EXPECT_THAT(ErrorOfClass<ENUVInternalError>([&] { domain.NextTID(true); }),
                HasSubstr("has invalid value 'abc'."));
}

TEST_F(DomainCountersTest, TaskAndEventIdsNeedALoadedDomain)
{
    SetCounter(kGid, "2600");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    for (auto next : {&CNUVDomain::NextTID, &CNUVDomain::NextEID}) {
        std::string error;
        const std::string operations = OperationsOf(bundle, [&] {
            error = ErrorOfClass<ENUVCheckError>([&] { (domain.*next)(true); });
        });
        EXPECT_EQ(error, "Check error NUV object isn't valid.");
        EXPECT_EQ(operations, "");
    }
    EXPECT_EQ(domain.NextGID(true), 2600u);
    EXPECT_EQ(Counter(kGid), "2601");
    EXPECT_EQ(Counter(kTid), "1");
}

TEST_F(DomainCountersTest, AMissingCounterDocumentIsNotCreated)
{
    lab->Modify("dn: " + CounterDn(kEid) + "\nchangetype: delete\n");
    CNUVDomain domain(AdminBundle(kDirectFlags));
    ASSERT_TRUE(domain.Get("", 0, false));
    std::string error;
    const std::string log = StderrOf(
        [&] { error = ErrorOfClass<ENUVInternalError>([&] { domain.NextEID(true); }); });
    EXPECT_THAT(error,
                testing::StartsWith("Internal error Object document 'NUV/DOMAIN/NextEID' not found."));
    EXPECT_EQ(log, "-- WARNING:\nObject document 'NUV/DOMAIN/NextEID' not found.\n--\n\n");
    EXPECT_EQ(lab->Search(CounterDn(kEid), "(objectClass=*)", "base"), "");
}

TEST_F(DomainCountersTest, OverTheDaemonTheCounterIsWrittenByRequest)
{
    SetCounter(kGid, "2600");
    CNUVDomain domain(AdminBundle(kDaemonFlags));
    RpcRecord& rpc = Rpc();
    EXPECT_EQ(domain.NextGID(false), 2600u);
    EXPECT_TRUE(rpc.requests.empty());
    EXPECT_EQ(domain.NextGID(true), 2600u);
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-doc-set"});
    EXPECT_EQ(rpc.requests[0].Arg("docid"), kGid);
    EXPECT_EQ(rpc.requests[0].Arg("setmask"), "8192");
    EXPECT_EQ(rpc.requests[0].Arg("version"), "2601");
    // The directory is the daemon's business.
    EXPECT_EQ(Counter(kGid), "2600");

    rpc.refusals["rpc-doc-set"] = "no rights";
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { domain.NextGID(true); }), "RPC error: no rights");
}

// The record of a task or event whose id another writer took between the
// counter and the creation is made with the next id: the caller's change
// is done, and its follow-up must not be lost.
TEST_F(DomainCountersTest, ARecordWhoseIdWasTakenMeanwhileGetsTheNextOne)
{
    struct Case {
        const char* name;
        const char* document;
        const char* container;
        std::function<std::string(CNUVDomain&)> queue;
    };
    const Case cases[] = {
        {"task", kTid, "ou=tasks,ou=nuv-config",
         [](CNUVDomain& d) { return d.CreateTask("taken-id", "a"); }},
        {"event", kEid, "ou=event-tasks,ou=nuv-config",
         [](CNUVDomain& d) { return d.RaiseEvent("taken-id", "a"); }},
    };
    CNUVDomain domain(AdminBundle(kDirectFlags));
    ASSERT_TRUE(domain.Get("", 0, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabSeed seed(*lab);
        SetCounter(c.document, "7");
        // A rival takes 7 right after the counter moved past it.
        TriggerRecorder counters(*core, "CNUVDocument");
        bool taken = false;
        counters.Run("MODIFIED", [&](const std::string& document) {
            if (document == c.document && !std::exchange(taken, true))
                Record(seed, c.container, 7);
        });
        std::string id;
        EXPECT_EQ(ErrorOf([&] { id = c.queue(domain); }), "");
        EXPECT_EQ(id, "8");
        EXPECT_EQ(Counter(c.document), "9");
        EXPECT_THAT(Values(LabSeed::Dn("x-nuv-id=8", c.container), "x-nuv-task"),
                    testing::ElementsAre("taken-id"));
    }
    ResetQueues();
}

// An account made with id 0 whose id another account was given meanwhile
// (explicitly, past the counter) takes the counter's next id: two accounts
// of one number could not be told apart by it.
TEST_F(DomainCountersTest, AnAccountWhoseIdWasTakenMeanwhileGetsTheNextOne)
{
    const std::string users = std::string("ou=users,") + DirectoryLab::kBaseDn;
    struct Case {
        const char* name;
        const char* document;
        std::function<void(LabSeed&)> rival;
        std::function<void(CNUVDomain&, LabSeed&)> add;
        std::string dn;
        const char* attr;
    };
    const Case cases[] = {
        {"group", kGid, [](LabSeed& s) { s.Group("rival", 2700); },
         [](CNUVDomain& d, LabSeed&) { d.AddGroup("mine", "", {}, 0); },
         "cn=mine," + users, "gidNumber"},
        {"user", kUid, [](LabSeed& s) { s.User("rival", 2700); },
         [](CNUVDomain& d, LabSeed& s) {
             s.AdoptPrincipal("mine");
             d.AddUser("mine", "Mine-pw-1", "local", "/home/mine", "", "/bin/bash", "Mine,,,", "",
                       "Mine", "counted", "", 2500, 0, false);
         },
         "uid=mine," + users, "uidNumber"},
    };
    lab->KadminLocal("addpol counted");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabSeed seed(*lab);
        CNUVDomain domain(AdminBundle(kDirectKadmFlags));
        SetCounter(c.document, "2700");
        TriggerRecorder counters(*core, "CNUVDocument");
        bool taken = false;
        counters.Run("MODIFIED", [&](const std::string& document) {
            if (document == c.document && !std::exchange(taken, true))
                c.rival(seed);
        });
        EXPECT_EQ(ErrorOf([&] { c.add(domain, seed); }), "");
        EXPECT_EQ(Value(c.dn, c.attr), "2701");
        EXPECT_EQ(Counter(c.document), "2702");
        if (!Value(c.dn, c.attr).empty())
            lab->Modify("dn: " + c.dn + "\nchangetype: delete\n");
    }
    lab->KadminLocal("delpol -force counted");
    // The new user joined the domain users.
    lab->Modify("dn: cn=domain-users," + users + "\nchangetype: modify\nreplace: memberUid\n");
}

// A counter that writers which once raced left with several values: the
// highest counts (the ids below it may have been handed out), and the
// write-back leaves the one successor.
TEST_F(DomainCountersTest, SeveralStoredValuesAreAllReplaced)
{
    struct Case {
        const char* name;
        unsigned int (CNUVDomain::*next)(bool);
        const char* document;
        std::vector<std::string> stored;
        unsigned int id;
        const char* after;
    };
    const Case cases[] = {
        {"user counter", &CNUVDomain::NextUID, kUid, {"2604", "2602"}, 2604, "2605"},
        {"user counter, highest last", &CNUVDomain::NextUID, kUid, {"2602", "2604"}, 2604, "2605"},
        {"task counter", &CNUVDomain::NextTID, kTid, {"7", "9", "8"}, 9, "10"},
    };
    CNUVDomain domain(AdminBundle(kDirectFlags));
    ASSERT_TRUE(domain.Get("", 0, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string values;
        for (const std::string& value : c.stored)
            values += "documentVersion: " + value + "\n";
        lab->Modify("dn: " + CounterDn(c.document) +
                    "\nchangetype: modify\nreplace: documentVersion\n" + values);
        unsigned int id = 0;
        StderrOf([&] { id = (domain.*c.next)(true); });
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(Values(CounterDn(c.document), "documentVersion"),
                  std::vector<std::string>{c.after});
    }
}

// Four programs take ids at once from a counter without a stored value:
// each id goes to one of them, the counter keeps one value, and each
// program tells of the counter swaps it made, not of those refused.
TEST_F(DomainCountersTest, ProgramsAtOnceShareNoIdOfACounterWithoutValue)
{
    constexpr int kPrograms = 4;
    constexpr int kIds = 10;
    SetCounter(kGid, "");
    TempDir out;
    const std::vector<int> statuses = RunInChildrenAtOnce(kPrograms, [&](int number) {
        std::ofstream ids(out / std::to_string(number));
        const std::string log = StderrOf([&] {
            CNUVDomain domain(AdminBundle(kDirectFlags));
            for (int i = 0; i < kIds; ++i)
                ids << domain.NextGID(true) << "\n";
        });
        ids << "notices " << Occurrences(log, "Modifying object document") << "\n";
        return 0;
    });
    std::multiset<std::string> handed;
    for (int number = 0; number < kPrograms; ++number) {
        EXPECT_EQ(ExitCode(statuses[number]), 0);
        std::istringstream lines(ReadFile(out / std::to_string(number)));
        int count = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("notices ", 0) == 0) {
                EXPECT_EQ(line, "notices " + std::to_string(kIds));
                continue;
            }
            handed.insert(line);
            ++count;
        }
        EXPECT_EQ(count, kIds);
    }
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), handed.size());
    EXPECT_EQ(Values(CounterDn(kGid), "documentVersion").size(), 1u);
}

// Two programs at once, each with its own bundle: every id that a counter
// hands out is handed out once, every group made with gid 0 gets a gid of
// its own, and every task queued is there.
TEST_F(DomainCountersTest, TwoBundlesAtOnceNeverShareAnId)
{
    constexpr int kRounds = 15;
    struct Worker {
        CNUVConnectionPtr bundle;
        std::vector<unsigned int> gids;
        std::vector<unsigned int> uids;
        std::vector<std::string> tasks;
        std::string error;
    };
    Worker workers[2];
    for (Worker& worker : workers) {
        worker.bundle = AdminBundle(kDirectFlags);
        worker.bundle->ldap(); // bound here, from this thread's credentials
    }
    const auto work = [](Worker& worker, int number) {
        try {
            CNUVDomain domain(worker.bundle);
            if (!domain.Get("", 0, true))
                throw std::runtime_error("the domain did not load");
            for (int round = 0; round < kRounds; ++round) {
                const std::string tag = std::to_string(number) + "-" + std::to_string(round);
                worker.gids.push_back(domain.NextGID(true));
                worker.uids.push_back(domain.NextUID(true));
                domain.AddGroup("race-" + tag, "", {}, 0);
                worker.tasks.push_back(domain.CreateTask("race", tag));
            }
        } catch (const std::exception& e) {
            worker.error = e.what();
        }
    };
    {
        std::thread first(work, std::ref(workers[0]), 0);
        std::thread second(work, std::ref(workers[1]), 1);
        first.join();
        second.join();
    }
    const std::string groups =
        lab->Search(std::string("ou=users,") + DirectoryLab::kBaseDn, "(cn=race-*)", "one",
                    {"gidNumber"});
    for (const std::string& dn : ChildDns(std::string("ou=users,") + DirectoryLab::kBaseDn,
                                          "(cn=race-*)"))
        lab->Modify("dn: " + dn + "\nchangetype: delete\n");
    const std::string queued = lab->Search(std::string("ou=tasks,ou=nuv-config,") +
                                               DirectoryLab::kBaseDn,
                                           "(x-nuv-task=race)", "one", {"x-nuv-id"});
    ResetQueues();

    for (const Worker& worker : workers)
        ASSERT_EQ(worker.error, "");
    // Each counter hands out each of its ids once.
    for (auto counter : {&Worker::gids, &Worker::uids}) {
        std::multiset<unsigned int> ids;
        for (const Worker& worker : workers)
            ids.insert((worker.*counter).begin(), (worker.*counter).end());
        EXPECT_EQ(std::set<unsigned int>(ids.begin(), ids.end()).size(), 2u * kRounds);
    }
    std::multiset<std::string> gids;
    std::multiset<std::string> taskIds;
    for (const Worker& worker : workers)
        taskIds.insert(worker.tasks.begin(), worker.tasks.end());
    std::istringstream lines(groups);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("gidNumber: ", 0) == 0)
            gids.insert(line.substr(11));
    EXPECT_EQ(gids.size(), 2u * kRounds);
    EXPECT_EQ(std::set<std::string>(gids.begin(), gids.end()).size(), gids.size());
    EXPECT_EQ(taskIds.count(""), 0u);
    EXPECT_EQ(std::set<std::string>(taskIds.begin(), taskIds.end()).size(), 2u * kRounds);
    EXPECT_EQ(Occurrences(queued, "x-nuv-id: "), 2 * kRounds);
    // Each group made and each task queued woke the daemons once.
    EXPECT_EQ(Rpc().broadcasts.size(), 4u * kRounds);
}

} // namespace

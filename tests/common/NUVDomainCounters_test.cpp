// The domain's id counters against the lab's slapd, through the real LDAP
// module and real bundles: the counter documents of the lab's seed set to
// the value of each case, the ids in use seeded as root, directly and over
// the daemon path (the "nuv-rpc" stand-in takes the write-back).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVDomain.h"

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

} // namespace

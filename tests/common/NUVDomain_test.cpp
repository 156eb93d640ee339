// The domain object against the lab's slapd, through the real LDAP module
// and real bundles, directly (0x301) and over the daemon path (0x305) with
// the "nuv-rpc" stand-in as the daemon: loading the base entry, its
// organisation attributes and their update, the task-history depth, the
// server timestamp and the refused removal.
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NUVDomain.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

// Base DN of the lab's domain entry; Get reads it with a single base-scope search filtered on
// dcObject, as the first test checks.
const std::string kBase = DirectoryLab::kBaseDn;
// Entry holding the task-history depth; TearDown rewrites it with depth 10, which TaskHistory
// expects to find at start.
const std::string kTaskSettings = "cn=task-settings,ou=tasks,ou=nuv-config," + kBase;
// Entry holding the server timestamp, read separately from the domain entry; TearDown rewrites it
// with the value ServerTimestamp expects.
const std::string kTimestamp = "cn=server-timestamp,ou=nuv-config," + kBase;
// Operation name that TriggerRecorder filters on, so only the domain's triggers are counted.
const char* const kOpname = "CNUVDomain";

// One updatable organisation attribute: its bit in Update's mask, its LDAP name on the base entry,
// and the getter that reads it from the cached entry.
struct Attribute {
    unsigned bit;
    const char* name;
    std::string (CNUVDomain::*getter)();
};

// The order must match Update's argument order (org, state, telephon, address, desc), because
// UpdateOne puts the value at the same index; TearDown uses the names to clear the base entry.
const Attribute kAttributes[] = {
    {kDomainOrg, "o", &CNUVDomain::org},
    {kDomainState, "st", &CNUVDomain::state},
    {kDomainTelephon, "telephoneNumber", &CNUVDomain::telephon},
    {kDomainAddress, "postalAddress", &CNUVDomain::address},
    {kDomainDesc, "description", &CNUVDomain::desc},
};

// Update with one value at the attribute's place and the others empty.
void UpdateOne(CNUVDomain& domain, unsigned mask, const Attribute& attribute,
               const std::string& value)
{
    // All five start empty and only the slot whose address matches gets the value, so `attribute`
    // must be an element of kAttributes, or every argument stays empty. For state (index 1) the
    // call becomes Update(mask, "", value, "", "", "").
    std::string values[5];
    for (size_t i = 0; i < std::size(kAttributes); ++i)
        if (&kAttributes[i] == &attribute)
            values[i] = value;
    // All five values are always passed; the mask alone decides which are applied, which
    // UpdateOneBitAtATime relies on when it sends "ignored" under the other bits.
    domain.Update(mask, values[0], values[1], values[2], values[3], values[4]);
}

class DomainLabTest : public LabCoreTest {
protected:
    // Puts the seeded state back after each test so that tests do not see one another's changes:
    // no organisation attributes on the base, and fresh task-settings and timestamp entries.
    void TearDown() override
    {
        // Without a lab only the base fixture's teardown runs.
        if (lab != nullptr) {
            // The seed's domain entry, task settings and server timestamp.
            std::string ldif;
            // Only attributes that are present get a delete, since an LDAP delete of an absent
            // attribute makes the whole modify fail.
            for (const Attribute& attribute : kAttributes)
                if (!Values(kBase, attribute.name).empty())
                    ldif += std::string("delete: ") + attribute.name + "\n-\n";
            // When no attribute is left over, the modify is skipped.
            if (!ldif.empty())
                lab->Modify("dn: " + kBase + "\nchangetype: modify\n" + ldif);
            Put(kTaskSettings, "x-nuv-task-settings-object", "task-settings",
                "x-nuv-task-history: 10\n");
            Put(kTimestamp, "x-nuv-timestamp-object", "server-timestamp",
                "x-nuv-timestamp: Mon, 01 Jan 2024 00:00:00 +0000\n");
        }
        LabCoreTest::TearDown();
    }

    // The entry as root writes it anew.
    void Put(const std::string& dn, const std::string& cls, const std::string& cn,
             const std::string& attrs)
    {
        // An existing entry is deleted first, because an add on an existing DN fails; this also
        // replaces an entry of another class, such as the organizationalRole that TaskHistory
        // writes.
        if (!lab->Search(dn, "(objectClass=*)", "base").empty())
            lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        // `attrs` must be complete LDIF lines ending in a newline, or empty.
        lab->Modify("dn: " + dn + "\nobjectClass: " + cls + "\ncn: " + cn + "\n" + attrs);
    }
    // The entry must exist, or the modify fails.
    void Delete(const std::string& dn) { lab->Modify("dn: " + dn + "\nchangetype: delete\n"); }
    // Sets a single value, creating the attribute when it is absent, as LDAP replace does.
    void Replace(const std::string& dn, const std::string& attr, const std::string& value)
    {
        lab->Modify("dn: " + dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr + ": " +
                    value + "\n");
    }
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(DomainLabTest, GetLoadsTheCoresDomainWhateverTheName)
{
    Replace(kBase, "o", "Lab Org");
    Replace(kBase, "description", "the lab");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    // These facts are available before any entry is loaded.
    EXPECT_EQ(domain.version(), "1.7");
    EXPECT_EQ(domain.kind(), "NUV_DOMAIN");
    EXPECT_EQ(domain.base(), "");
    const std::string invalid = "Check error NUV object isn't valid.";
    // Entry accessors, Refresh and Update all refuse until Get has loaded the entry.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain.org(); }), invalid);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain.server_timestamp(); }), invalid);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain.Refresh(0, false); }), invalid);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain.Update(kDomainOrg, "x", "", "", "", ""); }),
              invalid);

    // The name and level passed to Get are not used for the lookup: the same base search runs, and
    // name and level then come from the core.
    std::string operations = OperationsOf(bundle, [&] {
        EXPECT_TRUE(domain.Get("anything at all", 3, false));
    });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("SRCH base=\"" + kBase + "\" scope=0 deref=0 "
                                      "filter=\"(objectClass=dcObject)\""));
    EXPECT_EQ(domain.name(), DirectoryLab::kDomain);
    EXPECT_EQ(domain.level(), 0);
    // After Get, reads come from the cached entry, so no directory operation is logged; absent
    // attributes read as "".
    operations = OperationsOf(bundle, [&] {
        EXPECT_EQ(domain.org(), "Lab Org");
        EXPECT_EQ(domain.desc(), "the lab");
        EXPECT_EQ(domain.state(), "");
        EXPECT_EQ(domain.telephon(), "");
        EXPECT_EQ(domain.address(), "");
        EXPECT_EQ(domain.org(), "Lab Org");
    });
    EXPECT_EQ(operations, "");
}

TEST_F(DomainLabTest, AMissingDomainIsNotFound)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    // Connects before DOMAIN_DN is pointed elsewhere, so only the domain lookup searches the
    // missing DN.
    bundle->ldap();
    core->SetSettingsValue("DOMAIN_DN", "dc=elsewhere,dc=test");
    CNUVDomain domain(bundle);
    ExpectNotFound(domain, "", "Object domain '.lab.test' not found.");
}

// ---------------------------------------------------------------------------
// Update

TEST_F(DomainLabTest, UpdateOneBitAtATime)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    ASSERT_TRUE(domain.Get("", 0, false));
    TriggerRecorder triggers(*core, kOpname);
    for (const Attribute& attribute : kAttributes) {
        SCOPED_TRACE(attribute.name);
        // Cleared for each attribute, so the five updates below yield five MODIFIED triggers,
        // including the one that sends nothing.
        triggers.fired.clear();
        // Other bits do not touch the attribute; a value replaces; an empty
        // value removes; an empty value over none sends nothing.
        const unsigned others = ~attribute.bit & (kDomainOrg | kDomainState | kDomainTelephon |
                                                  kDomainAddress | kDomainDesc);
        UpdateOne(domain, attribute.bit, attribute, "first");
        // The mask lacks this attribute's bit, so "ignored" must never reach the directory.
        UpdateOne(domain, others, attribute, "ignored");
        EXPECT_THAT(Values(kBase, attribute.name), ElementsAre("first"));
        // The getter is called through its pointer-to-member and reads the cache, which must
        // follow each update.
        EXPECT_EQ((domain.*attribute.getter)(), "first");
        UpdateOne(domain, attribute.bit, attribute, "second");
        EXPECT_THAT(Values(kBase, attribute.name), ElementsAre("second"));
        UpdateOne(domain, attribute.bit, attribute, "");
        EXPECT_THAT(Values(kBase, attribute.name), IsEmpty());
        EXPECT_EQ((domain.*attribute.getter)(), "");
        // The attribute is already absent, so an empty value has nothing to remove and no MOD may
        // be sent.
        const std::string operations =
            OperationsOf(bundle, [&] { UpdateOne(domain, attribute.bit, attribute, ""); });
        EXPECT_THAT(operations, Not(HasSubstr(" MOD ")));
        EXPECT_EQ(triggers.Suffixes(), std::vector<std::string>(5, "MODIFIED"));
    }
}

TEST_F(DomainLabTest, UpdateChangesTheDirectoryInOneModification)
{
    Replace(kBase, "description", "old");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVDomain domain(bundle);
    ASSERT_TRUE(domain.Get("", 0, false));
    std::string log;
    const std::string operations = OperationsOf(bundle, [&] {
        // The expectations below show the directory and the cache after this single call with a
        // mixed mask.
        log = StderrOf([&] { domain.Update(0x2185, "Org", "", "+1 555", "1 Main St", ""); });
    });
    // All the changes travel in one LDAP modify rather than one per attribute.
    EXPECT_EQ(Occurrences(operations, " MOD dn="), 1);
    EXPECT_EQ(log, "Modifying object domain '.lab.test'...\n");
    EXPECT_THAT(Values(kBase, "o"), ElementsAre("Org"));
    EXPECT_THAT(Values(kBase, "telephoneNumber"), ElementsAre("+1 555"));
    EXPECT_THAT(Values(kBase, "postalAddress"), ElementsAre("1 Main St"));
    EXPECT_THAT(Values(kBase, "description"), IsEmpty());
    EXPECT_EQ(domain.org(), "Org");
    EXPECT_EQ(domain.desc(), "");
}

TEST_F(DomainLabTest, UpdateOverTheDaemon)
{
    Replace(kBase, "o", "Old Org");
    Replace(kBase, "description", "old");
    // Over the daemon path the update becomes one RPC carrying all five values plus the mask as a
    // decimal string, and no LDAP modify is sent.
    const CNUVConnectionPtr bundle = AdminBundle(kDaemonFlags);
    CNUVDomain domain(bundle);
    ASSERT_TRUE(domain.Get("", 0, false));
    TriggerRecorder triggers(*core, kOpname);
    RpcRecord& rpc = Rpc();

    const std::string operations = OperationsOf(
        bundle, [&] { domain.Update(kDomainOrg | kDomainDesc, "New Org", "s", "t", "a", ""); });
    EXPECT_THAT(operations, Not(HasSubstr(" MOD ")));
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-domain-org"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"address", "a"},
                                                             {"desc", ""},
                                                             {"org", "New Org"},
                                                             {"setmask", "5"},
                                                             {"state", "s"},
                                                             {"telephon", "t"}}));
    // The cached entry follows; the directory is the daemon's business.
    EXPECT_EQ(domain.org(), "New Org");
    EXPECT_EQ(domain.desc(), "");
    EXPECT_THAT(Values(kBase, "o"), ElementsAre("Old Org"));
    EXPECT_THAT(Values(kBase, "description"), ElementsAre("old"));
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));

    // An attribute the entry did not have shows in the cache too.
    domain.Update(kDomainState, "", "North", "", "", "");
    EXPECT_EQ(domain.state(), "North");
    EXPECT_THAT(Values(kBase, "st"), IsEmpty());
    rpc.requests.clear();
    triggers.fired.clear();

    // Nothing to change: no request, the trigger all the same.
    domain.Update(kDomainTelephon, "", "", "", "", "");
    EXPECT_THAT(rpc.requests, IsEmpty());
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));

    // A refused request leaves the cache and fires nothing.
    rpc.refusals["rpc-domain-org"] = "no rights";
    const std::string error =
        ErrorOfClass<ENUVRpcError>([&] { domain.Update(kDomainOrg, "Newer", "", "", "", ""); });
    EXPECT_EQ(error, "RPC error: no rights");
    EXPECT_EQ(domain.org(), "New Org");
    // The single trigger is the one from the empty update; the refused update adds none and leaves
    // the cache unchanged.
    EXPECT_EQ(triggers.fired.size(), 1u);
}

// ---------------------------------------------------------------------------
// Task history and server timestamp

TEST_F(DomainLabTest, TaskHistory)
{
    CNUVDomain domain(AdminBundle(kDirectFlags));
    // Like the other accessors, taskHistory refuses before Get.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain.taskHistory(); }),
              "Check error NUV object isn't valid.");
    ASSERT_TRUE(domain.Get("", 0, false));
    EXPECT_EQ(domain.taskHistory(), 10u);
    // Leading digits are parsed and the rest is ignored, so "12abc" reads as 12.
    Replace(kTaskSettings, "x-nuv-task-history", "12abc");
    EXPECT_EQ(domain.taskHistory(), 12u);

    // With no leading digits, an internal error names the value, the source file and the method.
    Replace(kTaskSettings, "x-nuv-task-history", "abc");
    std::string error = ErrorOfClass<ENUVInternalError>([&] { domain.taskHistory(); });
    EXPECT_THAT(error, StartsWith("Internal error Domain parameter 'x-nuv-task-history' has "
                                  "invalid value 'abc'. in NUVDomain.cpp:"));
    EXPECT_THAT(error, HasSubstr("(taskHistory)"));
    // An absent value is reported by the entry and is no number either.
    lab->Modify("dn: " + kTaskSettings + "\nchangetype: modify\ndelete: x-nuv-task-history\n");
    const std::string log = StderrOf([&] { error = ErrorOf([&] { domain.taskHistory(); }); });
    EXPECT_THAT(error, HasSubstr("has invalid value ''."));
    EXPECT_THAT(log, HasSubstr("LDAP attribute 'x-nuv-task-history' not found"));

    // A missing entry: 0 with a warning, also when the base search finds no
    // result set at all.
    Delete(kTaskSettings);
    unsigned depth = 1;
    EXPECT_EQ(StderrOf([&] { depth = domain.taskHistory(); }),
              "-- WARNING:\nObject object 'Task settings' not found.\n--\n\n");
    EXPECT_EQ(depth, 0u);
    // An entry of another class is handled like a missing one.
    Put(kTaskSettings, "organizationalRole", "task-settings", "");
    EXPECT_EQ(StderrOf([&] { depth = domain.taskHistory(); }),
              "-- WARNING:\nObject object 'Task settings' not found.\n--\n\n");
    EXPECT_EQ(depth, 0u);
}

TEST_F(DomainLabTest, ServerTimestamp)
{
    Replace(kBase, "o", "Lab Org");
    CNUVDomain domain(AdminBundle(kDirectFlags));
    ASSERT_TRUE(domain.Get("", 0, false));
    EXPECT_EQ(domain.server_timestamp(), "Mon, 01 Jan 2024 00:00:00 +0000");
    // Its own entry: the domain's stays.
    EXPECT_EQ(domain.org(), "Lab Org");
    // Reading the timestamp does not replace the cached domain entry.
    EXPECT_EQ(domain.entity()->dn, kBase);

    Delete(kTimestamp);
    std::string stamp;
    EXPECT_EQ(StderrOf([&] { stamp = domain.server_timestamp(); }),
              "-- WARNING:\nObject object 'Server timestamp' not found.\n--\n\n");
    // Without its entry, the timestamp falls back to this marker after a warning.
    EXPECT_EQ(stamp, "NO_TIMESTAMP");
    EXPECT_EQ(domain.org(), "Lab Org");
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(DomainLabTest, TheDomainIsNeverRemoved)
{
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        SCOPED_TRACE(flags);
        CNUVDomain domain(AdminBundle(flags));
        TriggerRecorder triggers(*core, kOpname);
        const std::string refusal = "Domain can not be removed.";
        // The refusal comes before the validity check, since Remove is refused even before Get.
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { domain.Remove(true); }), refusal);
        ASSERT_TRUE(domain.Get("", 0, false));
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { domain.Remove(false); }), refusal);
        // The flag chooses between throwing and returning false.
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { domain.CheckRemoval(false); }), refusal);
        EXPECT_FALSE(domain.CheckRemoval(true));
        // A refused removal leaves the loaded object valid and fires no trigger.
        EXPECT_TRUE(domain.IsValid());
        EXPECT_THAT(triggers.fired, IsEmpty());
        if (flags == kDaemonFlags) {
            // On the daemon path the refusal is local, so no request is sent.
            EXPECT_THAT(Rpc().requests, IsEmpty());
        }
    }
}

TEST_F(DomainLabTest, ADomainMayHoldItsBundlesLastReference)
{
    CNUVConnectionPtr bundle = AdminBundle(kDaemonFlags);
    const std::weak_ptr<CNUVConnection> watch = bundle;
    // Once the pointer is moved, the domain is the bundle's only owner.
    auto domain = std::make_unique<CNUVDomain>(std::move(bundle));
    ASSERT_TRUE(domain->Get("", 0, false));
    // Using the daemon path after that must not leave another reference to the bundle behind.
    domain->Update(kDomainDesc, "held", "", "", "", "");
    domain.reset();
    // Destroying the domain must release the bundle, so the weak pointer expires.
    EXPECT_TRUE(watch.expired());
}

} // namespace

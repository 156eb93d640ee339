// The directory object base against the lab's slapd, through the real LDAP
// module and real bundles: directly (flags 0x301) and over the daemon path
// (0x305), where the "nuv-rpc" stand-in plays the daemon. A small kind of
// its own drives the base: "device" entries below ou=hosts, read at level 0
// (cn) and level 1 (also the description). slapd's log counts the reads,
// the stand-in's record the requests, a trigger recorder the triggers.
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NUVObjects.h"
#include "NUVUtils.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace nuvtest {

// Kind record: "NUV_TEST" is the code kind() returns and the removal request sends as "type".
// "test object" appears in messages such as "Object test object 'nobody' not found." "ou=hosts" is
// the container, which the base resolves to kHosts.
constexpr nuv_object_kind kKindTest = {"NUV_TEST", "test object", "ou=hosts"};

// A kind with the knobs the tests turn: a system object, a CheckRemoval
// that refuses or throws. Names are checked as host group names.
class CNUVTestKind : public CNUVObject {
public:
    // allow lets CheckRemoval pass. refuse makes it return false without a message. raise throws
    // ENUVError unless quiet, and returns false when quiet.
    enum class Removal { allow, refuse, raise };

    // The connection pointer is moved into the base, so the object may be the bundle's last owner.
    explicit CNUVTestKind(CNUVConnectionPtr connection)
        : CNUVObject(kKindTest, std::move(connection))
    {
    }

    std::string cn()
    {
        // Throws a check error on an unloaded object; once any level is loaded, level 0 needs no
        // further read.
        EnsureInfoLevel(0);
        return FirstValue("cn");
    }
    std::string desc()
    {
        // On an object loaded at level 0, the first call searches once with the description and
        // raises the level to 1; later calls read nothing.
        EnsureInfoLevel(1);
        return FirstValue("description");
    }

    void Create(const std::string& name, const std::string& desc)
    {
        // Validation runs before StartOperation, so a refused name throws with no trigger fired
        // and nothing written.
        ValidateProperty(0, &name, nullptr, false);
        const std::string opname = NUV_OPNAME;
        // A false StartOperation ends the creation quietly, with no error.
        if (!StartOperation(opname, aoAdd, name, "", false))
            return;
        // Taking the new name replaces whatever a previous Get left, so the creation starts from a
        // cleared object.
        m_name = name;
        // The request is built on both paths; on the daemon path it is what goes out, as
        // rpc-test-add with the name and description.
        nuv_rpc_request request;
        request.name = "rpc-test-add";
        request.addArg("name", name);
        request.addArg("desc", desc);
        // On the direct path the entry is built locally: DN from the name below the container,
        // class device, the cn, and a description only when one is given.
        if (!IsRpc()) {
            EnsureEntity();
            // The name is passed as the value of cn, so names holding commas, plus signs or equals
            // signs still give one entry right below the container.
            m_entity->dn = ChildDn("cn", name, m_base);
            m_entity->values.emplace("objectClass", "device");
            m_entity->values.emplace("cn", name);
            if (!desc.empty())
                m_entity->values.emplace("description", desc);
            // The entity already carries every level-1 attribute, so desc() needs no read after
            // creation.
            m_level = 1;
        }
        CreateOnPath(request);
        // ADDED fires here; if the request or write above throws, this line is never reached.
        CommitOperation(opname, aoAdd, true, false);
    }

    // Needs a loaded object and raises a check error otherwise. Mask bit 0x4 selects the
    // description.
    void Update(unsigned mask, const std::string& desc)
    {
        const std::string opname = NUV_OPNAME;
        if (!StartOperation(opname, aoModify, m_name, "", false))
            return;
        // The current description must be loaded so ReplaceOrRemove can compare the new value with
        // the stored one.
        EnsureInfoLevel(1);
        nuv_attr_changes changes;
        // The description change is recorded only under bit 0x4 of the mask. A nonzero mask that
        // yields no change is refused later as an empty argument.
        ReplaceOrRemove(0x4, mask, "description", desc, FirstValue("description"), changes);
        nuv_rpc_request request;
        request.name = "rpc-test-set";
        // The mask goes as decimal text, so 0x4 is sent as "4".
        request.addArg("setmask", u2str(mask));
        request.addArg("name", m_name);
        request.addArg("desc", desc);
        // On the daemon path only the request goes out and the cached entity takes the new value;
        // the directory entry stays as it was.
        UpdateOnPath(mask, changes, request);
        CommitOperation(opname, aoModify, true, false);
    }

    void InternalSave(std::ostream&, bool) override {}
    // An empty name keeps the loaded one, which is how Refresh reads again under the same name.
    void InternalGet(std::string name, nuv_info_level level, bool quiet) override
    {
        if (!name.empty())
            m_name = name;
        EnsureEntity();
        // Level 0 asks for cn and objectClass; level 1 adds the description, as the slapd log line
        // "SRCH attr=cn objectClass description" shows.
        std::list<std::string> attrs = {"cn", "objectClass"};
        if (level >= 1)
            attrs.push_back("description");
        // One-level search in the container, with the name placed in the filter as a value; a name
        // such as "2501)(cn=*" matches no entry.
        const std::shared_ptr<INUVLdapQuery> found = m_conn->ldap()->Search(
            m_base, AndFilter("objectClass=device", "cn", m_name), attrs, alsOneLevel);
        // Cleared before fetching, so a missing entry leaves the object invalid instead of keeping
        // the old content; a Refresh after deletion returns false this way.
        m_entity->Clear();
        if (found) {
            found->First();
            found->Fetch(m_entity);
        }
        // The level changes only when an entry was found; a miss is logged unless quiet.
        if (m_entity->IsValid())
            m_level = level;
        else if (!quiet)
            LogNotFound(m_name);
    }
    void InternalNotice(aoOperation op, const std::string& name, const std::string& detail) override
    {
        NoticeOperation(op, name, detail);
    }
    // A true flag makes the base refuse removal with a warning, before any removal trigger fires.
    bool IsSystemObject() override { return system; }
    // When quiet, a raise setting returns false instead of throwing.
    bool CheckRemoval(bool quiet) override
    {
        if (removal == Removal::raise && !quiet)
            throw ENUVError("Test object is in use.", "");
        return removal == Removal::allow;
    }
    // In maintenance mode every id and value passes. Id 0 is the name, checked as a host group
    // name. Other ids are refused with an "Unknown ... property ID (n)" text, thrown when no error
    // string is given and quiet is false.
    bool ValidateProperty(int id, const void* value, std::string* error, bool quiet) override
    {
        if (m_core->MaintenanceMode())
            return true;
        if (id == 0)
            return ValidateWith("HostGroupName", value, error, quiet);
        return PropertyRefused(UnknownPropertyText(id), error, quiet);
    }
    // Removing by name lets an object that a Get only named, without finding it, still run the
    // removal triggers.
    void Remove(bool byName) override { RunRemoval(NUV_OPNAME, byName); }
    bool Get(const std::string& name, nuv_info_level level, bool quiet) override
    {
        // A refused name stops Get before any directory read.
        return NameAccepted(name, nullptr, false, quiet) && ReadByName(NUV_OPNAME, name, level, quiet);
    }

    // Public so the removal cases can switch these per object.
    bool system = false;
    Removal removal = Removal::allow;
};

} // namespace nuvtest

namespace {

// The container DN the base resolves "ou=hosts" to, below the lab's base DN.
const std::string kHosts = std::string("ou=hosts,") + DirectoryLab::kBaseDn;
// Trigger actions of this kind carry this text before the ':'.
const char* const kOpname = "CNUVTestKind";

class ObjectLabTest : public LabCoreTest {
protected:
    // Only entries still present are deleted, so entries a test already removed are skipped
    // without an error.
    void TearDown() override
    {
        for (const std::string& dn : m_added)
            if (!lab->Search(dn, "(objectClass=*)", "base").empty())
                lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        LabCoreTest::TearDown();
    }

    // Adds the entry of a test object as root; removed again after the test.
    std::string Seed(const std::string& name, const std::string& desc = "")
    {
        // Recorded before the add, so teardown also covers an add that fails partway.
        const std::string dn = ChildDn("cn", name, kHosts);
        m_added.push_back(dn);
        lab->Modify("dn: " + dn + "\nobjectClass: device\ncn: " + name + "\n" +
                    (desc.empty() ? "" : "description: " + desc + "\n"));
        return dn;
    }
    // The created object's entry is removed after the test too.
    void Forget(const std::string& name) { m_added.push_back(ChildDn("cn", name, kHosts)); }

private:
    // DNs to delete in teardown, in the order they were recorded.
    std::vector<std::string> m_added;
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(ObjectLabTest, GettersNeedALoadedObjectAndReadNoMore)
{
    Seed("t1", "first");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVTestKind object(bundle);
    // An object that was never loaded has no name and no entry, so each getter, Refresh and
    // CheckConsistency throws this same check error instead of returning a value.
    const std::string invalid = "Check error NUV object isn't valid.";
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.name(); }), invalid);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.cn(); }), invalid);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.Refresh(-1, true); }), invalid);
    std::string error = "stale";
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.CheckConsistency(error); }), invalid);

    // Each search slapd handles writes one line with this text to its log, so counting it in a
    // slice of the log gives the number of directory reads.
    const char* const search = " SRCH base=";
    // A Get at level 1 takes one search, which already brings the description.
    EXPECT_EQ(Occurrences(OperationsOf(bundle, [&] { ASSERT_TRUE(object.Get("t1", 1, false)); }),
                          search),
              1);
    EXPECT_TRUE(object.IsValid());
    EXPECT_EQ(object.level(), 1);
    // Once level 1 is loaded, both cn() and desc() are answered from the cached entry, twice over,
    // with no search at all.
    EXPECT_EQ(Occurrences(OperationsOf(bundle,
                                       [&] {
                                           for (int i = 0; i < 2; ++i) {
                                               EXPECT_EQ(object.name(), "t1");
                                               EXPECT_EQ(object.cn(), "t1");
                                               EXPECT_EQ(object.desc(), "first");
                                           }
                                       }),
                          search),
              0);
    // CheckConsistency on a loaded object succeeds and empties the error text, which held "stale"
    // before.
    EXPECT_TRUE(object.CheckConsistency(error));
    EXPECT_EQ(error, "");
}

TEST_F(ObjectLabTest, AMissingObjectIsNotFound)
{
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    bundle->ldap();
    CNUVTestKind object(bundle);
    // The name is acceptable but no entry carries it, so Get reports the kind's text with the name
    // in quotes.
    ExpectNotFound(object, "nobody", "Object test object 'nobody' not found.");
}

TEST_F(ObjectLabTest, ACreateAfterAGetStartsCleared)
{
    Seed("t1", "first");
    Forget("t2");
    CNUVTestKind object(AdminBundle(kDirectFlags));
    ASSERT_TRUE(object.Get("t1", 1, false));
    // The object held t1 with "first"; creating t2 with an empty description must not carry
    // "first" over, either in the cache or in the directory.
    object.Create("t2", "");
    EXPECT_TRUE(object.IsValid());
    EXPECT_EQ(object.name(), "t2");
    EXPECT_EQ(object.desc(), "");
    const std::string dn = ChildDn("cn", "t2", kHosts);
    EXPECT_THAT(Values(dn, "cn"), ElementsAre("t2"));
    EXPECT_THAT(Values(dn, "description"), IsEmpty());
}

TEST_F(ObjectLabTest, NamesAreCheckedUnlessInMaintenance)
{
    // The entry exists, so a maintenance-mode Get further down can find it even though the
    // validator refuses its name.
    Seed("bad!name");
    CNUVTestKind object(AdminBundle(kDirectFlags));
    const std::string refusal = "Incorrect name of object host group 'bad!name'.";
    ExpectNameRefused(object, "bad!name", refusal);
    // A bad value is refused before anything happens; the error is the
    // plain one, with the validator's text.
    TriggerRecorder triggers(*core, kOpname);
    EXPECT_THAT(ErrorOfClass<ENUVError>([&] { object.Create("bad!name", ""); }),
                HasSubstr(refusal));
    std::string error;
    // For an unknown id the value is never looked at; quiet with an error string stores the text
    // and returns false instead of throwing.
    EXPECT_FALSE(object.ValidateProperty(7, &error, &error, true));
    EXPECT_EQ(error, "Unknown object test object property ID (7)");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { object.ValidateProperty(7, &error, nullptr, false); }),
              error);

    // In maintenance mode both the name check and the property check accept everything.
    core->SetMaintenanceMode(true);
    EXPECT_TRUE(object.Get("bad!name", 0, false));
    EXPECT_TRUE(object.ValidateProperty(7, &error, nullptr, false));
    core->SetMaintenanceMode(false);
    // The refused Create fired no trigger, because validation runs before StartOperation.
    EXPECT_THAT(triggers.fired, IsEmpty());
}

// ---------------------------------------------------------------------------
// Levels

TEST_F(ObjectLabTest, LevelsAreReadOnDemand)
{
    Seed("t1", "first");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVTestKind object(bundle);
    // A negative level is refused as an empty argument before the object's validity is checked.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.EnsureInfoLevel(-1); }),
              "Check error Argument is empty for 'EnsureInfoLevel'.");
    ASSERT_TRUE(object.Get("t1", 0, false));

    // A getter of level 1 reads once, with the description.
    std::string operations = OperationsOf(bundle, [&] {
        EXPECT_EQ(object.desc(), "first");
        EXPECT_EQ(object.desc(), "first");
    });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("SRCH attr=cn objectClass description"));
    EXPECT_EQ(object.level(), 1);

    // Refresh(-1) reads again at the loaded level, a level given at that one.
    lab->Modify("dn: " + ChildDn("cn", "t1", kHosts) +
                "\nchangetype: modify\nreplace: description\ndescription: second\n");
    // Refresh(-1) reads again at the loaded level; after the desc() calls above that is level 1,
    // so the search includes the description and picks up "second".
    operations = OperationsOf(bundle, [&] { EXPECT_TRUE(object.Refresh(-1, false)); });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("SRCH attr=cn objectClass description"));
    EXPECT_EQ(object.desc(), "second");
    // The trailing newline proves the level-0 search stops at objectClass, and the level drops to
    // 0 with it.
    operations = OperationsOf(bundle, [&] { EXPECT_TRUE(object.Refresh(0, false)); });
    EXPECT_THAT(operations, HasSubstr("SRCH attr=cn objectClass\n"));
    EXPECT_EQ(object.level(), 0);

    // An object gone from the directory is no longer valid.
    lab->Modify("dn: " + ChildDn("cn", "t1", kHosts) + "\nchangetype: delete\n");
    // With the entry deleted the search returns nothing; the cleared entity leaves the object
    // invalid, so later level checks throw.
    EXPECT_FALSE(object.Refresh(-1, true));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.EnsureInfoLevel(0); }),
              "Check error NUV object isn't valid.");
}

// ---------------------------------------------------------------------------
// The operation protocol

TEST_F(ObjectLabTest, TriggersOfEachOperation)
{
    Forget("t1");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    bundle->ldap();
    CNUVTestKind object(bundle);
    TriggerRecorder triggers(*core, kOpname);
    std::string log = StderrOf([&] {
        // A quiet Get of a missing entry logs nothing but still names the object "t1" for the
        // operations that follow.
        ASSERT_FALSE(object.Get("t1", 0, true));
        object.Create("t1", "first");
        object.Update(0x4, "second");
        object.Remove(false);
    });
    // The Get fires nothing, Create fires ADDED, Update fires MODIFIED, and the removal fires its
    // three steps in order.
    EXPECT_THAT(triggers.Suffixes(),
                ElementsAre("ADDED", "MODIFIED", "CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
    // Each action reads "CNUVTestKind:<suffix>" and carries the object's name, a false flag and
    // the bundle the object was built on.
    for (const TriggerRecorder::Fired& fired : triggers.fired) {
        EXPECT_EQ(fired.action.substr(0, fired.action.find(':')), kOpname);
        EXPECT_EQ(fired.argument, "t1");
        EXPECT_FALSE(fired.flag);
        EXPECT_EQ(fired.connection, bundle.get());
    }
    // Only the three operations print a progress line; the quiet Get prints none.
    EXPECT_EQ(log, "Creating object test object 't1'...\nModifying object test object 't1'...\n"
                   "Removing object test object 't1'...\n");
    EXPECT_FALSE(object.IsValid());
    EXPECT_EQ(lab->Search(ChildDn("cn", "t1", kHosts), "(objectClass=*)", "base"), "");
}

TEST_F(ObjectLabTest, ARefusedRemovalRemovesNothing)
{
    const std::string dn = Seed("t1");
    // One way a removal is stopped, with the stderr warning it gives, the error text it throws and
    // the trigger suffixes expected.
    struct Case {
        const char* what;
        std::function<void(CNUVTestKind&, TriggerRecorder&)> refuse;
        const char* warning; // "" for none
        const char* error;   // "" for none
        std::vector<std::string> fired;
    };
    // The trigger cases stop at CHECK_REMOVAL with a warning. A system object warns without firing
    // anything. A false CheckRemoval stops silently, and a throwing one surfaces its own message.
    const Case cases[] = {
        {"the check trigger refuses",
         [](CNUVTestKind&, TriggerRecorder& t) { t.Refuse("CHECK_REMOVAL"); },
         "Not all conditions are satisfied for the removal of 't1'.", "", {"CHECK_REMOVAL"}},
        {"the check trigger throws",
         [](CNUVTestKind&, TriggerRecorder& t) { t.Throw("CHECK_REMOVAL"); },
         "Not all conditions are satisfied for the removal of 't1'.", "", {"CHECK_REMOVAL"}},
        {"a system object", [](CNUVTestKind& o, TriggerRecorder&) { o.system = true; },
         "System object t1 can not be removed\n", "", {}},
        {"CheckRemoval is false",
         [](CNUVTestKind& o, TriggerRecorder&) { o.removal = CNUVTestKind::Removal::refuse; }, "",
         "", {}},
        {"CheckRemoval throws",
         [](CNUVTestKind& o, TriggerRecorder&) { o.removal = CNUVTestKind::Removal::raise; }, "",
         "Test object is in use.", {}},
    };
    // Each case gets a fresh object and recorder, so flags and refusals from one case do not leak
    // into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CNUVTestKind object(AdminBundle(kDirectFlags));
        ASSERT_TRUE(object.Get("t1", 0, false));
        TriggerRecorder triggers(*core, kOpname);
        c.refuse(object, triggers);
        std::string error;
        // ErrorOf yields an empty string when nothing is thrown, which is what the "" error
        // columns compare against.
        const std::string log = StderrOf([&] { error = ErrorOf([&] { object.Remove(false); }); });
        EXPECT_EQ(error, c.error);
        // The base prints warnings after a "-- WARNING:" header line; cases with no warning must
        // print none.
        if (*c.warning != '\0')
            EXPECT_THAT(log, HasSubstr("-- WARNING:\n" + std::string(c.warning)));
        else
            EXPECT_THAT(log, Not(HasSubstr("WARNING")));
        EXPECT_THAT(log, Not(HasSubstr("Removing object")));
        // The system flag and CheckRemoval are consulted before CHECK_REMOVAL fires, so those
        // three cases record no trigger at all.
        EXPECT_EQ(triggers.Suffixes(), c.fired);
        EXPECT_TRUE(object.IsValid());
        // Every case leaves the seeded entry in place and the object still loaded.
        EXPECT_THAT(Values(dn, "cn"), ElementsAre("t1"));
    }
}

TEST_F(ObjectLabTest, RemovalByName)
{
    CNUVTestKind object(AdminBundle(kDirectFlags));
    TriggerRecorder triggers(*core, kOpname);
    // Neither loaded nor named.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.Remove(true); }),
              "Check error NUV object isn't valid.");
    // Named by a Get that found nothing: by name it goes ahead, with no
    // entry to delete; not by name it needs the object loaded.
    ASSERT_FALSE(object.Get("gone", 0, true));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.Remove(false); }),
              "Check error NUV object isn't valid.");
    EXPECT_THAT(triggers.fired, IsEmpty());
    // By name, the removal runs its full trigger sequence for "gone" even though no entry exists
    // to delete.
    object.Remove(true);
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
    EXPECT_EQ(triggers.fired.back().argument, "gone");
    // A change needs its object too.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.Update(0x4, "x"); }),
              "Check error NUV object isn't valid.");
}

// ---------------------------------------------------------------------------
// Defaults of the base

TEST_F(ObjectLabTest, TheBaseDefaults)
{
    Seed("t1", "first");
    const CNUVConnectionPtr bundle = AdminBundle(kDirectFlags);
    CNUVTestKind object(bundle);
    nuv_attr_changes none;
    const std::string invalid = "Check error NUV object isn't valid.";
    // No entry, or one without a DN.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.InternalCreate(nullptr); }), invalid);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.InternalUpdate(0, none, nullptr); }),
              invalid);
    // EnsureEntity makes an empty entity; it still has no DN, so an update with a nonzero mask is
    // refused as invalid.
    object.EnsureEntity();
    ASSERT_NE(object.entity(), nullptr);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.InternalUpdate(1, none, nullptr); }),
              invalid);

    ASSERT_TRUE(object.Get("t1", 1, false));
    // With the object loaded, a zero mask means nothing to change, and no LDAP operation is
    // logged.
    EXPECT_EQ(OperationsOf(bundle, [&] { object.InternalUpdate(0, none, nullptr); }), "");
    // A nonzero mask with an empty change list is refused as an empty argument, and the cached
    // description stays "first".
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { object.InternalUpdate(0x4, none, nullptr); }),
              "Check error Argument is empty for 'InternalUpdate'.");
    EXPECT_EQ(object.desc(), "first");

    // Called on the base directly: not a system object, removal allowed, and every property id
    // accepted.
    EXPECT_FALSE(object.CNUVObject::IsSystemObject());
    EXPECT_TRUE(object.CNUVObject::CheckRemoval(false));
    EXPECT_TRUE(object.CNUVObject::ValidateProperty(42, nullptr, nullptr, false));

    // Clear keeps the kind, the container and the (emptied) entry.
    const std::shared_ptr<INUVLdapEntity> entry = object.entity();
    // Clear empties the existing entry in place, so the same pointer comes back with no DN and no
    // values. The kind code and the resolved container are kept.
    object.Clear();
    EXPECT_FALSE(object.IsValid());
    EXPECT_EQ(object.level(), 0);
    EXPECT_EQ(object.entity(), entry);
    EXPECT_EQ(entry->dn, "");
    EXPECT_TRUE(entry->values.empty());
    EXPECT_EQ(object.kind(), "NUV_TEST");
    EXPECT_EQ(object.base(), kHosts);
}

// ---------------------------------------------------------------------------
// The daemon path

TEST_F(ObjectLabTest, TheDaemonPathChangesTheCacheOnly)
{
    const std::string dn = Seed("t1", "first");
    const CNUVConnectionPtr bundle = AdminBundle(kDaemonFlags);
    CNUVTestKind object(bundle);
    ASSERT_TRUE(object.Get("t1", 1, false));
    TriggerRecorder triggers(*core, kOpname);
    RpcRecord& rpc = Rpc();

    // On the daemon path the update goes out as a request; slapd sees no modify operation.
    EXPECT_THAT(OperationsOf(bundle, [&] { object.Update(0x4, "second"); }),
                Not(HasSubstr(" MOD ")));
    // Exactly one request, named rpc-test-set, with mask 0x4 written as "4" and the new
    // description.
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-test-set"});
    EXPECT_EQ(rpc.requests[0].Arg("setmask"), "4");
    EXPECT_EQ(rpc.requests[0].Arg("desc"), "second");
    EXPECT_EQ(object.desc(), "second");
    // The cached entry shows "second" while the directory still holds "first".
    EXPECT_THAT(Values(dn, "description"), ElementsAre("first"));

    // The removal sends rpc-remove-object with only the name and the kind code; the entry stays in
    // the directory, yet the object becomes invalid.
    object.Remove(false);
    ASSERT_EQ(rpc.requests.size(), 2u);
    EXPECT_EQ(rpc.requests[1].name, "rpc-remove-object");
    EXPECT_EQ(rpc.requests[1].args,
              (nuv_rpc_request::values{{"name", "t1"}, {"type", "NUV_TEST"}}));
    EXPECT_FALSE(object.IsValid());
    EXPECT_THAT(Values(dn, "cn"), ElementsAre("t1"));
    EXPECT_THAT(triggers.Suffixes(),
                ElementsAre("MODIFIED", "CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));

    // A creation reads the new object back.
    Seed("t2", "made by the daemon");
    object.Create("t2", "made by the daemon");
    EXPECT_EQ(rpc.requests.back().name, "rpc-test-add");
    EXPECT_TRUE(object.IsValid());
    EXPECT_EQ(object.cn(), "t2");
}

TEST_F(ObjectLabTest, ARefusedRequestChangesNothing)
{
    Seed("t1", "first");
    CNUVTestKind object(AdminBundle(kDaemonFlags));
    ASSERT_TRUE(object.Get("t1", 1, false));
    TriggerRecorder triggers(*core, kOpname);
    RpcRecord& rpc = Rpc();
    // Each named request is refused with the given text; the refusal surfaces as an ENUVRpcError.
    rpc.refusals = {{"rpc-test-set", "access denied"}, {"rpc-remove-object", "in use"}};

    // Placeholder so the caught error can be copied out and inspected after the try block.
    ENUVRpcError error(nullptr, "");
    try {
        object.Update(0x4, "second");
        ADD_FAILURE() << "the refusal passed";
    } catch (const ENUVRpcError& e) {
        error = e;
    }
    // The message gets an "RPC error: " prefix, and the details name the refused request in
    // parentheses.
    EXPECT_STREQ(error.msg(), "RPC error: access denied");
    EXPECT_STREQ(error.details(), "(rpc-test-set)");
    // The refused update leaves the cached description and the object's validity untouched.
    EXPECT_EQ(object.desc(), "first");
    EXPECT_TRUE(object.IsValid());

    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { object.Remove(false); }), "RPC error: in use");
    EXPECT_TRUE(object.IsValid());
    EXPECT_EQ(rpc.Names(), (std::vector<std::string>{"rpc-test-set", "rpc-remove-object"}));
    // The removal's own triggers fired; no commit followed either request.
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING"));
}

// ---------------------------------------------------------------------------
// Names in DNs and filters

TEST_F(ObjectLabTest, NamesAreOnlyValues)
{
    // Names that the validator refuses, loaded in maintenance mode.
    core->SetMaintenanceMode(true);
    // Each name mixes characters that carry meaning in DNs; maintenance mode lets Create skip the
    // name check.
    const std::string names[] = {"a,b+c=d\\e#f", "#x", "k=v;<w>"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Recorded before creation so teardown deletes the entry even if an assertion stops the
        // loop body early.
        Forget(name);
        CNUVTestKind object(AdminBundle(kDirectFlags));
        object.Create(name, "odd");
        ASSERT_TRUE(object.IsValid());
        // A second object on a fresh bundle has to find the entry through a directory search, not
        // through the first object's cache.
        CNUVTestKind again(AdminBundle(kDirectFlags));
        ASSERT_TRUE(again.Get(name, 1, false));
        EXPECT_EQ(again.cn(), name);
        // The entry sits right below the container, named by the value.
        EXPECT_THAT(Values(object.entity()->dn, "cn"), ElementsAre(name));
        EXPECT_NE(lab->Search(kHosts, AndFilter("objectClass=device", "cn", name), "one"), "");
        // The object loaded by name removes the entry, and the one-level search no longer finds
        // it.
        again.Remove(false);
        EXPECT_EQ(lab->Search(kHosts, AndFilter("objectClass=device", "cn", name), "one"), "");
    }

    // A name that would add its own condition to the filter finds nothing.
    Seed("2501");
    CNUVTestKind object(AdminBundle(kDirectFlags));
    // The filter text in the name is matched literally as a cn value, so nothing is found, while
    // the plain "2501" finds the seeded entry.
    EXPECT_FALSE(object.Get("2501)(cn=*", 0, true));
    EXPECT_TRUE(object.Get("2501", 0, true));
    // Maintenance mode is switched off again before the test ends.
    core->SetMaintenanceMode(false);
}

// ---------------------------------------------------------------------------
// Lifetime

TEST_F(ObjectLabTest, AnObjectMayHoldItsBundlesLastReference)
{
    Seed("t1");
    // Both the direct and the daemon bundle are checked.
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        SCOPED_TRACE(flags);
        CNUVConnectionPtr bundle = AdminBundle(flags);
        // Observes the bundle without owning it, so expiry shows when the last reference is gone.
        const std::weak_ptr<CNUVConnection> watch = bundle;
        // The bundle pointer is moved into the object, leaving the object as its only owner.
        auto object = std::make_unique<CNUVTestKind>(std::move(bundle));
        ASSERT_TRUE(object->Get("t1", 1, false));
        // Opening the RPC connection here makes its disconnect and release show up when the object
        // is destroyed.
        if (flags == kDaemonFlags)
            object->conn()->rpc();
        EXPECT_FALSE(watch.expired());
        // Destroying the object drops the last reference, so the bundle is destroyed inside this
        // call.
        const std::string log = StderrOf([&] { object.reset(); });
        EXPECT_TRUE(watch.expired());
        if (flags == kDaemonFlags) {
            // The RPC connection is disconnected and then released, in that order, as the bundle
            // goes away.
            EXPECT_THAT(log, HasSubstr("tm: nuv-rpc #1 disconnect\ntm: nuv-rpc #1 released\n"));
        }
    }
}

} // namespace

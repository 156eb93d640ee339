// What every directory object kind shares without a directory: the order of
// the base's virtual operations, which every kind keeps, and the domain's
// added ones; the table of kinds; the operation names that name the
// triggers; and the messages that name objects.
#include <cstring>
#include <iosfwd>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "NUVDocument.h"
#include "NUVDomain.h"
#include "NUVTask.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"
#include "TestUtils.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::NextSlot;
using nuvtest::Slot;
using nuvtest::SlotIn;

namespace {

typedef std::string Str;
typedef nuv_attr_changes Changes;

// SLOT gives the table entry three parts: the number written in the row, the member's name as text
// for the failure message, and the slot that SlotIn reports for the member with exactly that type.
// The type picks one overload, so the domain's two Load members each resolve to their own slot.
#define SLOT(n, cls, name, type) {n, #name, SlotIn<cls, type>(&cls::name)}

// Lists the base's virtual operations in slot order from 1 to 22. Inserting, removing or
// reordering a virtual member of the base shifts every later number, and the mismatch shows up
// here first.
const Slot kObject[] = {
    SLOT(1, CNUVObject, InternalSave, void(std::ostream&, bool)),
    SLOT(2, CNUVObject, InternalLoad, int(std::istream&, unsigned long&, Str&, bool)),
    SLOT(3, CNUVObject, InternalGet, void(Str, nuv_info_level, bool)),
    SLOT(4, CNUVObject, ProcessEntity, bool(bool)),
    SLOT(5, CNUVObject, EnsureInfoLevel, void(int)),
    SLOT(6, CNUVObject, EnsureEntity, void()),
    SLOT(7, CNUVObject, InternalRemove, void(bool, void*)),
    SLOT(8, CNUVObject, InternalCreate, void(void*)),
    SLOT(9, CNUVObject, InternalUpdate, void(unsigned, Changes&, void*)),
    SLOT(10, CNUVObject, InternalNotice, void(aoOperation, const Str&, const Str&)),
    SLOT(11, CNUVObject, StartOperation, bool(const Str&, aoOperation, const Str&, const Str&, bool)),
    SLOT(12, CNUVObject, CommitOperation, void(const Str&, aoOperation, bool, bool)),
    SLOT(13, CNUVObject, IsSystemObject, bool()),
    SLOT(14, CNUVObject, Clear, void()),
    SLOT(15, CNUVObject, CheckRemoval, bool(bool)),
    SLOT(16, CNUVObject, Refresh, bool(int, bool)),
    SLOT(17, CNUVObject, Save, void(std::ostream&, bool)),
    SLOT(18, CNUVObject, Load, void(std::istream&, unsigned long&, bool)),
    SLOT(19, CNUVObject, CheckConsistency, bool(Str&)),
    SLOT(20, CNUVObject, ValidateProperty, bool(int, const void*, Str*, bool)),
    SLOT(21, CNUVObject, Remove, void(bool)),
    SLOT(22, CNUVObject, Get, bool(const Str&, nuv_info_level, bool)),
};

// After the base's destructor (slots 23 and 24).
const Slot kDomain[] = {
    SLOT(25, CNUVDomain, Update,
         void(unsigned, const Str&, const Str&, const Str&, const Str&, const Str&)),
    SLOT(26, CNUVDomain, Save, void(const Str&, bool)),
    SLOT(27, CNUVDomain, Load, void(const Str&, bool)),
    SLOT(28, CNUVDomain, Load, void(std::istream&, const Str&, bool)),
    SLOT(29, CNUVDomain, RemoveObject, bool(const Str&, const Str&, bool)),
};

// Like the domain's additions, the document's start at 25. The test expects 29 as the next free
// slot, so nothing may follow Download.
const Slot kDocument[] = {
    SLOT(25, CNUVDocument, Create,
         void(const Str&, const Str&, const Str&, const Str&, const Str&)),
    SLOT(26, CNUVDocument, Update,
         void(unsigned, const Str&, const Str&, const Str&, const Str&)),
    SLOT(27, CNUVDocument, Upload, void(const Str&, bool)),
    SLOT(28, CNUVDocument, Download, void(const Str&)),
};

// An event has the task's slots: its operations override them.
const Slot kTask[] = {
    SLOT(25, CNUVTask, Create, void(unsigned, const Str&, const Str&)),
    SLOT(26, CNUVTask, SetOkState, void()),
    SLOT(27, CNUVTask, SetErrorState, void(const Str&)),
    SLOT(25, CNUVEvTask, Create, void(unsigned, const Str&, const Str&)),
    SLOT(26, CNUVEvTask, SetOkState, void()),
    SLOT(27, CNUVEvTask, SetErrorState, void(const Str&)),
};

#undef SLOT

} // namespace

// Checks the base first and then each kind's additions. Each kind's next free slot is 25 plus its
// additions: the domain has five (30), the document four (29) and the task three (28). The event's
// 28 shows that its three rows in kTask are overrides and add nothing new.
TEST(ObjectSlots, EveryOperationHasItsSlot)
{
    for (const Slot& slot : kObject)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    // The 22 operations plus the two destructor slots, 23 and 24, make 25 the first free slot.
    EXPECT_EQ(NextSlot<CNUVObject>(), 25);
    // The dummy and the groups of administrators add nothing.
    EXPECT_EQ(NextSlot<CNUVDummy>(), 25);
    EXPECT_EQ(NextSlot<CNUVAdmGroup>(), 25);
    // Each domain row is checked against the domain class, so a slot moved in the base would show
    // here as well.
    for (const Slot& slot : kDomain)
        EXPECT_EQ(slot.actual, slot.expected) << "domain " << slot.name;
    EXPECT_EQ(NextSlot<CNUVDomain>(), 30);
    for (const Slot& slot : kDocument)
        EXPECT_EQ(slot.actual, slot.expected) << "document " << slot.name;
    EXPECT_EQ(NextSlot<CNUVDocument>(), 29);
    for (const Slot& slot : kTask)
        EXPECT_EQ(slot.actual, slot.expected) << "task " << slot.name;
    EXPECT_EQ(NextSlot<CNUVTask>(), 28);
    EXPECT_EQ(NextSlot<CNUVEvTask>(), 28);
}

TEST(ObjectKinds, TheTableOfKinds)
{
    // One row of the kinds table: the signature that FindObjectKind looks up, the word that
    // messages use, and the container text, which is empty for kinds that have none.
    struct Case {
        const char* signature;
        const char* word;
        const char* container;
    };
    // The rows are in the table's own order because the loop indexes kObjectKinds by position.
    // Reordering the table fails even if every lookup still works.
    const Case cases[] = {
        {"NUV_DOMAIN", "domain", ""},
        {"NUV_DUMMY", "", ""},
        {"NUV_DOMAIN_USER", "user", "ou=users"},
        {"NUV_DOMAIN_GROUP", "group", "ou=users"},
        {"NUV_DOMAIN_POLICY", "policy", "ou=policies,ou=nuv-config"},
        {"NUV_DOMAIN_ADM_GROUP", "group of administrators", "ou=nuv-config"},
        {"NUV_HOST", "host", "ou=hosts"},
        {"NUV_HOST_GROUP", "host group", "ou=hosts"},
        {"NUV_DOMAIN_SERVICE", "service", ""},
        {"NUV_DOMAIN_SERVICE_GROUP", "service group", "ou=nuv-config"},
        {"NUV_TRUSTED_DOMAIN", "trusted domain", "ou=trustedDomains"},
        {"NUV_DOMAIN_LOG_CFG", "domain log configuration", ""},
        {"NUV_TASK", "task", "ou=tasks,ou=nuv-config"},
        {"NUV_EVTASK", "event", "ou=event-tasks,ou=nuv-config"},
        {"NUV_DOCUMENT", "document", "ou=documents,ou=nuv-config"},
    };
    // The sizes are compared first and with ASSERT, so a kind added to the table without a row
    // here stops the test before it indexes past the end of cases.
    ASSERT_EQ(std::size(kObjectKinds), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.signature);
        EXPECT_STREQ(kObjectKinds[i]->signature, c.signature);
        EXPECT_STREQ(kObjectKinds[i]->word, c.word);
        EXPECT_STREQ(kObjectKinds[i]->container, c.container);
        // The comparison is by pointer: the lookup must return the table's own entry, not an equal
        // copy.
        EXPECT_EQ(FindObjectKind(c.signature), kObjectKinds[i]);
    }
    // An unknown signature and an empty one both give nullptr rather than an error.
    EXPECT_EQ(FindObjectKind("NUV_NOTHING"), nullptr);
    EXPECT_EQ(FindObjectKind(""), nullptr);
}

// The operation name is the class of the member function, whatever its
// return type and namespace: PFM2Name would take "string NUV" from the
// first.
TEST(ObjectKinds, OperationNamesAreClassNames)
{
    // The expected name is the component just before the member's name. "std::string
    // NUV::CNUVTask::strStatus()" gives "CNUVTask", even though the return type carries its own
    // "::". The map row's template argument, "std::__cxx11::basic_string", must not be taken
    // either.
    const std::pair<const char*, const char*> cases[] = {
        {"bool NUV::CNUVDomain::Get(const string&, NUV::nuv_info_level, bool)", "CNUVDomain"},
        {"std::string NUV::CNUVTask::strStatus()", "CNUVTask"},
        {"std::map<int, std::__cxx11::basic_string<char> > NUV::CNUVUser::x(int)", "CNUVUser"},
        {"virtual bool {anonymous}::CNUVTestKind::Get(const string&, int, bool)", "CNUVTestKind"},
        {"virtual void CNUVGlobal::Remove(bool)", "CNUVGlobal"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OperationName(c.first), c.second) << c.first;
    // Inside a gtest body, __PRETTY_FUNCTION__ names the TestBody member of the generated test
    // class, so the class name is what comes back.
    EXPECT_EQ(OperationName(__PRETTY_FUNCTION__), "ObjectKinds_OperationNamesAreClassNames_Test");
}

TEST(ObjectMessages, ReferenceForms)
{
    // A text that starts with a digit takes the ID form even when letters follow, as "2501abc"
    // does. Everything else, including empty, " 1" and "-1", is quoted. Percent signs pass through
    // as they are.
    const std::pair<const char*, const char*> cases[] = {
        {"alice", "'alice'"},   {"12", "with ID 12"},        {"2501abc", "with ID 2501abc"},
        {"", "''"},             {"a1", "'a1'"},              {" 1", "' 1'"},
        {"-1", "'-1'"},         {"%s%n", "'%s%n'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ObjectReference(c.first), c.second) << c.first;
}

TEST(ObjectMessages, NoticesOfOperations)
{
    // Resets the shared log provider so that a level left by another test cannot filter these
    // notices. Turning colours off keeps escape sequences out of the captured text.
    nuvtest::ResetLogProvider();
    UseTermColors(false);
    struct Case {
        aoOperation op;
        const char* name;
        const char* detail;
        const char* logged;
    };
    // aoNone logs nothing. Each other operation logs its verb, the kind word and the
    // ObjectReference form of the name, followed by ": detail" when the detail is not empty. The
    // last row shows that percent signs in the name and the detail are printed literally.
    const Case cases[] = {
        {aoNone, "alice", "", ""},
        {aoAdd, "alice", "", "Creating object user 'alice'...\n"},
        {aoModify, "2501", "", "Modifying object user with ID 2501...\n"},
        {aoRemove, "", "", "Removing object user ''...\n"},
        {aoModify, "alice", "uploading", "Modifying object user 'alice': uploading...\n"},
        {aoAdd, "%s%n%d", "%n", "Creating object user '%s%n%d': %n...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(nuvtest::StderrOf([&] { ObjectNotice("user", c.op, c.name, c.detail); }),
                  c.logged);
    }
    // At the warning level the same notice disappears, so notices are logged below that level. The
    // provider is reset afterwards so that later tests start from its defaults.
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    EXPECT_EQ(nuvtest::StderrOf([] { ObjectNotice("user", aoAdd, "alice", ""); }), "");
    nuvtest::ResetLogProvider();
}

// Every object works through its bundle: there is no object without one.
TEST(ObjectKinds, AnObjectNeedsABundle)
{
    // A null bundle is refused by the base's argument check, which names 'CNUVObject' even though
    // a domain was being built.
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([] { CNUVDomain domain(nullptr); }),
              "Check error Argument is empty for 'CNUVObject'.");
}

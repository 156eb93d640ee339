/*
 * Tests CNUVCore with GoogleTest. It covers the three name-keyed registries, validation through a
 * named validator, action triggers, regular-expression matching, the two lists whose first entry
 * is protected, the defaults of a new core, and the text reports. The registry test runs one body
 * over the kRegistries table of lambdas, so interfaces, validators and configurators are checked
 * against the same rules. Trigger tests record calls in the global g_triggers, which Handler<N>
 * writes to and which is reset before each test or table row. Report tests use ReportCore to set
 * fields that only a configuration load would set, and collect the output as a string through
 * Report.
 */
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVConfigurator.h"
#include "NUVCore.h"
#include "NUVInterface.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "NUVValidator.h"
#include "TestUtils.h"

using namespace NUV;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Fixture for every test here. Terminal colours are switched off, so expected strings hold no
// escape codes unless a test turns colours on.
class CoreTest : public testing::Test {
protected:
    void SetUp() override { UseTermColors(false); }
    void TearDown() override
    {
        // Puts process-wide state back after each test, so a test that changes it cannot affect
        // the next one.
        nuvtest::ResetLogProvider();
        RestoreSignalHandlers();
    }
};

// Seeds the list with "left over" before calling enumerate. This shows that enumeration replaces
// the list instead of appending to it: an empty registry must give an empty list, not {"left
// over"}.
nuv_string_list Names(const std::function<void(nuv_string_list&)>& enumerate)
{
    nuv_string_list out = {"left over"};
    enumerate(out);
    return out;
}

// ---------------------------------------------------------------------------
// Registries

class TestInterface : public CNUVInterface {
public:
    // The tag lets a look-up tell which of two objects with the same name the core kept.
    TestInterface(const std::string& name, INUVCore& core, int tag)
        : CNUVInterface(name, core), tag(tag)
    {
    }
    int tag;
};

// Minimal configurator for the registry table. OperationConfig returns 0 for any input.
class TestConfigurator : public INUVConfigurator {
public:
    TestConfigurator(const std::string& name, INUVCore& core) : INUVConfigurator(name, core) {}
    int OperationConfig(const std::string&, const std::string&) override { return 0; }
};

// Accepts the text "good"; hands the text back through `out` when asked.
class TestValidator : public CNUVValidator {
public:
    // The tag plays the same role as in TestInterface.
    TestValidator(const std::string& name, INUVCore& core, int tag)
        : CNUVValidator(name, core), tag(tag)
    {
    }
    // The value must point to a std::string. The second argument is ignored. When out is not null,
    // it must also point to a std::string.
    bool Validate(const void* value, const void*, void* out) override
    {
        // Clears any earlier error first, so a success after a failure reports no error text.
        // ValidateValueRunsTheNamedValidator expects an empty error for "good".
        ClearError();
        const std::string& text = *static_cast<const std::string*>(value);
        if (text != "good") {
            m_error = "Incorrect value '" + text + "'.";
            return false;
        }
        // On rejection, out is left untouched, which is why the test expects "" there.
        if (out != nullptr)
            *static_cast<std::string*>(out) = text;
        return true;
    }
    int tag;
};

// The three name-keyed registries obey the same rules.
struct Registry {
    // Labels the trace and starts each expected error message, e.g. "Validator 'ldap' already
    // exists." or "Argument is empty for 'AddValidator'.".
    const char* kind;
    // Registers a new object of the name and returns a weak view of it.
    std::function<std::weak_ptr<void>(CNUVCore&, const std::string&, int)> add;
    // Passes an empty shared pointer, which the core must refuse.
    std::function<void(CNUVCore&)> addNull;
    std::function<int(CNUVCore&, const std::string&)> lookUp; // null: no single look-up
    // Removes by name. The test expects an unknown name to be ignored without an exception.
    std::function<void(CNUVCore&, const std::string&)> remove;
    std::function<void(CNUVCore&, nuv_string_list&)> enumerate;
};

// One row per registry. The rows differ only in their types and core calls. Configurators have no
// lookUp.
const Registry kRegistries[] = {
    {"Interface",
     [](CNUVCore& core, const std::string& name, int tag) {
         auto object = std::make_shared<TestInterface>(name, core, tag);
         core.AddInterface(object);
         // A weak pointer is returned because the local shared pointer dies here. Only the
         // registry's own reference can then keep the object alive, which lets the test check
         // ownership.
         return std::weak_ptr<void>(object);
     },
     [](CNUVCore& core) { core.AddInterface(nullptr); },
     [](CNUVCore& core, const std::string& name) {
         // The cast reaches the tag of the stored object to show which duplicate was kept.
         return std::dynamic_pointer_cast<TestInterface>(core.GetInterface(name))->tag;
     },
     [](CNUVCore& core, const std::string& name) { core.RemoveInterface(name); },
     [](CNUVCore& core, nuv_string_list& out) { core.EnumerateInterfaces(out); }},
    {"Validator",
     [](CNUVCore& core, const std::string& name, int tag) {
         auto object = std::make_shared<TestValidator>(name, core, tag);
         core.AddValidator(object);
         return std::weak_ptr<void>(object);
     },
     [](CNUVCore& core) { core.AddValidator(nullptr); },
     [](CNUVCore& core, const std::string& name) {
         return std::dynamic_pointer_cast<TestValidator>(core.GetValidator(name))->tag;
     },
     [](CNUVCore& core, const std::string& name) { core.RemoveValidator(name); },
     [](CNUVCore& core, nuv_string_list& out) { core.EnumerateValidators(out); }},
    {"Configurator",
     [](CNUVCore& core, const std::string& name, int) {
         // The tag is dropped because configurators are never looked up by name in the test.
         auto object = std::make_shared<TestConfigurator>(name, core);
         core.AddConfigurator(object);
         return std::weak_ptr<void>(object);
     },
     [](CNUVCore& core) { core.AddConfigurator(nullptr); },
     nullptr,
     [](CNUVCore& core, const std::string& name) { core.RemoveConfigurator(name); },
     [](CNUVCore& core, nuv_string_list& out) { core.EnumerateConfigurators(out); }},
};

// Names are added out of order and come back in byte order. "Zeta" comes first because 'Z' (0x5A)
// is below 'l' (0x6C) and 'n' (0x6E). "nuv-cfg-0ldapc" precedes "nuv-cfg-smbc" because '0' is
// below 's'. So the order is not case-insensitive.
TEST_F(CoreTest, RegistriesKeepTheFirstOfANameInByteOrder)
{
    for (const Registry& r : kRegistries) {
        SCOPED_TRACE(r.kind);
        // A fresh core for each registry keeps the rows independent.
        CNUVCore core;
        const auto enumerate = [&] { return Names([&](nuv_string_list& out) { r.enumerate(core, out); }); };
        EXPECT_THAT(enumerate(), ElementsAre());

        std::weak_ptr<void> ldap;
        for (const char* name : {"nuv-cfg-smbc", "ldap", "Zeta", "nuv-cfg-0ldapc"}) {
            const auto object = r.add(core, name, 1);
            if (std::string(name) == "ldap")
                ldap = object;
        }
        // Only the registry holds a strong reference at this point, so a live weak pointer proves
        // the registry owns the object.
        EXPECT_FALSE(ldap.expired()) << "the registry owns its objects";
        EXPECT_THAT(enumerate(), ElementsAre("Zeta", "ldap", "nuv-cfg-0ldapc", "nuv-cfg-smbc"));

        try {
            // A second object with the same name, given tag 2, must raise ENUVError and leave the
            // list unchanged.
            r.add(core, "ldap", 2);
            ADD_FAILURE() << "a second object of a name is refused";
        } catch (const ENUVError& e) {
            EXPECT_STREQ(e.what(), (std::string(r.kind) + " 'ldap' already exists.").c_str());
        }
        EXPECT_THAT(enumerate(), ElementsAre("Zeta", "ldap", "nuv-cfg-0ldapc", "nuv-cfg-smbc"));
        if (r.lookUp) {
            // Tag 1, not 2, shows that the first object stays after the refused duplicate.
            EXPECT_EQ(r.lookUp(core, "ldap"), 1) << "the first object stays";
            try {
                // An unknown name raises ENUVError instead of returning an empty pointer.
                r.lookUp(core, "kadmin");
                ADD_FAILURE() << "an unknown name is refused";
            } catch (const ENUVError& e) {
                EXPECT_STREQ(e.what(), (std::string(r.kind) + " 'kadmin' not found.").c_str());
            }
        }

        try {
            // A null object raises ENUVCheckError. HasSubstr is used because the message holds
            // more than the quoted sentence.
            r.addNull(core);
            ADD_FAILURE() << "an empty pointer is refused";
        } catch (const ENUVCheckError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Argument is empty for 'Add" + std::string(r.kind) + "'."));
        }

        // Removal drops the registry's reference, so the weak pointer expires. A second removal of
        // the same name must not throw.
        r.remove(core, "ldap");
        EXPECT_TRUE(ldap.expired());
        EXPECT_NO_THROW(r.remove(core, "ldap"));
        EXPECT_THAT(enumerate(), ElementsAre("Zeta", "nuv-cfg-0ldapc", "nuv-cfg-smbc"));
    }
}

// ValidateValue takes the validator name, the value, an unused second pointer, out and error. The
// error string is prefilled with "stale text" to show it is overwritten on both outcomes: "" on
// acceptance, the validator's message on rejection.
TEST_F(CoreTest, ValidateValueRunsTheNamedValidator)
{
    CNUVCore core;
    core.AddValidator(std::make_shared<TestValidator>("Test", core, 0));
    struct Case {
        std::string value;
        bool accepted;
        std::string error;
    };
    for (const Case& c : {Case{"good", true, ""}, Case{"bad", false, "Incorrect value 'bad'."}}) {
        std::string error = "stale text";
        std::string out;
        EXPECT_EQ(core.ValidateValue("Test", &c.value, nullptr, &out, &error), c.accepted) << c.value;
        EXPECT_EQ(error, c.error) << c.value;
        EXPECT_EQ(out, c.accepted ? c.value : "") << c.value;
        // Null out and error pointers are accepted, and the result stays the same.
        EXPECT_EQ(core.ValidateValue("Test", &c.value, nullptr, nullptr, nullptr), c.accepted);
    }
    const std::string value = "good";
    try {
        // An unknown validator name raises ENUVError rather than returning false.
        core.ValidateValue("Missing", &value, nullptr, nullptr, nullptr);
        ADD_FAILURE() << "an unknown validator is refused";
    } catch (const ENUVError& e) {
        EXPECT_STREQ(e.what(), "Validator 'Missing' not found.");
    }
}

// A bare CNUVValidator is registered. ValidateValue raises ENUVError instead of accepting or
// rejecting the value.
TEST_F(CoreTest, TheBaseValidatorRefusesToCheck)
{
    CNUVCore core;
    core.AddValidator(std::make_shared<CNUVValidator>("Bare", core));
    const std::string value = "x";
    try {
        core.ValidateValue("Bare", &value, nullptr, nullptr, nullptr);
        ADD_FAILURE() << "the base class checks nothing";
    } catch (const ENUVError& e) {
        EXPECT_STREQ(e.what(), "Validator 'Bare' does not provide validation.");
    }
}

// ---------------------------------------------------------------------------
// Triggers

enum Behaviour { Pass, Veto, ThrowStd, ThrowOther };

// Global because handlers are plain nuv_trigger_fn pointers and cannot capture test state.
struct TriggerLog {
    // The N of each handler, in call order.
    std::vector<int> calls;
    // Read with operator[], so a handler without an entry gets the value-initialised Behaviour,
    // which is Pass.
    std::map<int, Behaviour> behaviour;
    std::vector<std::string> seen; // core, action, argument, command and data of each call
    // Run only by Handler<9>, before it returns its result.
    std::function<void(INUVCore*)> sideEffect;
} g_triggers;

// Each N is a distinct function with its own address. This lets the registration and
// unregistration tests tell handlers apart by function.
template <int N>
bool Handler(INUVCore* core, const std::string& action, const std::string& argument,
             CNUVCommand* command, void* data)
{
    g_triggers.calls.push_back(N);
    std::ostringstream seen;
    // Pointers are printed as addresses, so tests compare identity rather than contents.
    seen << core << " " << action << " " << argument << " " << command << " " << data;
    g_triggers.seen.push_back(seen.str());
    if (N == 9 && g_triggers.sideEffect)
        g_triggers.sideEffect(core);
    switch (g_triggers.behaviour[N]) {
    case Veto: return false;
    // The expected stderr in TriggerHandlersRunInOrderUntilOneFails shows this text, percent sign
    // included, printed after the trigger line.
    case ThrowStd: throw ENUVError("boom 100%", "");
    // A non-std exception takes the path where the log has no message line.
    case ThrowOther: throw 42;
    default: return true;
    }
}

// Gives each test its own core. SetUp clears the global log after the base setup.
class TriggerTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        g_triggers = TriggerLog();
    }
    CNUVCore core;
};

// Uses CoreTest because every row needs its own core and its own cleared log. Example: {Pass,
// Veto, Pass} calls 1 and 2, then stops with false, so handler 3 never runs.
TEST_F(CoreTest, TriggerHandlersRunInOrderUntilOneFails)
{
    struct Case {
        const char* name;
        std::vector<Behaviour> handlers;
        std::vector<int> calls;
        bool result;
        std::string log;
    };
    // A thrown exception counts as a failure. It is also written to stderr with the trigger's
    // name, e.g. 'h2'.
    const Case cases[] = {
        {"no handler", {}, {}, true, ""},
        {"all pass", {Pass, Pass, Pass}, {1, 2, 3}, true, ""},
        {"the second vetoes", {Pass, Veto, Pass}, {1, 2}, false, ""},
        {"the first vetoes", {Veto, Pass, Pass}, {1}, false, ""},
        {"the second throws an error", {Pass, ThrowStd, Pass}, {1, 2}, false,
         "-- ERROR:\nTrigger 'h2' raise an exception!\nboom 100%\n--\n\n"},
        {"the second throws something else", {Pass, ThrowOther, Pass}, {1, 2}, false,
         "-- ERROR:\nTrigger 'h2' raise an exception!\n--\n\n"},
    };
    nuv_trigger_fn* const handlers[] = {Handler<1>, Handler<2>, Handler<3>};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNUVCore core;
        g_triggers = TriggerLog();
        // Registered for another action. No row lists 0 among its calls, so TriggerAction runs
        // only the named action's handlers.
        core.RegisterTrigger("Other", "h0", Handler<0>);
        for (size_t i = 0; i < c.handlers.size(); ++i) {
            // Handler i of the row is Handler<i+1>, so its behaviour is stored under i+1.
            g_triggers.behaviour[static_cast<int>(i) + 1] = c.handlers[i];
            // Names h1 to h3 match the "Trigger 'h2'" text in the expected logs.
            core.RegisterTrigger("CNUVUser", "h" + std::to_string(i + 1), *handlers[i]);
        }
        // Only the TriggerAction call's stderr is compared. An empty string means nothing may be
        // logged.
        CaptureStderr();
        const bool result = core.TriggerAction("CNUVUser", "alice", nullptr, nullptr);
        EXPECT_EQ(GetCapturedStderr(), c.log);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(g_triggers.calls, c.calls);
    }
}

// The handler must receive the exact core, action, argument, command and data passed to
// TriggerAction.
TEST_F(TriggerTest, HandlersReceiveTheCallsArguments)
{
    core.RegisterTrigger("MountHome", "cifs", Handler<1>);
    int data = 0;
    // A made-up pointer is enough because Handler only prints it.
    CNUVCommand* const command = reinterpret_cast<CNUVCommand*>(0x1234);
    EXPECT_TRUE(core.TriggerAction("MountHome", "bob", command, &data));
    std::ostringstream expected;
    // The core is converted to INUVCore* because that is the pointer type Handler prints.
    expected << static_cast<INUVCore*>(&core) << " MountHome bob " << command << " "
             << static_cast<void*>(&data);
    EXPECT_THAT(g_triggers.seen, ElementsAre(expected.str()));
}

// Only the same name and the same function for one action are refused. The same function under
// another name, another function under the same name, and the same pair for another action are all
// allowed.
TEST_F(TriggerTest, RegistrationRefusesOnlyTheSameNameAndFunction)
{
    core.RegisterTrigger("A", "h", Handler<1>);
    try {
        core.RegisterTrigger("A", "h", Handler<1>);
        ADD_FAILURE() << "the same name and function twice for one action";
    } catch (const ENUVError& e) {
        EXPECT_STREQ(e.what(), "Trigger 'h' for action 'A' is already registered.");
    }
    core.RegisterTrigger("A", "other name", Handler<1>);
    core.RegisterTrigger("A", "h", Handler<2>);
    core.RegisterTrigger("B", "h", Handler<1>);

    // Calls 1, 1, 2 follow the registration order within action A: h/Handler<1>, "other
    // name"/Handler<1>, h/Handler<2>. The entry for B does not run.
    EXPECT_TRUE(core.TriggerAction("A", "", nullptr, nullptr));
    EXPECT_THAT(g_triggers.calls, ElementsAre(1, 1, 2));
}

// Unregistration removes an entry only when action, name and function all match. The three
// mismatching calls leave the full listing unchanged.
TEST_F(TriggerTest, UnregisterRemovesOnlyAnEntryMatchingNameAndFunction)
{
    core.RegisterTrigger("A", "h", Handler<1>);
    core.RegisterTrigger("A", "g", Handler<2>);
    std::map<std::string, std::string> before, after;
    // An empty action lists the triggers of every action. It serves as a snapshot here.
    core.EnumerateTriggers("", before);

    core.UnregisterTrigger("A", "h", Handler<2>);
    core.UnregisterTrigger("A", "x", Handler<1>);
    core.UnregisterTrigger("B", "h", Handler<1>);
    core.EnumerateTriggers("", after);
    EXPECT_EQ(after, before);

    // After the matching removal, only g (Handler<2>) is left to run.
    core.UnregisterTrigger("A", "h", Handler<1>);
    EXPECT_TRUE(core.TriggerAction("A", "", nullptr, nullptr));
    EXPECT_THAT(g_triggers.calls, ElementsAre(2));
}

// The result maps each handler name to a comma-joined list of its actions. "cifs" gives
// "MountHome,UnMountFS" although UnMountFS was registered first, so actions come in sorted order.
// Two "nfs" entries with different functions give "MountHome,MountHome".
TEST_F(TriggerTest, EnumerateListsTheActionsOfEachHandlerName)
{
    core.RegisterTrigger("UnMountFS", "cifs", Handler<1>);
    core.RegisterTrigger("MountHome", "cifs", Handler<1>);
    core.RegisterTrigger("MountHome", "nfs", Handler<2>);
    core.RegisterTrigger("MountHome", "nfs", Handler<3>);

    struct Case {
        std::string action;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"", {{"cifs", "MountHome,UnMountFS"}, {"nfs", "MountHome,MountHome"}}},
        {"UnMountFS", {{"cifs", "UnMountFS"}}},
        {"Unknown", {}},
    };
    for (const Case& c : cases) {
        // Seeded so the "Unknown" row proves the map is cleared, not merged into.
        std::map<std::string, std::string> out = {{"left", "over"}};
        core.EnumerateTriggers(c.action, out);
        EXPECT_EQ(out, c.expected) << c.action;
    }
}

// A run calls the entries that existed when it started: the newcomer is not called and the changer
// still runs. The next run shows the changer gone and the newcomer appended after "last".
TEST_F(TriggerTest, AHandlerMayChangeTheHandlersOfItsOwnAction)
{
    // Handler 9 removes itself and adds handler 3 while the run goes on.
    core.RegisterTrigger("A", "first", Handler<1>);
    core.RegisterTrigger("A", "changer", Handler<9>);
    core.RegisterTrigger("A", "last", Handler<2>);
    g_triggers.sideEffect = [](INUVCore* c) {
        c->UnregisterTrigger("A", "changer", Handler<9>);
        c->RegisterTrigger("A", "newcomer", Handler<3>);
    };
    EXPECT_TRUE(core.TriggerAction("A", "", nullptr, nullptr));
    EXPECT_THAT(g_triggers.calls, ElementsAre(1, 9, 2)) << "the run sees the entries it began with";

    g_triggers.calls.clear();
    EXPECT_TRUE(core.TriggerAction("A", "", nullptr, nullptr));
    EXPECT_THAT(g_triggers.calls, ElementsAre(1, 2, 3));
}

// ---------------------------------------------------------------------------
// Matching and lists

TEST_F(CoreTest, RegularExpressionsMatchBytes)
{
    // Matching works on bytes. "." matches one byte, so a two-byte character fails "^.$", while
    // byte ranges in brackets match each byte. The empty pattern matches anything. The subject is
    // used at its full length, so "a\0b" does not match "^a$".
    struct Case {
        const char* pattern;
        std::string subject;
        bool matches;
    };
    const Case cases[] = {
        {"^host/", "host/pc.example.org", true},
        {"^host/", "nfs/host", false},
        {"^nfs/_NUV_SERVER_$", "nfs/_NUV_SERVER_", true},
        {"^(a)(b)(c)$", "abc", true},
        {"^([a-z]+)\\.([a-z]+)\\.([a-z]+)\\.([a-z]+)$", "a.b.c.d", true},
        {"^([a-z]+)\\.([a-z]+)\\.([a-z]+)$", "a.b.c.d", false},
        {"^[a-z][a-z0-9\\.\\_\\-]*$", "alice.b-c_d", true},
        {"^[a-z][a-z0-9\\.\\_\\-]*$", "Alice", false},
        {"", "anything", true},
        {"^nuvd/", "", false},
        {"^.$", "\xd0\x90", false}, // one letter, two bytes
        {"^[\xd0][\x90-\xaf]$", "\xd0\x90", true},
        {"^a$", std::string("a\0b", 3), false}, // the whole subject, past a zero byte
    };
    // The core is needed only to call RE_match. No row relies on the two trailing arguments.
    CNUVCore core;
    for (const Case& c : cases)
        EXPECT_EQ(core.RE_match(c.pattern, c.subject, 0, 0), c.matches)
            << c.pattern << " ~ " << c.subject;
}

// A pattern that fails to compile raises ENUVInternalError. Its text holds the pattern, the
// compiler's reason and the method name, and its code is 102.
TEST_F(CoreTest, AnInvalidPatternIsAnInternalError)
{
    CNUVCore core;
    try {
        core.RE_match("(", "x", 0, 0);
        ADD_FAILURE() << "a lone parenthesis cannot compile";
    } catch (const ENUVInternalError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Invalid RE pattern '('.\nmissing )."));
        EXPECT_THAT(e.what(), HasSubstr("(RE_match)"));
        EXPECT_EQ(e.errcode(), 102);
    }
}

// The steps run in order on one core, so each expected list builds on the ones before it. Removing
// the first entry ("mail", "local") and adding an existing name both return false. Removing an
// absent name returns true with no change. Re-adding "nfs" puts it at the end, after "cifs".
TEST_F(CoreTest, ListsKeepTheirProtectedEntry)
{
    CNUVCore core;
    struct Step {
        bool fs; // SupportedFSMod, else ServiceGroupsMod
        const char* name;
        bool remove;
        bool result;
        nuv_string_list after;
    };
    const Step steps[] = {
        {false, "mail", true, false, {"mail"}},
        {false, "web", false, true, {"mail", "web"}},
        {false, "web", false, false, {"mail", "web"}},
        {false, "web", true, true, {"mail"}},
        {false, "never", true, true, {"mail"}},
        {true, "local", true, false, {"local", "nfs", "cifs"}},
        {true, "nfs", true, true, {"local", "cifs"}},
        {true, "ext", true, true, {"local", "cifs"}},
        {true, "nfs", false, true, {"local", "cifs", "nfs"}},
    };
    for (const Step& s : steps) {
        const bool result = s.fs ? core.SupportedFSMod(s.name, s.remove)
                                 : core.ServiceGroupsMod(s.name, s.remove);
        EXPECT_EQ(result, s.result) << s.name << " remove " << s.remove;
        EXPECT_EQ(s.fs ? core.SupportedFS() : core.ServicesGroups(), s.after) << s.name;
    }
}

TEST_F(CoreTest, DefaultsOfANewCore)
{
    CNUVCore core;
    EXPECT_EQ(core.ApplicationName(), "?");
    EXPECT_THAT(core.HiddenPrincipals(),
                ElementsAre("^K/M$", "^admin/admin$", "^administrator$", "^kadmin/", "^krbtgt/",
                            "^host/", "^nfs/_NUV_SERVER_$", "^cifs/_NUV_SERVER_$",
                            "^ldap/_NUV_SERVER_$", "^nuvd/"));
    EXPECT_THAT(core.ServicesGroups(), ElementsAre("mail"));
    EXPECT_THAT(core.SupportedFS(), ElementsAre("local", "nfs", "cifs"));
    EXPECT_TRUE(core.DefaultLocalGroups().empty());
    EXPECT_TRUE(core.AllowedLocalGroups().empty());
    EXPECT_TRUE(core.Tags().empty());

    // The fields of the host module description of a new core.
    const NUVModuleInfo* host = core.HostModuleInfo();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->api_version, 0x10725u);
    EXPECT_STREQ(host->name, "");
    EXPECT_STREQ(host->version, "1.7.37");
    EXPECT_EQ(host->kind, 0u);
    EXPECT_STREQ(host->description, "");

    EXPECT_FALSE(core.IfForce());
    EXPECT_FALSE(core.IfVerbose());
    EXPECT_TRUE(core.Ifrfc2822());
    EXPECT_FALSE(core.IfServer());
    EXPECT_FALSE(core.IfConfigured());
    EXPECT_EQ(core.admin(), "");
    EXPECT_EQ(core.authType(), NUVAuthNone);
    EXPECT_FALSE(core.IfKadmin());
    EXPECT_FALSE(core.Krb5Conn());
    // A new core uses the process-wide log provider.
    EXPECT_EQ(core.LogProvider(), CNUVLogProvider::GetLogProvider());

    // Setters are checked through their matching getters.
    core.SetApplicationName("nuv-client");
    core.SetCCache(true);
    core.SetMaintenanceMode(true);
    EXPECT_EQ(core.ApplicationName(), "nuv-client");
    EXPECT_TRUE(core.IfCCache());
    EXPECT_TRUE(core.MaintenanceMode());
}

// ---------------------------------------------------------------------------
// Reports

// Sets what only a load of the configuration file sets.
class ReportCore : public CNUVCore {
public:
    // The subclass reaches protected state that normally comes only from loading the configuration
    // file.
    void SetConfigured(bool on) { m_configured = on; }
    void SetServerInstalled(bool on) { m_serverInstalled = on; }
    // Replaces the whole settings map, so ShowSettings prints only the keys a test sets.
    // SetSetting adds to or overwrites the map.
    void SetOnlySetting(const std::string& key, const std::string& value)
    {
        m_settings = {{key, value}};
    }
    void SetSetting(const std::string& key, const std::string& value) { m_settings[key] = value; }
};

// Collects what a report writes into a string for exact comparison.
std::string Report(const std::function<void(std::ostream&)>& show)
{
    std::ostringstream out;
    show(out);
    return out.str();
}

// Each state picks its line text and, with colours on, its colour: green for configured and
// enabled, yellow for a server that is not active. With colours off, lines are plain.
TEST_F(CoreTest, ShowStatusColoursEachState)
{
    struct Case {
        bool configured, serverOn, clientOn, colours;
        std::string expected;
    };
    const Case cases[] = {
        {false, false, false, false,
         "Lumra Linux Directory is not configured yet.\n"
         "Lumra Linux Directory server is not active.\n"
         "Lumra Linux Directory client is disabled.\n"},
        {true, true, true, false,
         "Lumra Linux Directory is configured.\n"
         "Lumra Linux Directory server is active.\n"
         "Lumra Linux Directory client is enabled.\n"},
        {true, false, true, true,
         "\033[32mLumra Linux Directory is configured.\033[0;m\n"
         "\033[33mLumra Linux Directory server is not active.\033[0;m\n"
         "\033[32mLumra Linux Directory client is enabled.\033[0;m\n"},
    };
    for (const Case& c : cases) {
        ReportCore core;
        core.SetConfigured(c.configured);
        core.SetServerInstalled(c.serverOn);
        // SERVER_ON is "1" in every row, yet the third row still says the server is not active.
        // The server line follows the installed flag in these rows.
        core.SetSettingsValue("SERVER_ON", "1");
        core.SetSettingsValue("CLIENT_ON", c.clientOn ? "1" : "0");
        // Colours are a process-wide switch. CoreTest::SetUp turns them off again for the next
        // test.
        UseTermColors(c.colours);
        EXPECT_EQ(Report([&](std::ostream& out) { core.ShowStatus(out); }), c.expected);
    }
}

// Keys come in byte order, so the uppercase keys precede "rootpw". An empty value prints as
// "KEY=". The six-character password prints as eight asterisks, so the mask does not reveal the
// length.
TEST_F(CoreTest, ShowSettingsListsKeysInOrderAndHidesThePassword)
{
    ReportCore core;
    core.SetOnlySetting("SERVER", "dc1");
    core.SetSetting("DOMAIN", ".example.org");
    core.SetSetting("CACHE_ACCESS_USERS", "");
    core.SetSetting("rootpw", "s3cret");
    const std::string lines =
        "CACHE_ACCESS_USERS=\nDOMAIN=.example.org\nSERVER=dc1\nrootpw=********\n";
    const std::string title = "Current settings based on configuration file '/etc/nuv/nuv.conf':";

    EXPECT_EQ(Report([&](std::ostream& out) { core.ShowSettings(out); }), title + "\n" + lines);
    // With colours on, only the title is wrapped in cyan. The setting lines stay plain.
    UseTermColors(true);
    EXPECT_EQ(Report([&](std::ostream& out) { core.ShowSettings(out); }),
              "\033[36m" + title + "\033[0;m\n" + lines);
    // Empty, the key selects the built-in password: there is nothing to hide.
    core.SetSetting("rootpw", "");
    EXPECT_THAT(Report([&](std::ostream& out) { core.ShowSettings(out); }),
                testing::EndsWith("\nrootpw=\n"));
}

// Sections come in a fixed order, each followed by a blank line, even when empty. Validators are
// sorted ("Path" before "UserName"). Triggers are grouped by action in sorted order
// ("LoadSettings" first, though registered last). Within an action, handlers keep their
// registration order ("cifs" then "nfs").
TEST_F(CoreTest, ShowInternalsListsTheRegistries)
{
    CNUVCore empty;
    const std::string emptyReport = "API version 67365\n\n"
                                    "Supported FS types: local, nfs, cifs\n\n"
                                    "Registered validators:\n\n"
                                    "Used tags:\n\n"
                                    "Loaded interfaces:\n\n"
                                    "Accessible interfaces:\n\n"
                                    "Accessible plugins:\n\n"
                                    "Accessible configuration modules:\n\n"
                                    "Registered triggers:\n";
    EXPECT_EQ(Report([&](std::ostream& out) { empty.ShowInternals(out); }), emptyReport);

    CNUVCore core;
    core.AddValidator(std::make_shared<TestValidator>("UserName", core, 0));
    core.AddValidator(std::make_shared<TestValidator>("Path", core, 0));
    // Tags() returns a modifiable map, so the tag is set through it.
    core.Tags()["stage"] = "test";
    core.AddInterface(std::make_shared<TestInterface>("ldap", core, 0));
    core.RegisterTrigger("MountHome", "cifs", Handler<1>);
    core.RegisterTrigger("MountHome", "nfs", Handler<2>);
    core.RegisterTrigger("LoadSettings", "reload", Handler<3>);
    const std::string report = "API version 67365\n\n"
                               "Supported FS types: local, nfs, cifs\n\n"
                               "Registered validators:\n"
                               "Path\nUserName\n\n"
                               "Used tags:\n"
                               "stage = test\n\n"
                               "Loaded interfaces:\n"
                               "ldap\n\n"
                               "Accessible interfaces:\n\n"
                               "Accessible plugins:\n\n"
                               "Accessible configuration modules:\n\n"
                               "Registered triggers:\n"
                               "Action LoadSettings:\n - reload\n"
                               "Action MountHome:\n - cifs\n - nfs\n";
    EXPECT_EQ(Report([&](std::ostream& out) { core.ShowInternals(out); }), report);

    UseTermColors(true);
    // With colours on, the first cyan span covers the API line, the filesystem line and the
    // validators heading together. Each later heading gets its own span.
    const std::string coloured = "\033[36mAPI version 67365\n\n"
                                 "Supported FS types: local, nfs, cifs\n\n"
                                 "Registered validators:\n\033[0;m"
                                 "Path\nUserName\n\n"
                                 "\033[36mUsed tags:\033[0;m\n"
                                 "stage = test\n\n"
                                 "\033[36mLoaded interfaces:\033[0;m\n"
                                 "ldap\n\n"
                                 "\033[36mAccessible interfaces:\033[0;m\n\n"
                                 "\033[36mAccessible plugins:\033[0;m\n\n"
                                 "\033[36mAccessible configuration modules:\033[0;m\n\n"
                                 "\033[36mRegistered triggers:\033[0;m\n"
                                 "Action LoadSettings:\n - reload\n"
                                 "Action MountHome:\n - cifs\n - nfs\n";
    EXPECT_EQ(Report([&](std::ostream& out) { core.ShowInternals(out); }), coloured);
}

} // namespace

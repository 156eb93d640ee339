/*
 * Exercises the command layer through its public calls: the value checks and reads of
 * CNUVCommandOption, CNUVCommandOptions and CNUVCommands as name-keyed sets walked with a
 * begin()/next() cursor, the argument and option rules of CNUVCommand, and the common options,
 * OnBeforeCommand/OnAfterCommand hooks and ExecNUVCommand of CNUVCore. Refusal turns a thrown
 * ENUVError into its message, so each case compares one string. Walk reads a set through its
 * cursor. TestCommand runs a std::function as its work, and CountingCore counts the hooks around
 * each command. Terminal colours and the log provider belong to the whole process, so CommandTest
 * turns colours off before each test and resets the log provider after it.
 */
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCommand.h"
#include "NUVCore.h"
#include "NUVLogProvider.h"
#include "TestUtils.h"

using namespace NUV;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// TearDown resets the log provider because tests change where it writes, and that provider serves
// the whole process.
class CommandTest : public testing::Test {
protected:
    void SetUp() override { UseTermColors(false); }
    void TearDown() override
    {
        nuvtest::ResetLogProvider();
    }
};

// The message of what `call` throws, or "" when it returns.
std::string Refusal(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ENUVError& e) {
        return e.msg();
    }
    return "";
}

// ---------------------------------------------------------------------------
// Options

// nullopt stands for SetActive() without a value.
typedef std::optional<std::string> Given;

TEST_F(CommandTest, OptionValuesByTypeAndNecessity)
{
    // The values are applied in order to a fresh option named n, and the checks read its state
    // after the last one.
    struct Case {
        const char* what;
        acArgumentNecessity necessity;
        acArgumentType type;
        bool multiple;
        std::vector<Given> given; // all but the last must be accepted
        std::string refusal;      // of the last one; "" when accepted
        bool active;
        std::list<std::string> arguments;
    };
    // The refusal shared by both time-period cases.
    const std::string period = "Option 'n' should have format --n=NNd (for days) or NNh (for "
                               "hours) or NNm (for minutes) or NNs (for seconds).";
    // Worked readings. Spaces and quote characters around a value are removed, so "  'a b\" "
    // becomes "a b" and a lone quote becomes "". 4294967295 is the largest decimal accepted, while
    // 4294967299 and -1 are refused. Hexadecimal needs 0x, and octal needs a leading 0 with more
    // digits, so 0 alone fails. A period is judged by its unit letter, and d and m are accepted.
    // An empty value makes the option active with nothing stored. A second value of a non-multiple
    // option is refused and the first one stays.
    const Case cases[] = {
        {"any text, unquoted", acRequiredArgument, acString, false, {"  'a b\" "}, "", true,
         {"a b"}},
        {"a lone quote", acRequiredArgument, acString, false, {"'"}, "", true, {""}},
        {"decimal", acRequiredArgument, acDecimal, false, {"12"}, "", true, {"12"}},
        {"decimal text kept as given", acRequiredArgument, acDecimal, false, {"'7x'"}, "", true,
         {"7x"}},
        {"not decimal", acRequiredArgument, acDecimal, false, {"abc"},
         "Option 'n' should have format '--n=number'.", false, {}},
        {"the largest decimal", acRequiredArgument, acDecimal, false, {"4294967295"}, "", true,
         {"4294967295"}},
        {"a negative decimal", acRequiredArgument, acDecimal, false, {"-1"},
         "Option 'n' should have format '--n=number'.", false, {}},
        {"a decimal beyond 32 bits", acRequiredArgument, acDecimal, false, {"4294967299"},
         "Option 'n' should have format '--n=number'.", false, {}},
        {"hexadecimal", acRequiredArgument, acHexadecimal, false, {"0x1F"}, "", true, {"0x1F"}},
        {"hexadecimal without prefix", acRequiredArgument, acHexadecimal, false, {"1F"},
         "Option 'n' should have format '--n=0xhexnumber'.", false, {}},
        {"octal", acRequiredArgument, acOctal, false, {"0755"}, "", true, {"0755"}},
        {"octal without its zero", acRequiredArgument, acOctal, false, {"755"},
         "Option 'n' should have format '--n=0octnumber'.", false, {}},
        {"a bare zero is no octal number", acRequiredArgument, acOctal, false, {"0"},
         "Option 'n' should have format '--n=0octnumber'.", false, {}},
        {"an octal beyond 32 bits", acRequiredArgument, acOctal, false, {"040000000000"},
         "Option 'n' should have format '--n=0octnumber'.", false, {}},
        {"days", acRequiredArgument, acTimePeriod, false, {"10d"}, "", true, {"10d"}},
        {"minutes", acRequiredArgument, acTimePeriod, false, {"5m"}, "", true, {"5m"}},
        {"only the unit letter is looked at", acRequiredArgument, acTimePeriod, false, {"10dx"},
         "", true, {"10dx"}},
        {"period without unit", acRequiredArgument, acTimePeriod, false, {"10"}, period, false,
         {}},
        {"period with another unit", acRequiredArgument, acTimePeriod, false, {"10x"}, period,
         false, {}},
        {"a value for an option without argument", acNoArgument, acString, false, {"x"},
         "Option 'n' can't take any parameters.", false, {}},
        {"no value for a required argument", acRequiredArgument, acString, false, {std::nullopt},
         "Argument is requred for option 'n'.", false, {}},
        {"an empty value of any necessity", acRequiredArgument, acDecimal, false, {""}, "", true,
         {}},
        {"an option without argument twice", acNoArgument, acString, false,
         {std::nullopt, std::nullopt}, "", true, {}},
        {"an optional argument twice without value", acOptionalArgument, acString, false,
         {std::nullopt, std::nullopt}, "Multiple options 'n' are not permitted.", true, {}},
        {"a second value", acOptionalArgument, acString, false, {"a", "b"},
         "Multiple options 'n' are not permitted.", true, {"a"}},
        {"a second, empty value", acRequiredArgument, acString, false, {"a", ""},
         "Multiple options 'n' are not permitted.", true, {"a"}},
        {"a multiple option collects in order", acRequiredArgument, acString, true, {"a", "b"},
         "", true, {"a", "b"}},
        {"a refused value adds nothing", acRequiredArgument, acDecimal, true, {"1", "x"},
         "Option 'n' should have format '--n=number'.", true, {"1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The arguments are name, ident, necessity, type, multiple and mandatory, the same order
        // MakeOption and the copy test use.
        CNUVCommandOption option("n", 0, c.necessity, c.type, c.multiple, false);
        std::string refusal;
        for (const Given& value : c.given) {
            // Stops the case at any refusal before the last value, since the table describes only
            // the last one.
            ASSERT_EQ(refusal, "") << "an earlier value was refused";
            // nullopt calls SetActive() without a value. The required-argument cases show that
            // this behaves unlike SetActive("").
            refusal = Refusal([&] { value ? option.SetActive(*value) : option.SetActive(); });
        }
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(option.IsActive(), c.active);
        EXPECT_EQ(option.Arguments(), c.arguments);
    }
}

TEST_F(CommandTest, ReadingAnOptionsArgument)
{
    struct Case {
        const char* what;
        acArgumentNecessity necessity;
        acArgumentType type;
        std::vector<Given> given;
        std::string argument; // or the refusal of argument()
        std::string number;   // uargument() in decimal, or its refusal
    };
    // Worked numbers: uargument() reads 0x1f as 31 and 0755 as 493 (7*64 + 5*8 + 5). A string or a
    // time period is refused even when it is all digits. An empty value makes argument() report
    // that the option isn't active, and two values of a multiple option make it refuse.
    const Case cases[] = {
        {"no argument to read", acNoArgument, acDecimal, {std::nullopt},
         "Option 'n' can't take any parameters.", "Option 'n' can't take any parameters."},
        {"not given", acRequiredArgument, acDecimal, {}, "Option 'n' isn't active.",
         "Option 'n' isn't active."},
        {"given empty", acRequiredArgument, acDecimal, {""}, "Option 'n' isn't active.",
         "Option 'n' isn't active."},
        {"given twice", acRequiredArgument, acString, {"a", "b"}, "Option 'n' is multiple.",
         "Option 'n' is multiple."},
        {"decimal", acRequiredArgument, acDecimal, {"12"}, "12", "12"},
        {"the largest decimal", acRequiredArgument, acDecimal, {"4294967295"}, "4294967295",
         "4294967295"},
        {"hexadecimal", acRequiredArgument, acHexadecimal, {"0x1f"}, "0x1f", "31"},
        {"octal", acRequiredArgument, acOctal, {"0755"}, "0755", "493"},
        {"digits of a string", acRequiredArgument, acString, {"12"}, "12",
         "Argument for option 'n' is not integer."},
        {"a time period", acRequiredArgument, acTimePeriod, {"10d"}, "10d",
         "Argument for option 'n' is not integer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // multiple is true here, so "given twice" keeps both values for argument() to meet.
        CNUVCommandOption option("n", 0, c.necessity, c.type, true, false);
        for (const Given& value : c.given)
            value ? option.SetActive(*value) : option.SetActive();
        std::string argument;
        const std::string refusal = Refusal([&] { argument = option.argument(); });
        // A refusal and a value are compared as one string, so each case names whichever one it
        // expects.
        EXPECT_EQ(refusal.empty() ? argument : refusal, c.argument);
        unsigned int number = 0;
        const std::string numberRefusal = Refusal([&] { number = option.uargument(); });
        EXPECT_EQ(numberRefusal.empty() ? std::to_string(number) : numberRefusal, c.number);
    }

    // A text changed behind the check is refused when it is read; a number
    // that does not fit 32 bits is not wrapped.
    CNUVCommandOption option("n", 0, acRequiredArgument, acDecimal, false, false);
    option.SetActive("1");
    for (const char* text : {"zz", "-1", "4294967299"}) {
        // Arguments() hands out the stored list itself, so the text is replaced after SetActive
        // has checked it. uargument() checks again and refuses all three texts.
        option.Arguments().front() = text;
        EXPECT_EQ(Refusal([&] { option.uargument(); }), "Invalid argument format for option 'n'.")
            << text;
    }

    // Clear() drops both the active state and the stored argument.
    option.Clear();
    EXPECT_FALSE(option.IsActive());
    EXPECT_TRUE(option.Arguments().empty());
}

// ---------------------------------------------------------------------------
// Option sets and the command registry

// Counts the destructions of its instances.
template <typename Base>
struct Counted : Base {
    template <typename... Args>
    explicit Counted(Args&&... args) : Base(std::forward<Args>(args)...)
    {
    }
    ~Counted() override { ++destroyed; }
    static int destroyed;
};
template <typename Base>
int Counted<Base>::destroyed = 0;

// Every option made here has ident 'x' and takes an optional octal value any number of times. The
// sets below still keep options with the same ident apart by name.
CNUVCommandOptionPtr MakeOption(const std::string& name, bool mandatory = false)
{
    return std::make_shared<CNUVCommandOption>(name, 'x', acOptionalArgument, acOctal, true,
                                               mandatory);
}

template <typename Set>
std::vector<std::string> Walk(Set& set)
{
    std::vector<std::string> names;
    set.begin();
    while (const auto item = set.next())
        names.push_back(item->name());
    return names;
}

TEST_F(CommandTest, AnOptionSetKeepsTheFirstOfANameInNameOrder)
{
    CNUVCommandOptions set;
    const CNUVCommandOptionPtr first = MakeOption("b");
    set.Add(first);
    set.Add(MakeOption("a"));
    // Null options, shared or raw, are skipped and do not count in Size().
    set.Add(CNUVCommandOptionPtr());
    set.Add(static_cast<CNUVCommandOption*>(nullptr));
    // A duplicate name is not an error here; each one writes a warning to stderr, which is
    // captured for comparison.
    CaptureStderr();
    set.Add(MakeOption("b"));
    Counted<CNUVCommandOption>::destroyed = 0;
    // The set deletes the raw pointer of a refused duplicate, as the destroyed count of 1 shows,
    // and the first "a" stays.
    set.Add(new Counted<CNUVCommandOption>("a", 0, acNoArgument, acString, false, false));
    EXPECT_EQ(GetCapturedStderr(), "-- WARNING:\nOption 'b' already exists.\n--\n\n"
                                   "-- WARNING:\nOption 'a' already exists.\n--\n\n");
    EXPECT_EQ(Counted<CNUVCommandOption>::destroyed, 1);
    EXPECT_EQ(set.OptionByName("b"), first);
    EXPECT_EQ(set.OptionByName("c"), nullptr);
    EXPECT_EQ(set.Size(), 2u);
    // Names come back in name order, a before b, even though b was added first.
    EXPECT_THAT(Walk(set), ElementsAre("a", "b"));

    // Removing the option under the cursor lets the walk go on.
    set.Add(MakeOption("c"));
    // The cursor stands on a when b, the next in line, is removed, and next() then moves on to c.
    set.begin();
    EXPECT_EQ(set.next()->name(), "a");
    set.Remove("b");
    // Removing an absent name raises no refusal.
    set.Remove("absent");
    EXPECT_EQ(set.next()->name(), "c");
    EXPECT_EQ(set.next(), nullptr);

    EXPECT_FALSE(set.IsActive("a"));
    // IsActive answers false for an unknown name instead of refusing.
    EXPECT_FALSE(set.IsActive("absent"));
    set.OptionByName("a")->SetActive("07");
    EXPECT_TRUE(set.IsActive("a"));
    // ClearOptionsState keeps the options and resets their state; Clear then removes all of them.
    set.ClearOptionsState();
    EXPECT_FALSE(set.IsActive("a"));
    EXPECT_TRUE(set.OptionByName("a")->Arguments().empty());
    set.Clear();
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_EQ(Walk(set), std::vector<std::string>());
}

TEST_F(CommandTest, AssignSharesOptionsAndCopyFromOnlyDefinesThem)
{
    CNUVCommandOptions source;
    source.Add(MakeOption("ktfile", true));
    source.Add(std::make_shared<CNUVCommandOption>("force", 'f', acNoArgument, acString, false,
                                                   false));
    source.OptionByName("ktfile")->SetActive("0644");

    CNUVCommandOptions shared;
    shared.Add(MakeOption("left over"));
    // Assign replaces the set's contents with the source's option objects themselves. "left over"
    // is gone, and an option activated through shared is active in source too.
    shared.Assign(source);
    EXPECT_THAT(Walk(shared), ElementsAre("force", "ktfile"));
    shared.OptionByName("force")->SetActive();
    EXPECT_TRUE(source.IsActive("force"));

    CNUVCommandOptions copy;
    copy.Add(MakeOption("left over"));
    // CopyFrom also drops "left over", but it builds new options from the source's definitions.
    // They share ident, necessity, type and multiple, but are not mandatory and have neither the
    // source's active state nor its 0644 value.
    copy.CopyFrom(source);
    EXPECT_THAT(Walk(copy), ElementsAre("force", "ktfile"));
    const CNUVCommandOptionPtr original = source.OptionByName("ktfile");
    const CNUVCommandOptionPtr copied = copy.OptionByName("ktfile");
    EXPECT_NE(copied, original);
    EXPECT_EQ(copied->ident(), original->ident());
    EXPECT_EQ(copied->hasArgument(), original->hasArgument());
    EXPECT_EQ(copied->argumentType(), original->argumentType());
    EXPECT_EQ(copied->multiple(), original->multiple());
    EXPECT_FALSE(copied->mandatory());
    EXPECT_FALSE(copied->IsActive());
    EXPECT_TRUE(copied->Arguments().empty());
    EXPECT_FALSE(copy.IsActive("force"));

    // A set copied onto itself keeps its definitions.
    copy.CopyFrom(copy);
    EXPECT_THAT(Walk(copy), ElementsAre("force", "ktfile"));
}

// A command whose work is a function; it records nothing itself.
class TestCommand : public CNUVCommand {
public:
    // Fills in the base's protected name, section, description and argument necessity.
    TestCommand(INUVCore& core, const std::string& name,
                acArgumentNecessity necessity = acNoArgument)
        : CNUVCommand(core)
    {
        m_name = name;
        m_section = "Tests";
        m_description = "A command of the tests.";
        m_argumentNecessity = necessity;
    }
    // Without work the command does nothing and returns 0.
    int Execute() override { return work ? work() : 0; }
    // Empty, so no result in these tests depends on a usage text.
    void ShowUsage() const override {}
    const std::list<std::string>& Arguments() const { return m_arguments; }
    void RequireRoot() { m_requiresRoot = true; }

    // Set by tests to choose the return code or to read state while Run() is working.
    std::function<int()> work;
};

TEST_F(CommandTest, TheRegistryRefusesASecondCommandOfAName)
{
    CNUVCore core;
    CNUVCommands registry;
    const auto first = std::make_shared<TestCommand>(core, "status");
    registry.Add(first);
    // Null commands, shared or raw, are skipped, leaving the registry at one command.
    registry.Add(CNUVCommandPtr());
    registry.Add(static_cast<CNUVCommand*>(nullptr));
    // Unlike an option set, the registry refuses a duplicate name by throwing an ENUVError.
    EXPECT_EQ(Refusal([&] { registry.Add(std::make_shared<TestCommand>(core, "status")); }),
              "Command 'status' already exists.");
    Counted<TestCommand>::destroyed = 0;
    // The refused raw pointer is still deleted, as the destroyed count of 1 shows.
    EXPECT_EQ(Refusal([&] { registry.Add(new Counted<TestCommand>(core, "status")); }),
              "Command 'status' already exists.");
    EXPECT_EQ(Counted<TestCommand>::destroyed, 1);
    EXPECT_EQ(registry.CommandByName("status"), first);
    EXPECT_EQ(registry.CommandByName("join"), nullptr);
    EXPECT_EQ(registry.Size(), 1u);

    // Adding a registry stops at its first taken name.
    CNUVCommands plugin;
    for (const char* name : {"a", "status", "z"})
        plugin.Add(new TestCommand(core, name));
    // Plugin's commands are added in name order: a is taken over, status throws, and z is never
    // reached.
    EXPECT_EQ(Refusal([&] { registry.Add(plugin); }), "Command 'status' already exists.");
    EXPECT_THAT(Walk(registry), ElementsAre("a", "status"));
    // The registry holds the same command object as plugin, not a copy.
    EXPECT_EQ(registry.CommandByName("a"), plugin.CommandByName("a"));
    EXPECT_EQ(registry.CommandByName("status"), first);

    plugin.Remove("a");
    // Removal goes by name. Plugin now holds status and z, so the registry loses its own status,
    // the first one added, and keeps a.
    registry.RemoveCommands(plugin);
    EXPECT_THAT(Walk(registry), ElementsAre("a"));
    registry.Remove("absent");

    CNUVCommands copy;
    // Assign shares plugin's command objects, leaving copy with status and z.
    copy.Assign(plugin);
    EXPECT_EQ(copy.CommandByName("z"), plugin.CommandByName("z"));
    EXPECT_THAT(Walk(copy), ElementsAre("status", "z"));
    // Removing a registry's commands from the registry itself empties it.
    copy.RemoveCommands(copy);
    EXPECT_EQ(copy.Size(), 0u);
    registry.Clear();
    EXPECT_EQ(registry.Size(), 0u);
}

// ---------------------------------------------------------------------------
// Commands

TEST_F(CommandTest, ArgumentRulesOfACommand)
{
    struct Case {
        acArgumentNecessity necessity;
        std::vector<std::string> given;
        std::string added;    // the refusal of AddArgument, "" when accepted
        std::string checked;  // the refusal of CheckArguments
        std::string argument; // argument(), or its refusal
    };
    const std::string none = "Command 'test' doesn't require an argument.";
    const std::string needed = "Command 'test' requires an argument.";
    // Worked cases. An empty argument is never stored. A command taking no argument refuses a
    // value at once. Three values for a required argument pass CheckArguments and are refused only
    // by argument(). An optional argument that was not given reads as "", and when given, its
    // surrounding spaces and quotes are removed.
    const Case cases[] = {
        {acNoArgument, {}, "", "", none},
        {acNoArgument, {""}, "", "", none},
        {acNoArgument, {"x"}, none, "", none},
        {acRequiredArgument, {}, "", needed, needed},
        {acRequiredArgument, {"", "a"}, "", "", "a"},
        {acRequiredArgument, {"a", "b", "c"}, "", "", "Command 'test' can take only one argument."},
        {acOptionalArgument, {}, "", "", ""},
        {acOptionalArgument, {" \"q v\" "}, "", "", "q v"},
    };
    CNUVCore core;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given) + " with necessity " +
                     std::to_string(c.necessity));
        TestCommand command(core, "test", c.necessity);
        std::string added;
        // Adding stops at the first refusal, which is then compared with the case's added.
        for (const std::string& arg : c.given)
            if (added.empty())
                added = Refusal([&] { command.AddArgument(arg); });
        EXPECT_EQ(added, c.added);
        // EXPECT_TRUE is reached only when CheckArguments returns; a throw skips it, and the
        // thrown message is compared instead.
        EXPECT_EQ(Refusal([&] { EXPECT_TRUE(command.CheckArguments()); }), c.checked);
        std::string argument;
        const std::string refusal = Refusal([&] { argument = command.argument(); });
        EXPECT_EQ(refusal.empty() ? argument : refusal, c.argument);
    }

    TestCommand command(core, "test");
    command.Options().Add(MakeOption("ktfile", true));
    command.Options().Add(MakeOption("a"));
    // A mandatory option that was not given makes both CheckArguments and Run refuse the command.
    EXPECT_EQ(Refusal([&] { command.CheckArguments(); }),
              "Option '--ktfile' is required for command 'test'.");
    EXPECT_EQ(Refusal([&] { command.Run(); }),
              "Option '--ktfile' is required for command 'test'.");
    // SetActive() without a value is enough for a mandatory option that takes an optional
    // argument.
    command.OptionByName("ktfile")->SetActive();
    EXPECT_TRUE(command.OptionIsActive("ktfile"));
    EXPECT_FALSE(command.OptionIsActive("absent"));
    EXPECT_TRUE(command.CheckArguments());

    // Clear() resets the command's options as well.
    command.Clear();
    EXPECT_FALSE(command.OptionIsActive("ktfile"));
}

TEST_F(CommandTest, RunLogsTheCommandLineToTheLogFileOnly)
{
    nuvtest::TempDir dir;
    CNUVLogProvider* log = CNUVLogProvider::GetLogProvider();
    // Both ldStdErr and ldCsvLog are destinations, so the empty stderr below shows that Run sends
    // this line to the log file alone.
    log->dest = ldStdErr | ldCsvLog;
    log->OpenLog("nuv-test", dir / "test.log");

    CNUVCore core;
    core.CommonCLOptions()->OptionByName("force")->SetActive();
    TestCommand command(core, "test", acOptionalArgument);
    command.Options().Add(MakeOption("opt"));
    command.Options().Add(std::make_shared<CNUVCommandOption>("flag", 0, acNoArgument, acString,
                                                              false, false));
    command.Options().Add(MakeOption("unused"));
    command.AddArgument("x");
    command.AddArgument("y z");
    command.OptionByName("opt")->SetActive("01");
    command.OptionByName("opt")->SetActive("02");
    command.OptionByName("flag")->SetActive();
    command.work = [] { return 42; };

    CaptureStderr();
    EXPECT_EQ(command.Run(), 42);
    // Trace of the logged line: the arguments come first, x and then y z without quotes. The
    // active options follow by name, --flag before --opt, with one --opt= for each stored value.
    // The inactive unused option and the common --force are left out.
    EXPECT_EQ(GetCapturedStderr(), "");
    log->CloseLog();
    EXPECT_THAT(nuvtest::ReadFile(dir / "test.log"),
                HasSubstr(" Running command 'test x y z --flag --opt=01 --opt=02'.\n"));
}

TEST_F(CommandTest, CompletionCandidates)
{
    CNUVCore core;
    TestCommand command(core, "test");
    command.Options().Add(MakeOption("zone"));
    command.Options().Add(MakeOption("ktfile"));
    std::list<std::string> candidates = {"left over"};
    // The list is replaced. The command's own options come first in name order, followed by the
    // fifteen common ones in name order.
    command.FillRLOptions(candidates);
    EXPECT_THAT(candidates,
                ElementsAre("--ktfile", "--zone", "--admin", "--ccache", "--force",
                            "--forget-admin", "--help", "--log-dest", "--log-file", "--log-level",
                            "--no-colors", "--no-rpc", "--paranoid", "--pass-file", "--testparm",
                            "--verbose", "--version"));

    candidates = {"left over"};
    bool fileCompletion = true;
    // --ktfile offers no values, and file-name completion is turned off for it.
    command.FillRLArguments("--ktfile", candidates, fileCompletion);
    EXPECT_TRUE(candidates.empty());
    EXPECT_FALSE(fileCompletion);
}

// Root-only commands refuse a process whose effective user is not root,
// before their arguments are looked at.
TEST_F(CommandTest, ARootCommandRefusesAnotherEffectiveUser)
{
    CNUVCore core;
    TestCommand command(core, "daemon", acRequiredArgument);
    command.RequireRoot();
    command.work = [] { return 5; };

    // The check runs through RunInChild and lowers the effective user there. The lambda returns 2
    // or 3 when the process stays root, and 0 only when the refusal is the root one.
    const int status = nuvtest::RunInChild([&] {
        if (geteuid() == 0 && seteuid(65534) != 0)
            return 2;
        if (geteuid() == 0)
            return 3;
        // This refusal comes even though the required argument is also missing, so the user is
        // checked before the arguments.
        return Refusal([&] { command.Run(); }) == "User must be root for this command." ? 0 : 1;
    });
    EXPECT_EQ(nuvtest::ExitCode(status), 0);

    // As root, the same command goes on to its argument rule and then to its work.
    if (geteuid() != 0)
        GTEST_SKIP() << "the command itself needs root";
    EXPECT_EQ(Refusal([&] { command.Run(); }), "Command 'daemon' requires an argument.");
    command.AddArgument("start");
    EXPECT_EQ(command.Run(), 5);
}

// ---------------------------------------------------------------------------
// The core's side: common options, the work around a command, and commands
// run from code

TEST_F(CommandTest, TheCoreRegistersTheFifteenCommonOptions)
{
    struct Expected {
        const char* name;
        int ident;
        acArgumentNecessity necessity;
        acArgumentType type;
    };
    // Listed in the cursor's order, which is name order; ident is the short letter, or 0 for
    // options without one.
    const Expected expected[] = {
        {"admin", 0, acRequiredArgument, acString},
        {"ccache", 'c', acNoArgument, acString},
        {"force", 'f', acNoArgument, acString},
        {"forget-admin", 0, acNoArgument, acString},
        {"help", '?', acNoArgument, acString},
        {"log-dest", 0, acRequiredArgument, acDecimal},
        {"log-file", 0, acRequiredArgument, acString},
        {"log-level", 0, acRequiredArgument, acDecimal},
        {"no-colors", 0, acNoArgument, acString},
        {"no-rpc", 0, acNoArgument, acString},
        {"paranoid", 0, acNoArgument, acString},
        {"pass-file", 0, acRequiredArgument, acString},
        {"testparm", 't', acNoArgument, acString},
        {"verbose", 'v', acNoArgument, acString},
        {"version", 'V', acNoArgument, acString},
    };
    CNUVCore core;
    // A new core already has a command registry, and it is empty.
    ASSERT_NE(core.CLCommands(), nullptr);
    EXPECT_EQ(core.CLCommands()->Size(), 0u);
    CNUVCommandOptions& options = *core.CommonCLOptions();
    EXPECT_EQ(options.Size(), 15u);
    options.begin();
    for (const Expected& e : expected) {
        const CNUVCommandOptionPtr option = options.next();
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(option->name(), e.name);
        EXPECT_EQ(option->ident(), e.ident) << e.name;
        EXPECT_EQ(option->hasArgument(), e.necessity) << e.name;
        EXPECT_EQ(option->argumentType(), e.type) << e.name;
        EXPECT_FALSE(option->multiple()) << e.name;
        EXPECT_FALSE(option->mandatory()) << e.name;
        EXPECT_FALSE(option->IsActive()) << e.name;
    }
}

// Counts the work around each command and reaches the stored passwords.
class CountingCore : public CNUVCore {
public:
    // Counts the hook, then runs the core's own work for it; OnAfterCommand below does the same.
    void OnBeforeCommand() override
    {
        ++before;
        CNUVCore::OnBeforeCommand();
    }
    void OnAfterCommand() override
    {
        ++after;
        CNUVCore::OnAfterCommand();
    }
    // Gives the tests access to the core's stored passwords and administrator name.
    std::map<std::string, std::string>& Passwords() { return m_passwords; }
    void SetAdmin(const std::string& name) { m_admin = name; }
    int before = 0;
    int after = 0;
};

// value defaults to "", which activates an option whether or not it takes an argument, and stores
// nothing.
void Activate(CNUVCommandOptions& options, const std::string& name, const std::string& value = "")
{
    options.OptionByName(name)->SetActive(value);
}

TEST_F(CommandTest, TheCoreTakesTheCommonOptionsBeforeACommandAndCleansUpAfter)
{
    CountingCore core;
    CNUVCommandOptions& options = *core.CommonCLOptions();
    for (const char* name : {"force", "verbose", "ccache", "no-colors"})
        Activate(options, name);
    // maintenance is not one of the common options, yet once added to the core's set it is read by
    // MaintenanceMode.
    options.Add(std::make_shared<CNUVCommandOption>("maintenance", 0, acNoArgument, acString,
                                                    false, false));
    Activate(options, "maintenance");
    UseTermColors(true);
    // OnBeforeCommand reads the common options into the core's flags, and no-colors turns terminal
    // colours off.
    core.OnBeforeCommand();
    EXPECT_TRUE(core.IfForce());
    EXPECT_TRUE(core.IfVerbose());
    EXPECT_TRUE(core.IfCCache());
    EXPECT_TRUE(core.MaintenanceMode());
    EXPECT_TRUE(core.Ifrfc2822());
    EXPECT_FALSE(IsTermColored());

    core.SetAdmin("admin/admin");
    core.Passwords() = {{"admin/admin", "secret"}, {"bob", "pw"}, {"bob/new", "pw2"}};
    // After the command, maintenance mode ends, the colours come back, and only the
    // administrator's password stays.
    core.OnAfterCommand();
    EXPECT_FALSE(core.MaintenanceMode());
    EXPECT_TRUE(IsTermColored());
    EXPECT_THAT(core.Passwords(), ElementsAre(std::make_pair("admin/admin", "secret")));

    // Without stored passwords, or told to forget the administrator, nothing
    // survives the command.
    for (const char* name : {"paranoid", "forget-admin"}) {
        SCOPED_TRACE(name);
        // Reset so the options of the previous pass do not carry into this one.
        options.ClearOptionsState();
        Activate(options, name);
        core.OnBeforeCommand();
        EXPECT_FALSE(core.IfForce());
        EXPECT_FALSE(core.IfCCache());
        EXPECT_FALSE(core.MaintenanceMode());
        core.Passwords() = {{"admin/admin", "secret"}, {"bob", "pw"}};
        core.OnAfterCommand();
        EXPECT_TRUE(core.Passwords().empty());
    }
}

// What the command's work saw while it ran, kept for checks after ExecNUVCommand returns.
struct Seen {
    bool force = false;
    bool verbose = false;
    bool commonVerbose = false;
    CNUVCommandOptions* common = nullptr;
    std::list<std::string> arguments;
    std::string option;
};

class ExecTest : public CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        auto command = std::make_shared<TestCommand>(core, "restart", acOptionalArgument);
        command->Options().Add(MakeOption("ktfile"));
        // The work captures the raw pointer; capturing the shared_ptr would make the command own
        // itself through its own work.
        command->work = [this, raw = command.get()] {
            seen.force = core.IfForce();
            seen.verbose = core.IfVerbose();
            seen.common = core.CommonCLOptions();
            seen.commonVerbose = seen.common->IsActive("verbose");
            seen.arguments = raw->Arguments();
            const CNUVCommandOptionPtr ktfile = raw->OptionByName("ktfile");
            seen.option = ktfile->IsActive() ? ktfile->Arguments().front() : "";
            // A case's fail throws from inside the work.
            if (fail)
                fail();
            return 7;
        };
        core.CLCommands()->Add(command);

        // The caller runs with options of its own.
        callerOptions = core.CommonCLOptions();
        // The caller's own options are verbose and log-level 4, applied by OnBeforeCommand. before
        // is then zeroed, so the counts cover only the runs a test makes.
        Activate(*callerOptions, "verbose");
        Activate(*callerOptions, "log-level", "4");
        core.OnBeforeCommand();
        core.before = 0;
    }

    // After one ExecNUVCommand, the caller's set and flags are back, with OnBeforeCommand called
    // twice and OnAfterCommand once.
    void ExpectCallersOptions()
    {
        EXPECT_EQ(core.CommonCLOptions(), callerOptions);
        EXPECT_TRUE(callerOptions->IsActive("verbose"));
        EXPECT_EQ(callerOptions->OptionByName("log-level")->argument(), "4");
        EXPECT_FALSE(callerOptions->IsActive("force"));
        EXPECT_TRUE(core.IfVerbose());
        EXPECT_FALSE(core.IfForce());
        EXPECT_EQ(core.before, 2);
        EXPECT_EQ(core.after, 1);
    }

    CountingCore core;
    CNUVCommandOptions* callerOptions = nullptr;
    Seen seen;
    std::function<void()> fail;
};

TEST_F(ExecTest, ACommandRunsWithItsOwnOptionsAndTheCallersStay)
{
    // force is given a value although it takes none, and it is still on during the run. bogus is
    // logged as an unknown option, and the run goes on.
    const std::multimap<std::string, std::string> options = {
        {"force", "ignored"}, {"bogus", "1"}, {"ktfile", "0600"}};
    CaptureStderr();
    // The arguments "a", "" and "'b c'" arrive as a and b c: the empty one is dropped and the
    // quotes are removed.
    EXPECT_EQ(core.ExecNUVCommand("restart", nuv_string_list{"a", "", "'b c'"}, options), 7);
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Executing 'restart' command...\n"));
    EXPECT_THAT(log, HasSubstr("-- ERROR:\nUnknown option 'bogus'.\n--\n"));

    EXPECT_TRUE(seen.force);
    // The command runs with a common set of its own, so the caller's verbose does not reach it.
    EXPECT_FALSE(seen.verbose);
    EXPECT_FALSE(seen.commonVerbose);
    EXPECT_NE(seen.common, callerOptions);
    EXPECT_THAT(seen.arguments, ElementsAre("a", "b c"));
    EXPECT_EQ(seen.option, "0600");
    ExpectCallersOptions();

    // The next run starts from a clean command; an empty argument is none.
    EXPECT_EQ(core.ExecNUVCommand("restart", "", {}), 7);
    EXPECT_TRUE(seen.arguments.empty());
    EXPECT_EQ(seen.option, "");
    EXPECT_FALSE(seen.force);
    EXPECT_EQ(core.ExecNUVCommand("restart", "x", {}), 7);
    EXPECT_THAT(seen.arguments, ElementsAre("x"));
}

TEST_F(ExecTest, AFailureArrivesAsAPlainErrorAndTheCallersOptionsStay)
{
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::multimap<std::string, std::string> options;
        std::string message;
        int before, after; // calls of the work around the command
    };
    // Whatever the work throws arrives as a plain ENUVError with code 101 and no details. Another
    // error type passes on its what(), a standard exception its message, and anything else
    // "Unknown exception!". A refused option is thrown before the work runs, so OnBeforeCommand is
    // called once and OnAfterCommand never.
    const Case cases[] = {
        {"an error of its own code", [] { throw ENUVPermError("Access denied.", ""); }, {},
         ENUVPermError("Access denied.", "").what(), 2, 1},
        {"a standard exception", [] { throw std::runtime_error("broken"); }, {}, "broken", 2, 1},
        {"something else", [] { throw 5; }, {}, "Unknown exception!", 2, 1},
        {"a refused option", nullptr, {{"force", ""}, {"log-level", "high"}},
         "Option 'log-level' should have format '--log-level=number'.", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.before = core.after = 0;
        fail = c.fail;
        try {
            core.ExecNUVCommand("restart", "", c.options);
            ADD_FAILURE() << "no error";
        } catch (const ENUVError& e) {
            // typeid checks the exact type, so a subclass such as ENUVPermError would not match
            // here.
            EXPECT_EQ(typeid(e), typeid(ENUVError));
            EXPECT_EQ(e.errcode(), 101);
            EXPECT_STREQ(e.msg(), c.message.c_str());
            EXPECT_STREQ(e.details(), "");
        }
        EXPECT_EQ(core.CommonCLOptions(), callerOptions);
        EXPECT_TRUE(callerOptions->IsActive("verbose"));
        EXPECT_FALSE(callerOptions->IsActive("force"));
        EXPECT_FALSE(core.IfForce());
        EXPECT_TRUE(core.IfVerbose());
        EXPECT_EQ(core.before, c.before);
        EXPECT_EQ(core.after, c.after);
    }
}

TEST_F(ExecTest, AnUnknownCommandChangesNothing)
{
    // The command is looked up before any hook runs, so neither count moves and the caller's set
    // stays in place.
    EXPECT_EQ(Refusal([&] { core.ExecNUVCommand("nope", "", {{"force", ""}}); }),
              "Unknown command 'nope'.");
    EXPECT_EQ(core.CommonCLOptions(), callerOptions);
    EXPECT_EQ(core.before, 0);
    EXPECT_EQ(core.after, 0);
}

// A command that runs another must not leave the caller's command with the
// colours of the inner run.
TEST_F(ExecTest, TheCallersColoursComeBackAfterItsCommand)
{
    Activate(*callerOptions, "no-colors");
    UseTermColors(true);
    core.OnBeforeCommand();
    EXPECT_FALSE(IsTermColored());
    // The caller has colours off. The inner run, which lacks no-colors, leaves them off, and only
    // the caller's own OnAfterCommand turns them back on.
    EXPECT_EQ(core.ExecNUVCommand("restart", "", {}), 7);
    EXPECT_FALSE(IsTermColored());
    core.OnAfterCommand();
    EXPECT_TRUE(IsTermColored());
}

} // namespace

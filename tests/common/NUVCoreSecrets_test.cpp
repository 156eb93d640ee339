// The core's stored passwords: the password file, the prompts, what survives
// a command, and that no copy of a password is given back to the heap
// unwiped. Logins against a real kadmind are in NUVAdminLogin_test.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FreedMemory.h"
#include "NUVBaseValidators.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "TestCore.h"
#include "TestPty.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::ErrorOfClass;
using nuvtest::Occurrences;
using nuvtest::PtySession;
using nuvtest::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Pair;

namespace {

// Set by a test: the next open of g_swapPath first moves g_swapWith over it,
// as another process could replace the file between a look at its path and
// its open. Plain pointers: open runs before any constructor of ours.
const char* g_swapPath = nullptr;
// The file moved over g_swapPath by the next open of that path; it is read only while g_swapPath
// is set.
const char* g_swapWith = nullptr;

} // namespace

// Every open of the program comes here; only the armed path is touched.
extern "C" int open(const char* path, int flags, ...)
{
    // The mode is read from the variadic arguments only when the flags say one was passed.
    // O_TMPFILE includes the O_DIRECTORY bit, so all of its bits are compared; otherwise a plain
    // directory open would read an argument that was never given.
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    // The swap happens once: clearing g_swapPath disarms it. Later opens of the same path are left
    // alone, and the test can check that the open took place.
    if (g_swapPath != nullptr && std::strcmp(path, g_swapPath) == 0) {
        rename(g_swapWith, g_swapPath);
        g_swapPath = nullptr;
    }
    // The open goes straight to the kernel as openat from the working directory, so it does not
    // re-enter this function; a relative path resolves as it would with open.
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

// The shape of core.Stored(). As a std::map it compares in key order, so a case may list its
// expected entries in any order.
typedef std::map<std::string, std::string> Passwords;

// With the base validators: the password file's names are checked.
class SecretsCore : public nuvtest::TestCore {
public:
    // Every core in this file gets the base validators, which check the names in the password
    // file.
    SecretsCore() { RegisterBaseValidators(*this); }
};

class SecretsTest : public testing::Test {
protected:
    // Colours are off, so the error and prompt texts compared below carry no colour codes.
    void SetUp() override { UseTermColors(false); }
    void TearDown() override { nuvtest::ResetLogProvider(); }

    // A file of `mode` in the test's directory.
    std::string PasswordFile(const std::string& name, const std::string& content, mode_t mode)
    {
        // The content is written before the mode is set, so modes such as 0200 or 0400 do not
        // hinder the write.
        const std::string path = dir / name;
        nuvtest::WriteFile(path, content);
        chmod(path.c_str(), mode);
        return path;
    }

    TempDir dir;
};

const char kLongHelp[] =
    ": Parse error in password file.\nAll lines should have format 'user:password'.\n'user' may "
    "have format of Kerberos principal (w/o realm), (e.g. 'admin/admin', 'K/M') or Unix user "
    "(lower case latin letters, numbers, '-', '_', should be less 32 chars). Should start with a "
    "letter.";

std::string Dangerous(const std::string& path, const char* mode)
{
    return "Password file '" + path + "' has dangerous permissions (" + mode +
           ").\nThis may be a security hole. Password file should have 0600 mode.";
}

// ---------------------------------------------------------------------------
// The password file

TEST_F(SecretsTest, PasswordFileModesLinesAndNames)
{
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        bool viaLink;  // "--pass-file" names a link to the file
        bool paranoid; // "--paranoid" too
        std::string error; // with <path> for the name given; "" when accepted
        Passwords stored;
    };
    const std::string two = "admin/admin:a-pw\nbob:b-pw\n";
    const Passwords both = {{"admin/admin", "a-pw"}, {"bob", "b-pw"}};
    const Case cases[] = {
        {"mode 0600", two, 0600, false, false, "", both},
        {"mode 0400", two, 0400, false, false, "", both},
        {"mode 0700: the owner's other bits do not matter", two, 0700, false, false, "", both},
        {"mode 0640", two, 0640, false, false, Dangerous("<path>", "640"), {}},
        {"mode 0604", two, 0604, false, false, Dangerous("<path>", "604"), {}},
        {"mode 0200: the owner cannot read it", two, 0200, false, false,
         Dangerous("<path>", "200"), {}},
        {"a link to a 0600 file", two, 0600, true, false, "", both},
        {"a link to a 0644 file", two, 0644, true, false, Dangerous("<path>", "644"), {}},
        {"a colon in the password", "bob:a:b::c\n", 0600, false, false, "", {{"bob", "a:b::c"}}},
        {"blanks and an empty password are kept", "bob: pw \ncarol:\n", 0600, false, false, "",
         {{"bob", " pw "}, {"carol", ""}}},
        {"a new password", "bob/new:n-pw\nK/M:m\n", 0600, false, false, "",
         {{"K/M", "m"}, {"bob/new", "n-pw"}}},
        {"the last line without its end", "bob:b-pw", 0600, false, false, "", {{"bob", "b-pw"}}},
        // Written on another system: the CR belongs to the line end.
        {"CR LF line ends", "admin/admin:a-pw\r\nbob:b-pw\r\ncarol:\r\n", 0600, false, false,
         "", {{"admin/admin", "a-pw"}, {"bob", "b-pw"}, {"carol", ""}}},
        {"a CR elsewhere is the password's", "bob:b\rpw\ncarol:c-pw\r", 0600, false, false, "",
         {{"bob", "b\rpw"}, {"carol", "c-pw\r"}}},
        {"an empty file", "", 0600, false, false, "", {}},
        {"an empty line 3", "admin/admin:a-pw\nbob:b-pw\n\ncarol:c\n", 0600, false, false,
         std::string("<path>:3") + kLongHelp, both},
        {"two line ends at the end", "bob:b-pw\n\n", 0600, false, false,
         std::string("<path>:2") + kLongHelp, {{"bob", "b-pw"}}},
        {"a line without a colon", "bob:b-pw\ncarol\n", 0600, false, false,
         std::string("<path>:2") + kLongHelp, {{"bob", "b-pw"}}},
        {"an empty name", ":pw\n", 0600, false, false, std::string("<path>:1") + kLongHelp, {}},
        {"a name the validator refuses", "Bob:pw\n", 0600, false, false,
         std::string("<path>:1") + kLongHelp, {}},
        {"\"/new\" alone", "/new:pw\n", 0600, false, false, std::string("<path>:1") + kLongHelp,
         {}},
        {"a refused name before \"/new\"", "Bob/new:pw\n", 0600, false, false,
         std::string("<path>:1") + kLongHelp, {}},
        {"a repeated name", "admin/admin:1\nbob:b\nadmin/admin:2\n", 0600, false, false,
         "Password for user 'admin/admin' meet twice in password file.",
         {{"admin/admin", "1"}, {"bob", "b"}}},
        {"--paranoid: not looked at", two, 0644, false, true, "", {}},
    };
    // Each case makes a fresh core, so nothing stored in one case reaches the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = PasswordFile("passwords", c.content, c.mode);
        std::string path = file;
        // With viaLink the core is given a symbolic link. The 0600 target is accepted and the 0644
        // target refused, so the mode judged is that of the file the link points to.
        if (c.viaLink) {
            path = dir / "link";
            // A link left by an earlier case is removed, because symlink fails when the name
            // exists.
            unlink(path.c_str());
            ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
        }
        SecretsCore core;
        core.Activate("pass-file", path);
        if (c.paranoid)
            core.Activate("paranoid");
        std::string error = c.error;
        // The expected text names the path as it was given, the link when one is used. "<path>" is
        // six characters, hence the 6.
        const size_t at = error.find("<path>");
        if (at != std::string::npos)
            error.replace(at, 6, path);
        if (error.empty())
            EXPECT_NO_THROW(core.OnBeforeCommand());
        else
            EXPECT_EQ(ErrorOfClass<ENUVError>([&] { core.OnBeforeCommand(); }), error);
        EXPECT_EQ(core.Stored(), c.stored);
    }
}

TEST_F(SecretsTest, APasswordFileThatCannotBeOpened)
{
    SecretsCore core;
    const std::string missing = dir / "missing";
    // Stored before the read, so that the failed read can be seen to remove it.
    core.SetSecret("admin/admin", "typed earlier");
    core.Activate("pass-file", missing);
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { core.OnBeforeCommand(); }),
              "Unable to stat file '" + missing + "'.");
    // What was stored before goes with every read, also a failed one.
    EXPECT_THAT(core.Stored(), IsEmpty());

    // A directory passes the stat but cannot be read as a file, which gives the second message.
    core.Activate("pass-file", dir.path());
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { core.OnBeforeCommand(); }),
              "Unable to read file '" + dir.path() + "'.");
}

// The mode that counts is that of the file read: a file replaced after its
// path was looked at, and before it was opened, is judged itself.
TEST_F(SecretsTest, ThePasswordFileIsJudgedAsItIsOpened)
{
    const std::string path = PasswordFile("passwords", "admin/admin:judged\n", 0600);
    const std::string open = PasswordFile("open", "admin/admin:read\n", 0644);
    SecretsCore core;
    core.Activate("pass-file", path);
    // g_swapWith is set before g_swapPath, because open looks only at g_swapPath before using
    // both.
    g_swapWith = open.c_str();
    g_swapPath = path.c_str();
    // The error reports 644, the mode of the file moved in at open time, not the 0600 of the file
    // at that path before.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { core.OnBeforeCommand(); }), Dangerous(path, "644"));
    EXPECT_EQ(g_swapPath, nullptr) << "the file was not opened";
    // Disarms the swap in case the open never happened, so no later open of that path moves files.
    g_swapPath = nullptr;
    // Nothing is stored from a refused file, although its single line would parse.
    EXPECT_THAT(core.Stored(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Stored values without a prompt

TEST_F(SecretsTest, StoredValuesComeWithoutAPrompt)
{
    SecretsCore core;
    core.SetSecret("admin/admin", "stored");
    std::string value = "unchanged";
    // Standard input is no terminal here: a prompt would fail.
    EXPECT_TRUE(core.GetSecret("admin/admin", value, "Password"));
    EXPECT_EQ(value, "stored");
    // NewSecret also returns a stored value as it is, with no prompt and no repetition.
    EXPECT_TRUE(core.NewSecret("admin/admin", value, ""));
    EXPECT_EQ(value, "stored");

    value = "unchanged";
    // A name with nothing stored and an empty prompt gives false and leaves value untouched.
    EXPECT_FALSE(core.GetSecret("bob", value, ""));
    EXPECT_EQ(value, "unchanged");
    // With "force" active for the command, stored values are still returned, while a name with
    // nothing stored gives false even when a prompt text is given.
    core.Activate("force");
    core.OnBeforeCommand();
    value = "unchanged";
    EXPECT_TRUE(core.GetSecret("admin/admin", value, "Password"));
    EXPECT_EQ(value, "stored");
    value = "unchanged";
    EXPECT_FALSE(core.GetSecret("bob", value, "Password"));
    EXPECT_FALSE(core.NewSecret("bob", value, "New password"));
    EXPECT_EQ(value, "unchanged");
}

TEST_F(SecretsTest, SetSecretRefusesEmptyTextsAndReplacesAValue)
{
    SecretsCore core;
    // An empty name and an empty password are both refused with the same check error.
    for (const auto& refused : {Passwords::value_type{"", "pw"}, Passwords::value_type{"bob", ""}})
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                      [&] { core.SetSecret(refused.first, refused.second); }),
                  "Check error Argument is empty for 'SetSecret'.");
    // Stored whatever "--paranoid" says.
    core.Activate("paranoid");
    core.OnBeforeCommand();
    // The second value replaces the first; the map keeps one entry per name.
    core.SetSecret("bob", "first");
    core.SetSecret("bob", "second");
    EXPECT_THAT(core.Stored(), ElementsAre(Pair("bob", "second")));

    // The password form of the free login stores nothing it cannot use.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { LoginAdmin(core, "admin/admin", ""); }),
              "Check error Argument is empty for 'SetSecret'.");
}

// ---------------------------------------------------------------------------
// Prompts at a terminal

struct Typed {
    std::vector<std::string> answers; // one per prompt, each ended by Enter
    bool hangup = false;              // then the terminal goes away
};

// Runs `ask` in a child at a terminal, answers each prompt in turn and
// returns the child's outcome; `output` gets what the child wrote.
std::string AtTerminal(const std::function<std::string()>& ask, const Typed& typed,
                       std::string& output)
{
    // The child runs ask at a pseudo-terminal. If it cannot start, the outcome says so and output
    // is left as the caller had it.
    PtySession session(ask);
    if (!session.started())
        return "not started";
    size_t asked = 0;
    // Answer waits until ": " has been written for the asked-th time before typing. If that prompt
    // never comes, the result names the prompt and shows what the child had written.
    for (const std::string& answer : typed.answers)
        if (!session.Answer(": ", ++asked, answer + "\n"))
            return "prompt " + std::to_string(asked) + " not shown: " + session.output();
    if (typed.hangup) {
        // The next prompt and raw mode are both awaited, so the hangup reaches the child while it
        // is reading the answer.
        if (!session.WaitForOutput(": ", ++asked) || !session.WaitForRawMode())
            return "last prompt not shown";
        session.Hangup();
    }
    // output is set only after the child has finished; the early returns above leave it untouched.
    const std::string outcome = session.Finish();
    output = session.output();
    return outcome;
}

// The outcome of a prompting call in the child, the stored value ("-" for
// none) and whether the caller's SIGINT mode came back.
std::function<std::string()> Prompting(SecretsCore& core,
                                       const std::function<std::string()>& call)
{
    // core is captured by reference and call by copy; the returned function must run while core
    // exists.
    return [&core, call] {
        // A known SIGINT mode is set before the call, so that any other mode afterwards shows that
        // prompting did not restore it.
        core.SetSigIntMode(asmContinue);
        std::string outcome = nuvtest::OutcomeOf(call);
        const auto stored = core.Stored().find("bob");
        // For example "pw stored=pw", or "ERROR: Empty passwords are not allowed. stored=-" when
        // the call threw.
        outcome += " stored=" + (stored == core.Stored().end() ? "-" : stored->second);
        if (core.GetSigIntMode() != asmContinue)
            outcome += " (SIGINT mode lost)";
        return outcome;
    };
}

TEST_F(SecretsTest, GetSecretAsksAtMostThreeTimes)
{
    const std::string sixty(60, 'k');
    struct Case {
        const char* what;
        Typed typed;
        bool paranoid;
        std::string outcome;
        int emptyLines; // Error lines "Empty passwords are not allowed."
    };
    // "" and "   " both count as empty, while " p w " keeps its blanks. Three empty answers end
    // the call with an error and nothing stored, and a hangup ends it as SIGINT.
    const Case cases[] = {
        {"empty, blanks, then a password", {{"", "   ", "pw"}}, false, "pw stored=pw", 2},
        {"three empty answers", {{"", "", ""}}, false,
         "ERROR: Empty passwords are not allowed. stored=-", 3},
        {"blanks around the password are kept", {{" p w "}}, false, " p w  stored= p w ", 0},
        {"60 characters", {{sixty}}, false, sixty + " stored=" + sixty, 0},
        {"--paranoid: nothing stored", {{"pw"}}, true, "pw stored=-", 0},
        {"end of input", {{}, true}, false, "SIGINT stored=-", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecretsCore core;
        if (c.paranoid)
            core.Activate("paranoid");
        // The command starts before any prompt. With "paranoid" the typed value is returned but
        // not stored.
        core.OnBeforeCommand();
        std::string output;
        const std::string outcome =
            AtTerminal(Prompting(core,
                                 [&core] {
                                     std::string value = "unchanged";
                                     if (!core.GetSecret("bob", value, "Password for bob"))
                                         return std::string("false");
                                     return value;
                                 }),
                       c.typed, output);
        EXPECT_THAT(outcome, testing::StartsWith(c.outcome));
        // The prompts shown equal the answers typed, plus one for the prompt cut off by a hangup.
        // No prompt follows an accepted answer.
        EXPECT_EQ(Occurrences(output, "Password for bob: "), static_cast<int>(c.typed.answers.size()) +
                                                           (c.typed.hangup ? 1 : 0));
        EXPECT_EQ(Occurrences(output, "ERROR:\nEmpty passwords are not allowed."), c.emptyLines)
            << output;
    }
}

TEST_F(SecretsTest, NewSecretWantsTheSameAnswerTwice)
{
    struct Case {
        const char* what;
        std::string prompt;
        Typed typed;
        std::string outcome;
        int mismatches;
        int empty;
        std::string firstPrompt;
    };
    // Each attempt asks twice, and an empty first answer fails the attempt without the repetition.
    // So in the second case (a,b) mismatch, "" is empty and (c,d) mismatch: three failed attempts
    // from five answers. An empty prompt is replaced by one naming the user.
    const Case cases[] = {
        {"two mismatches, then a match", "", {{"a", "b", "c", "d", "pw", "pw"}},
         "pw stored=pw", 2, 0, "Enter new password for user 'bob': "},
        {"three failures", "New password", {{"a", "b", "", "c", "d"}},
         "ERROR: Number of attempts exceeded. stored=-", 2, 1, "New password: "},
        {"end of input at the repetition", "", {{"a"}, true}, "SIGINT stored=-", 0, 0,
         "Enter new password for user 'bob': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecretsCore core;
        core.OnBeforeCommand();
        std::string output;
        const std::string outcome = AtTerminal(Prompting(core,
                                                         [&core, &c] {
                                                             std::string value;
                                                             if (!core.NewSecret("bob", value,
                                                                                 c.prompt))
                                                                 return std::string("false");
                                                             return value;
                                                         }),
                                               c.typed, output);
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        EXPECT_EQ(Occurrences(output, "ERROR:\nPasswords do not match."), c.mismatches) << output;
        EXPECT_EQ(Occurrences(output, "ERROR:\nEmpty passwords are not allowed."), c.empty) << output;
        EXPECT_THAT(output, testing::StartsWith(c.firstPrompt));
        // In every case at least one repetition is asked, so its prompt always appears.
        EXPECT_THAT(output, HasSubstr("Repeat password: "));
    }
}

// ---------------------------------------------------------------------------
// After a command

TEST_F(SecretsTest, OnlyTheAdministratorsPasswordOutlivesACommand)
{
    // One file serves all cases: the administrator, another user and a "/new" name.
    const std::string path =
        PasswordFile("passwords", "admin/admin:a-pw\nbob:b-pw\nbob/new:n-pw\n", 0600);
    struct Case {
        const char* what;
        const char* option; // also active for the command
        Passwords kept;
    };
    const Case cases[] = {
        {"a plain command", nullptr, {{"admin/admin", "a-pw"}}},
        {"--forget-admin", "forget-admin", {}},
        {"--paranoid: nothing was read", "paranoid", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecretsCore core;
        // The administrator's name decides which single password may outlive the command.
        core.SetAdmin("admin/admin");
        core.Activate("pass-file", path);
        if (c.option != nullptr)
            core.Activate(c.option);
        core.OnBeforeCommand();
        // Typed during the command, for another user.
        core.SetSecret("carol", "c-pw");
        // In the plain case only admin/admin's password remains, and bob, bob/new and carol are
        // dropped. With "forget-admin" it goes too, and under "paranoid" carol's password, though
        // stored during the command, is dropped as well.
        core.OnAfterCommand();
        EXPECT_EQ(core.Stored(), c.kept);
        // None of the cases clears the administrator's name.
        EXPECT_EQ(core.admin(), "admin/admin");
    }
}

TEST_F(SecretsTest, ForgetAdminErasesThePasswordAndKeepsTheName)
{
    SecretsCore core;
    core.SetAdmin("admin/admin");
    core.SetSecret("admin/admin", "a-pw");
    core.SetSecret("bob", "b-pw");
    // The credential cache is switched on so that ForgetAdmin can be seen to switch it off.
    core.SetCCache(true);
    core.ForgetAdmin();
    EXPECT_THAT(core.Stored(), ElementsAre(Pair("bob", "b-pw")));
    EXPECT_EQ(core.admin(), "admin/admin");
    EXPECT_EQ(core.authType(), NUVAuthNone);
    EXPECT_FALSE(core.IfCCache());
    EXPECT_FALSE(core.IfKadmin());
    EXPECT_EQ(core.Krb5Conn(), nullptr);
}

// ---------------------------------------------------------------------------
// Wiping

// Long enough to live in a buffer of its own on the heap; the short one
// lives inside the string object, in the map's node.
const std::string kAdminSecret = "admin-secret-0123456789abcdef";
// kBobSecret is also the password of every user<N> line, so the file holds it 401 times.
const std::string kBobSecret = "bob-secret-0123456789abcdef";
const std::string kShortSecret = "Qx9-pw";

TEST_F(SecretsTest, NoStoredPasswordIsFreedUnwiped)
{
    // Lines enough that the buffer of the file grows several times.
    std::string content = "admin/admin:" + kAdminSecret + "\nbob:" + kBobSecret + "\ncarol:" +
                          kShortSecret + "\n";
    // The 400 lines come to about 14 kB, e.g. "user0:" plus 27 characters and a line end is 34
    // bytes.
    for (int i = 0; i < 400; ++i)
        content += "user" + std::to_string(i) + ":" + kBobSecret + "\n";
    const std::string path = PasswordFile("passwords", content, 0600);
    // Longer than bob's current value, so the old buffer cannot hold it when the value is
    // replaced.
    const std::string longer = kBobSecret + kBobSecret;

    struct Case {
        const char* what;
        bool readFirst; // the file is read before the watch
        std::string secret;
        std::function<void(std::unique_ptr<SecretsCore>&)> run;
    };
    // Each case watches the secret its action discards: bob's or carol's from the first or a
    // second read, the non-administrators' after a command, admin's on ForgetAdmin and at the
    // core's end.
    const Case cases[] = {
        {"reading the file", false, kBobSecret,
         [](std::unique_ptr<SecretsCore>& core) { core->OnBeforeCommand(); }},
        {"a new read of the file", true, kShortSecret,
         [](std::unique_ptr<SecretsCore>& core) { core->OnBeforeCommand(); }},
        {"after a command", true, kBobSecret,
         [](std::unique_ptr<SecretsCore>& core) { core->OnAfterCommand(); }},
        {"after a command, a short password", true, kShortSecret,
         [](std::unique_ptr<SecretsCore>& core) { core->OnAfterCommand(); }},
        {"ForgetAdmin", true, kAdminSecret,
         [](std::unique_ptr<SecretsCore>& core) { core->ForgetAdmin(); }},
        {"a replaced value", true, kBobSecret,
         [&longer](std::unique_ptr<SecretsCore>& core) { core->SetSecret("bob", longer); }},
        {"the core's end", true, kAdminSecret,
         [](std::unique_ptr<SecretsCore>& core) { core.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto core = std::make_unique<SecretsCore>();
        core->SetAdmin("admin/admin");
        core->Activate("pass-file", path);
        // Reading first keeps the first read's frees outside the watch, so only the action's own
        // frees are checked.
        if (c.readFirst)
            core->OnBeforeCommand();
        // StopWatchingFrees returns true when the secret was found in memory freed since the watch
        // began.
        nuvtest::WatchFreesFor(c.secret);
        c.run(core);
        EXPECT_FALSE(nuvtest::StopWatchingFrees());
    }
}

TEST_F(SecretsTest, NoAnswerIsFreedUnwiped)
{
    struct Case {
        const char* what;
        std::function<bool(SecretsCore&, std::string&)> ask;
        std::vector<std::string> answers;
    };
    // For NewSecret the second answer differs by a trailing x, so the first attempt fails and the
    // next pair is accepted; the failed pair is inside the watch too.
    const Case cases[] = {
        {"GetSecret",
         [](SecretsCore& core, std::string& value) { return core.GetSecret("bob", value, "Pw"); },
         {kBobSecret}},
        {"NewSecret after a mismatch",
         [](SecretsCore& core, std::string& value) { return core.NewSecret("bob", value, "Pw"); },
         {kBobSecret, kBobSecret + "x", kBobSecret, kBobSecret}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecretsCore core;
        // No password file is set, so bob has nothing stored and each call prompts.
        core.OnBeforeCommand();
        std::string output;
        const std::string outcome = AtTerminal(
            [&core, &c] {
                std::string value;
                value.reserve(64); // the answer is copied without a new buffer
                // The watch starts in the child after the reserve and stops right after the call,
                // so it covers only the prompting.
                nuvtest::WatchFreesFor(kBobSecret);
                const bool found = c.ask(core, value);
                const bool freed = nuvtest::StopWatchingFrees();
                // The wipe result counts only if the answer was accepted and both the caller's
                // value and the stored value hold kBobSecret.
                if (!found || value != kBobSecret || core.Stored()["bob"] != kBobSecret)
                    return std::string("wrong");
                return std::string(freed ? "left in freed memory" : "wiped");
            },
            {c.answers}, output);
        EXPECT_EQ(outcome, "wiped|echo") << output;
    }
}

} // namespace

// "cmd" as a program runs it: script files, a driving program on pipes with
// "--from-gui", and a person at a terminal, through the small program
// nuv-cmd-test (CmdPromptProgram.cpp) with its recording commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CommandHost.h"
#include "Sandbox.h"
#include "TestPty.h"
#include "TestUtils.h"

using nuvtest::Occurrences;
using nuvtest::ProgramResult;
using nuvtest::PtySession;
using nuvtest::TempDir;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// The program that every test here starts, whether through Run, a Driven pipe pair or a terminal
// session.
const char* const kProgram = NUV_CMD_TEST_PROGRAM;
// The history file that terminal sessions leave behind. HistoryKeepsARepeatedLineOnce deletes it
// first and then compares it whole, so it must hold only that session's lines.
const char* const kHistory = "/root/.nuv/nuv-cmd-test.history";

// Runs "cmd" of the program on the session's terminal; its outcome is
// "exit" and the exit code. The session's own process ignores the
// terminal's signals.
std::string OnTerminal(const std::vector<std::string>& env)
{
    // The Ctrl-C and the hangup that the tests send reach this process as well. Ignoring them here
    // keeps it alive to wait for the program and report its code.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    // Descriptors 0, 1 and 2 of this process are the session's terminal, and they become the
    // program's standard input, output and error.
    const pid_t pid = nuvtest::StartProgram({kProgram, "cmd"}, env, 0, 1, 2, true);
    int status = 0;
    // An interrupted waitpid is retried, so a signal cannot lose the program's status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The tests compare session.Finish() with this text: for example "exit 110" after Ctrl-C at
    // the prompt, and exactly "exit 0" after a hangup.
    return "exit " + std::to_string(nuvtest::ExitCode(status));
}

// Before any program starts, each test gets its own TempDir holding an empty inputrc, plus a
// prepared command host and saved status files.
class CmdPromptTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        nuvtest::PrepareCommandHost();
        // "status --client" shows it, plain "status" does not.
        nuvtest::SaveStatusFiles({"client"});
        // Created before any run, since the INPUTRC of every run names it.
        nuvtest::WriteFile(dir / "inputrc", "");
    }

    // Readline reads no start-up file of the machine or of the user.
    std::vector<std::string> Environment() const
    {
        // Script runs, pipe runs and terminal sessions all get these same two variables, so all
        // three see one readline setup.
        return {"INPUTRC=" + (dir / "inputrc"), "TERM=dumb"};
    }

    // "cmd" at the terminal of a new session.
    std::unique_ptr<PtySession> AtTerminal() const
    {
        const std::vector<std::string> env = Environment();
        // The environment is captured by value because the session calls the lambda later, when
        // the local vector may already be gone.
        return std::make_unique<PtySession>([env] { return OnTerminal(env); });
    }

    // Puts the program in front of args and feeds input to its standard input. The empty default
    // suits script tests, which pass their lines as files.
    ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "")
    {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        return nuvtest::RunProgram(argv, input, Environment());
    }

    // Writes lines to name inside the test's directory and returns that path. Reusing a name
    // overwrites the earlier file, which the case loop and the second run of
    // AScriptRunEndsWithItsFirstFailure rely on.
    std::string Script(const std::string& name, const std::string& lines) const
    {
        nuvtest::WriteFile(dir / name, lines);
        return dir / name;
    }

    // Each test gets its own directory, and dir / name yields the path as a std::string.
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Scripts

TEST_F(CmdPromptTest, ScriptLinesRunAsTheWordRulesSplitThem)
{
    // No case expects -1 as a code, so it marks the lines whose error ends the script. For those
    // lines the loop checks that the run's code is 101.
    constexpr int kStops = -1; // the line's error stops the script: 101
    struct Case {
        const char* line;
        const char* out;  // in standard output ("" for none)
        const char* err;  // in standard error ("" for none)
        int code;         // the run's exit code when the next line still runs
    };
    // Worked readings. "status -client" acts like "--client". "-fl --ne=v" comes out as --flag and
    // --need=v. 'a b' is one word, x"y z" keeps the quotes inside its word, and --need="c d" loses
    // them. Trailing spaces add no word. After "--" a dashed word is an argument. Only a line that
    // begins with # is echoed as a note; an indented one is the unknown command '#'.
    const Case cases[] = {
        {"status --client", "NUV client status:\n", "", 0},
        {"status -client", "NUV client status:\n", "", 0},
        {"--client status", "", "ERROR:\nUnknown command '--client'.", 112},
        {"help \"internal info\"", "", "WARNING:\nUnknown command 'internal info'.", 0},
        {"help \"\"", "Usage: nuv-cmd-test command [arg] [options]", "", 0},
        {"status --help", "\nnuv-cmd-test status [--client] [--server]\n", "", 0},
        {"status --version", "Version 1.7.37\nCurrent settings based on", "", 0},
        {"record a   ", "ran record [a] force=0\n", "", 0},
        {"record --need ", "ran record --need force=0\n", "", 0},
        {"record 'a b' x\"y z\" --need=\"c d\"",
         "ran record [a b] [x\"y z\"] --need=c d force=0\n", "", 0},
        {"record -fl --ne=v --maybe", "ran record --flag --maybe --need=v force=0\n", "", 0},
        {"record -- --flag", "ran record [--flag] force=0\n", "", 0},
        {"record --nosuch", "usage of record\n", "unrecognized option '--nosuch'", 112},
        {"record --need", "usage of record\n", "requires an argument", 112},
        {"record --flag=1", "usage of record\n", "doesn't allow an argument", 112},
        {"refuse", "ran refuse\n", "", 3},
        {"   ", "", "ERROR:\nUnknown command ''.", 112},
        {"# a note", "# a note\n", "", 0},
        {"  # a note", "", "ERROR:\nUnknown command '#'.", 112},
        {"EXIT", "", "ERROR:\nUnknown command 'EXIT'.", 112},
        {"exit", "", "ERROR:\nUnknown command 'exit'.", 112},
        {"cmd", "", "ERROR:\nUnknown command 'cmd'.", 112},
        {"status extra", "", "Command 'status' doesn't require an argument.", kStops},
        {"fail", "", "The recorded command failed.", kStops},
    };
    // Each case runs as a two-line script. The second line, "record next", shows whether the
    // script went past the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ProgramResult result =
            Run({"cmd", Script("script", std::string(c.line) + "\nrecord next\n")});
        EXPECT_THAT(result.out, HasSubstr(c.out));
        EXPECT_THAT(result.err, HasSubstr(c.err));
        // A refused line (112) or a command returning 3 still lets the next line run, and that
        // code stays the run's code even though "record next" succeeds after it.
        if (c.code != kStops) {
            EXPECT_EQ(result.exitCode, c.code);
            EXPECT_THAT(result.out, HasSubstr("ran record [next]"));
        } else {
            EXPECT_EQ(result.exitCode, 101);
            EXPECT_THAT(result.err, HasSubstr("WARNING:\nScript processing stopped on error."));
            EXPECT_THAT(result.out, Not(HasSubstr("ran record [next]")));
        }
    }
}

// Every script runs to its end; the run ends with the first failure.
TEST_F(CmdPromptTest, AScriptRunEndsWithItsFirstFailure)
{
    // Trace: "record one" runs, "nope" fails with 112 and the script goes on, "refuse" returns 3,
    // and the second script still runs in full. The run ends with 112, its first failure, not the
    // later 3.
    const ProgramResult result = Run({"cmd", Script("first", "record one\nnope\nrefuse\n"),
                                      Script("second", "refuse\nrecord two\n")});
    EXPECT_EQ(result.exitCode, 112);
    EXPECT_EQ(result.out, "ran record [one] force=0\nran refuse\n"
                          "ran refuse\nran record [two] force=0\n");
    // Here refuse's 3 comes before nope's 112, so 3 is the run's code.
    EXPECT_EQ(Run({"cmd", Script("first", "refuse\nnope\n")}).exitCode, 3);
}

// A directory opens as a file; its first read fails.
TEST_F(CmdPromptTest, AScriptThatCannotBeReadEndsTheRunWithItsErrno)
{
    // The directory is made inside the test's directory and then given to cmd as a script.
    const std::string folder = dir / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The read error ends the whole run: the script after the directory never starts, and EISDIR
    // itself becomes the exit code.
    const ProgramResult result = Run({"cmd", folder, Script("second", "record second\n")});
    EXPECT_EQ(result.exitCode, EISDIR);
    EXPECT_THAT(result.err,
                HasSubstr("Unable to read file '" + folder + "': " + std::strerror(EISDIR) + "."));
    EXPECT_THAT(result.out, Not(HasSubstr("ran record")));
    // A failure before it still comes first.
    EXPECT_EQ(Run({"cmd", Script("first", "refuse\n"), folder}).exitCode, 3);
}

TEST_F(CmdPromptTest, ScriptShowingAUsageRunsNothing)
{
    // --help takes over the line. The usage is printed, the status itself is not, and the run
    // still ends with 0.
    const ProgramResult result = Run({"cmd", Script("script", "status --help --client\n")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.out, Not(HasSubstr("Lumra Linux Directory")));
    EXPECT_THAT(result.out, Not(HasSubstr("NUV client status")));
}

TEST_F(CmdPromptTest, AMissingScriptEndsCmdWithItsErrnoBeforeTheNextScript)
{
    const ProgramResult result =
        Run({"cmd", dir / "missing", Script("second", "record second\n")});
    // The code is the errno of the failed open, matching the 'No such file or directory' text, and
    // the script after it does not run.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("Unable to read file '" + (dir / "missing") +
                                      "': No such file or directory."));
    EXPECT_THAT(result.out, Not(HasSubstr("ran record")));
}

TEST_F(CmdPromptTest, ScriptsRunInTurn)
{
    const ProgramResult result =
        Run({"cmd", Script("first", "record one"), Script("second", "record two\n")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "ran record [one] force=0\nran record [two] force=0\n");
}

// Lines ended by CR LF, as an editor of another system writes them.
TEST_F(CmdPromptTest, ScriptLinesEndedByCarriageReturnAndLineFeedRun)
{
    // Trace: each "\r\n" ends a line and its \r is dropped. The empty line runs nothing, unlike
    // the "   " line, which is the unknown command ''. The note is echoed, and a last line ended
    // by a lone \r runs too.
    const ProgramResult result =
        Run({"cmd", Script("script", "record one\r\n\r\n# a note\r\nrecord 'a b'\r\nrecord last\r")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "ran record [one] force=0\n# a note\nran record [a b] force=0\n"
                          "ran record [last] force=0\n");
}

TEST_F(CmdPromptTest, EachLineStartsFromTheProgramsOwnCommonOptions)
{
    const std::string script = Script("script", "record one --force\nrecord two\n");
    // --force on the first line does not carry over; the second line starts again from the
    // program's own options.
    EXPECT_EQ(Run({"cmd", script}).out,
              "ran record [one] force=1\nran record [two] force=0\n");
    // Given before "cmd", --force is among the program's own options, so every line starts with
    // it.
    EXPECT_EQ(Run({"--force", "cmd", script}).out,
              "ran record [one] force=1\nran record [two] force=1\n");
}

TEST_F(CmdPromptTest, TestparmOnALineWritesTheInternalInfoReport)
{
    // The reference text: the report that internal-info writes when it runs alone.
    const ProgramResult info = Run({"internal-info"});
    ASSERT_EQ(info.exitCode, 0);
    ASSERT_THAT(info.out, StartsWith("NUV application 'nuv-cmd-test'\n"
                                     "Test program of the common commands\n\nVersion 1.7.37\n"));
    // -t, the short letter of testparm, writes the same report first, and record still runs after
    // it.
    EXPECT_EQ(Run({"cmd", Script("script", "record -t\n")}).out,
              info.out + "ran record force=0\n");
}

// ---------------------------------------------------------------------------
// A driving program on pipes

// The program with its standard input and output on pipes.
class Driven {
public:
    // The program gets in[0] as standard input and out[1] as standard output, and O_CLOEXEC marks
    // every pipe end to close on exec. If pipe2 fails, every member stays -1.
    Driven(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = nuvtest::StartProgram(argv, env, in[0], out[1], -1, true);
        close(in[0]);
        // Once this process's copy of out[1] is closed, the program's exit leaves m_out at end of
        // file, so read() returns 0 instead of blocking.
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    // Closes both pipe ends. Unless Wait already reaped the program, it then kills and reaps it,
    // so no program outlives a test that failed midway.
    ~Driven()
    {
        CloseInput();
        if (m_out >= 0)
            close(m_out);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // Sends the line and returns what the program wrote up to and with its
    // next "--END" line (what it wrote so far when none came within 5 s,
    // scaled).
    std::string Send(const std::string& line)
    {
        // The newline is what ends the line for the program's reader. If the write fails, the loop
        // below waits until its deadline and returns whatever arrived.
        const std::string text = line + "\n";
        (void)!write(m_in, text.data(), text.size());
        std::string output;
        const auto end =
            std::chrono::steady_clock::now() + nuvtest::Scaled(std::chrono::seconds(5));
        // Stops at the first "--END\n" in the text gathered so far. Bytes read past it in the same
        // read() are returned too.
        while (output.find("--END\n") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            pollfd ready{m_out, POLLIN, 100};
            // Waits in 100 ms slices, so the deadline is checked again even while the program
            // writes nothing.
            if (poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t count = read(m_out, buffer, sizeof buffer);
            // A count of zero means the program closed its output and nothing more can come; an
            // error also ends the wait early.
            if (count <= 0)
                break;
            output.append(buffer, static_cast<size_t>(count));
        }
        return output;
    }
    // Closing the write end gives the program end of input. Setting m_in to -1 makes a second
    // call, such as the destructor's, do nothing.
    void CloseInput()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }
    // The exit code, or -1 when the program did not end within 5 s
    // (scaled).
    int Wait()
    {
        int status = 0;
        if (!nuvtest::WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5))
            return -1;
        // With the program reaped, the destructor no longer kills or waits for this pid.
        m_pid = -1;
        return nuvtest::ExitCode(status);
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

TEST_F(CmdPromptTest, FromGuiFramesEachLinesOutputWithoutAPrompt)
{
    Driven gui({kProgram, "cmd", "--from-gui"}, Environment());
    // Readline echoes a line that it reads from a pipe.
    EXPECT_EQ(gui.Send("record a"), "record a\n--BEGIN\nran record [a] force=0\n--END\n");
    EXPECT_EQ(gui.Send("status --help"), "status --help\n--BEGIN\n\n"
                                         "nuv-cmd-test status [--client] [--server]\n\n"
                                         "Displays current status.\n"
                                         " --client   - displays only client status.\n"
                                         " --server   - displays only server status.\n"
                                         "--END\n");
    // "exit" still gets its own, empty frame before the program ends with 0.
    EXPECT_EQ(gui.Send("exit"), "exit\n--BEGIN\n--END\n");
    EXPECT_EQ(gui.Wait(), 0);
}

TEST_F(CmdPromptTest, ClosingThePipeEndsCmd)
{
    Driven gui({kProgram, "cmd", "--from-gui"}, Environment());
    EXPECT_EQ(gui.Send("record a"), "record a\n--BEGIN\nran record [a] force=0\n--END\n");
    // End of input at the prompt ends cmd with 0, just as "exit" does.
    gui.CloseInput();
    EXPECT_EQ(gui.Wait(), 0);
}

TEST_F(CmdPromptTest, TerminationSignalAtThePromptEndsCmd)
{
    Driven gui({kProgram, "cmd", "--from-gui"}, Environment());
    EXPECT_EQ(gui.Send("record a"), "record a\n--BEGIN\nran record [a] force=0\n--END\n");
    // SIGTERM while cmd waits for a line gives 110, the same code as Ctrl-C at the terminal's
    // prompt.
    gui.Signal(SIGTERM);
    EXPECT_EQ(gui.Wait(), 110);
}

TEST_F(CmdPromptTest, EndedInputEndsCmdAfterItsLastLine)
{
    // Without --from-gui, input from a pipe still runs line by line. The empty line does not stop
    // it, and the last line, which has no newline, runs before end of input ends cmd with 0.
    const ProgramResult result = Run({"cmd"}, "record a\n\nrecord b");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.out, HasSubstr("ran record [a] force=0\n"));
    EXPECT_THAT(result.out, HasSubstr("ran record [b] force=0\n"));
}

// ---------------------------------------------------------------------------
// A person at a terminal

TEST_F(CmdPromptTest, CompletionOfCommandsOptionsAndValues)
{
    const std::unique_ptr<PtySession> terminal = AtTerminal();
    PtySession& session = *terminal;
    // "st" and Tab complete to "status " with a trailing space.
    ASSERT_TRUE(session.Answer("> ", 1, "st\t"));
    EXPECT_TRUE(session.WaitForOutput("> status "));
    session.Type("--c\t\t");
    // Two Tabs list both options that begin with --c.
    EXPECT_TRUE(session.WaitForOutput("\n--ccache  --client"));
    // \x15 (Ctrl-U) erases the line first. One of the values offered for --where= contains a space
    // and is shown quoted.
    session.Type("\x15values --where=\t\t");
    EXPECT_TRUE(session.WaitForOutput("\n\"over there\"  here"));
    // "o" picks the quoted value, and Enter runs it with the quotes removed.
    session.Type("o\t\n");
    EXPECT_TRUE(session.WaitForOutput("ran values --where=over there force=0\n"));
    // A command whose options cannot be listed leaves the prompt running.
    session.Type("badopts --\t");
    EXPECT_TRUE(session.WaitForOutput("ERROR:\nThe options cannot be listed."));
    // After a complete option word further options are offered: the first
    // Tab inserts what they have in common.
    session.Type("\x15record --flag \t\t\t");
    EXPECT_TRUE(session.WaitForOutput("--no-colors"));
    // The own options come with the common ones; one that takes a value is
    // completed with "=".
    session.Type("\x15record --f\t\t");
    EXPECT_TRUE(session.WaitForOutput("--forget-admin"));
    EXPECT_THAT(session.output(), HasSubstr("--flag"));
    // Tab completes --fla to --flag followed by a space, and --ne to --need= with no space, so the
    // value follows directly.
    session.Type("la\t--ne\t");
    EXPECT_TRUE(session.WaitForOutput("record --flag --need="));
    session.Type("x\n");
    EXPECT_TRUE(session.WaitForOutput("ran record --flag --need=x force=0\n"));
    session.Type("exit\n");
    EXPECT_THAT(session.Finish(), StartsWith("exit 0"));
}

TEST_F(CmdPromptTest, HistoryKeepsARepeatedLineOnce)
{
    // Removed first, so the file compared at the end holds only this session's lines.
    std::filesystem::remove(kHistory);
    const std::unique_ptr<PtySession> terminal = AtTerminal();
    PtySession& session = *terminal;
    ASSERT_TRUE(session.Answer("> ", 1, "record h\n"));
    ASSERT_TRUE(session.Answer("> ", 2, "record h\n"));
    // A blank line runs nothing and is not added to the history.
    ASSERT_TRUE(session.Answer("> ", 3, "   \n"));
    ASSERT_TRUE(session.Answer("> ", 4, "record g\n"));
    // The spaces around exit are ignored: it ends cmd and is stored as plain "exit".
    ASSERT_TRUE(session.Answer("> ", 5, "  exit  \n"));
    EXPECT_THAT(session.Finish(), StartsWith("exit 0"));
    EXPECT_EQ(Occurrences(session.output(), "ran record [h]"), 2);
    // Trace: "record h" ran twice but is stored once, and the file holds record h, record g and
    // exit, in that order.
    EXPECT_EQ(nuvtest::ReadFile(kHistory), "record h\nrecord g\nexit\n");
}

TEST_F(CmdPromptTest, CtrlCAtAQuestionReturnsToThePromptAndCtrlDReadsAgain)
{
    const std::unique_ptr<PtySession> terminal = AtTerminal();
    PtySession& session = *terminal;
    ASSERT_TRUE(session.Answer("> ", 1, "ask\n"));
    ASSERT_TRUE(session.WaitForOutput("Name: "));
    // Ctrl-C at ask's question cancels it. Nothing is answered, and cmd returns to the prompt
    // without its Ctrl-C warning.
    session.Type("\x03");
    // Ctrl-D on the empty prompt does not end cmd here, since a third prompt follows.
    ASSERT_TRUE(session.Answer("> ", 2, "\x04"));
    ASSERT_TRUE(session.Answer("> ", 3, "record after\n"));
    ASSERT_TRUE(session.Answer("> ", 4, "exit\n"));
    EXPECT_THAT(session.Finish(), StartsWith("exit 0"));
    EXPECT_THAT(session.output(), Not(HasSubstr("answered")));
    EXPECT_THAT(session.output(), HasSubstr("ran record [after] force=0"));
    EXPECT_THAT(session.output(), Not(HasSubstr("Ctrl-C is pressed.")));
}

TEST_F(CmdPromptTest, CtrlCAtThePromptEndsCmd)
{
    // Ctrl-C is tried once on an empty line and once with a command typed but not entered; the
    // typed command must not run.
    for (const char* typed : {"", "record par"}) {
        SCOPED_TRACE(typed);
        const std::unique_ptr<PtySession> terminal = AtTerminal();
        PtySession& session = *terminal;
        ASSERT_TRUE(session.Answer("> ", 1, typed));
        // Ctrl-C drops the terminal's unread input: typed text that readline
        // was told of but had not read yet would leave it waiting in read().
        ASSERT_TRUE(session.WaitForOutput(std::string("> ") + typed));
        session.Type("\x03");
        // Ctrl-C at the prompt ends cmd with 110 and writes both warnings.
        EXPECT_THAT(session.Finish(), StartsWith("exit 110"));
        EXPECT_THAT(session.output(), HasSubstr("WARNING:\nCtrl-C is pressed."));
        EXPECT_THAT(session.output(),
                    HasSubstr("WARNING:\nCommand line processing stopped by user."));
        EXPECT_THAT(session.output(), Not(HasSubstr("ran record")));
    }
}

TEST_F(CmdPromptTest, ClosingTheTerminalEndsCmd)
{
    const std::unique_ptr<PtySession> terminal = AtTerminal();
    PtySession& session = *terminal;
    ASSERT_TRUE(session.Answer("> ", 1, "record a\n"));
    // Hanging up only after the second prompt and raw mode makes sure cmd is sitting at readline's
    // prompt, not still running "record a", when the terminal goes away.
    ASSERT_TRUE(session.WaitForOutput("> ", 2));
    ASSERT_TRUE(session.WaitForRawMode());
    session.Hangup();
    // A hangup ends cmd with 0, and nothing follows the exit-code text.
    EXPECT_EQ(session.Finish(), "exit 0");
}

} // namespace

/*
 * Tests the console prompts and the integrity-report writers by running each prompt in a forked
 * child, either fed from a pipe (RunOnPipe) or attached to a pseudo-terminal (PtySession). The
 * child sends the prompt's outcome, made text by Outcome, over a separate result pipe, while
 * everything it writes to stdout is collected apart for comparison. PtySession keeps reading the
 * terminal's master side while it waits, so the child never stalls on a full terminal. After each
 * terminal prompt the child appends "|echo" when echo and canonical mode are both on again, which
 * shows the prompt restored the terminal.
 */
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FreedBlocks.h"
#include "NUVUtils.h"
#include "TestUtils.h"

using namespace NUV;
using testing::HasSubstr;

// Watches the heap blocks that this program frees for a secret text, so a
// test can tell whether a buffer that held a password was wiped first.
namespace {
// Never reset: set as soon as any block handed to SeeFreedBlock holds the secret, and read only in
// the child of SecretIsWipedFromItsBuffer after the prompt returns.
std::atomic<bool> g_secretFreed{false};
const char kSecret[] = "Zq7-pw"; // short: a std::string keeps it out of the heap

// Callback given to nuvtest::WatchFreedBlocks; searches the bytes it receives for the secret,
// leaving out the terminating NUL (sizeof kSecret - 1).
void SeeFreedBlock(const void* block, size_t size)
{
    if (memmem(block, size, kSecret, sizeof kSecret - 1) != nullptr)
        g_secretFreed = true;
}
} // namespace

namespace {

// A prompt's outcome as text: what it returned, "SIGINT" for
// ENUVSigIntError, or "ERROR: " and the message of another error.
using Prompt = std::function<std::string()>;

// The ENUVSigIntError handler comes first so it wins even if that type is also a std::exception;
// an exception of any other type leaves this function.
std::string Outcome(const Prompt& ask)
{
    try {
        return ask();
    } catch (const ENUVSigIntError&) {
        return "SIGINT";
    } catch (const std::exception& e) {
        return std::string("ERROR: ") + e.what();
    }
}

// Reads until read returns 0 or an error, so every write end of `fd`, the caller's included, must
// be closed first or this blocks forever.
std::string Drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

void Send(int fd, const std::string& text) { (void)!write(fd, text.data(), text.size()); }

struct PromptRun {
    std::string output; // what the prompt wrote
    std::string result; // the outcome of every prompt, one per line
};

// Runs the prompts in a child whose standard input is `input` from a pipe.
PromptRun RunOnPipe(const std::string& input, const std::vector<Prompt>& prompts)
{
    int in[2], out[2], result[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(result) != 0)
        return {};
    // The input is written whole before the child exists, so it must fit in the pipe's capacity or
    // this write blocks with nobody reading.
    Send(in[1], input);
    // Closing the write end lets the child see end of input right after `input`, which the
    // end-of-input cases depend on.
    close(in[1]);
    // In the child, stdin and stdout become the pipe ends and each outcome goes as its own line to
    // the result pipe, keeping prompt text and outcomes apart.
    const int status = nuvtest::RunInChild([&] {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        for (const Prompt& ask : prompts)
            Send(result[1], Outcome(ask) + "\n");
        // Pushes buffered prompt text into the pipe however the child then ends.
        std::cout.flush();
        return 0;
    });
    close(in[0]);
    // The parent's own write ends must be closed, or Drain would never see end of file on these
    // pipes.
    close(out[1]);
    close(result[1]);
    PromptRun run{Drain(out[0]), Drain(result[0])};
    close(out[0]);
    close(result[0]);
    // Appended after the last newline, so a failed child can never match an expected result that
    // ends in "\n".
    if (nuvtest::ExitCode(status) != 0)
        run.result += "child failed";
    return run;
}

// A prompt in a child on a real pseudo-terminal: the test types at the
// terminal and reads what the child writes there.
class PtySession {
public:
    // forkpty makes the child's standard streams a new terminal and gives the parent its master
    // side; if pipe or fork fails m_pid stays at most -1 and started() is false.
    explicit PtySession(const Prompt& ask)
    {
        if (pipe(m_result) != 0)
            return;
        m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            close(m_result[0]);
            std::string outcome = Outcome(ask);
            termios mode{};
            tcgetattr(STDIN_FILENO, &mode);
            // Checks the terminal after the prompt has returned, so "|echo" means the prompt put
            // echo and line editing back.
            if ((mode.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON))
                outcome += "|echo";
            Send(m_result[1], outcome);
            std::cout.flush();
            // _exit skips stdio flushing and exit handlers, hence the explicit flush before it.
            _exit(0);
        }
        // With the child's write end closed here, Drain in Finish reaches end of file once the
        // child exits.
        close(m_result[1]);
    }

    ~PtySession()
    {
        // Finish sets m_pid to -1 after reaping, so only a child still running or never reaped is
        // killed and waited for here.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_master);
        close(m_result[0]);
    }

    bool started() const { return m_pid > 0; }

    // Waits, at most 5 s, until the terminal has left canonical mode: input
    // typed before would be flushed by the prompt.
    bool WaitForRawMode()
    {
        return WaitUntil([&] {
            termios mode{};
            // The terminal's settings are read through the master, which shows the change made by
            // the child's prompt.
            return tcgetattr(m_master, &mode) == 0 && !(mode.c_lflag & ICANON);
        });
    }

    void Type(const std::string& keys) { Send(m_master, keys); }

    // Waits, at most 5 s, until the child has written `text`.
    bool WaitForOutput(const std::string& text)
    {
        return WaitUntil([&] { return m_output.find(text) != std::string::npos; });
    }

    // Waits, at most 5 s, for the child's end; returns its outcome and
    // collects what it wrote, without the terminal's carriage returns.
    std::string Finish()
    {
        int status = 0;
        // Polls with WNOHANG; WaitUntil drains the master between tries. On timeout m_pid is kept
        // so the destructor kills the child.
        if (!WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }))
            return "hung";
        m_pid = -1;
        // A last read picks up output the child wrote just before exiting.
        ReadOutput();
        return Drain(m_result[0]);
    }

    const std::string& output() const { return m_output; }

private:
    // Collects the output while `done` is false, at most 5 s.
    bool WaitUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The condition is tested before the deadline, so one met at the last moment still counts.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            ReadOutput();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void ReadOutput()
    {
        pollfd fd{m_master, POLLIN, 0};
        // A zero timeout makes poll only report data already there; carriage returns are dropped
        // because the terminal turns each "\n" into "\r\n".
        while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
            char buf[512];
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != '\r')
                    m_output += buf[i];
        }
    }

    // -1 means there is no child to kill: none was started or it was already reaped.
    pid_t m_pid = -1;
    int m_master = -1;
    // The parent reads index 0; the child writes index 1.
    int m_result[2] = {-1, -1};
    std::string m_output;
};

} // namespace

TEST(PasswordPrompt, KeysAtARealTerminal)
{
    struct Case {
        const char* what;
        std::string keys;
        std::string result;
        std::string shown; // after "Password: "
    };
    // Example: "ab\x7f" "c\n" shows two stars, the DEL moves left, blanks one star and moves left
    // again, then c adds a star, giving "ac". Each UTF-8 byte gets its own star; of 41 'p' only 40
    // are taken and no Enter is needed.
    const Case cases[] = {
        {"masked input", "abc\n", "abc|echo", "***\n"},
        {"DEL drops the last character", "ab\x7f" "c\n", "ac|echo", "**\033[1D \033[1D*\n"},
        {"DEL with nothing typed", "\x7fx\n", "x|echo", "*\n"},
        {"control characters ring the bell", "a\x04" "b\n", "ab|echo", "*\a*\n"},
        {"UTF-8 bytes are kept", "\xc3\xa4\n", "\xc3\xa4|echo", "**\n"},
        {"the 40th character ends the input", std::string(41, 'p'), std::string(40, 'p') + "|echo",
         std::string(40, '*') + "\n"},
        {"arrow key", "\033[Aignored\n", "SIGINT|echo",
         "\nUnsupported escape sequence. Press Enter...\n"},
    };
    for (const Case& c : cases) {
        // A new child and terminal per case, so no terminal state carries over between cases.
        PtySession session([] { return AskPassword("Password", 40, '*'); });
        ASSERT_TRUE(session.started()) << c.what;
        ASSERT_TRUE(session.WaitForRawMode()) << c.what;
        session.Type(c.keys);
        EXPECT_EQ(session.Finish(), c.result) << c.what;
        EXPECT_EQ(session.output(), "Password: " + c.shown) << c.what;
    }
}

TEST(PasswordPrompt, SecretIsWipedFromItsBuffer)
{
    PtySession session([] {
        // Watching covers only the AskPassword call, so only blocks freed by the prompt are
        // searched.
        nuvtest::WatchFreedBlocks(SeeFreedBlock);
        const std::string password = AskPassword("Password", 40, '*');
        nuvtest::WatchFreedBlocks(nullptr);
        if (password != kSecret)
            return std::string("wrong");
        return std::string(g_secretFreed ? "left in freed memory" : "wiped");
    });
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitForRawMode());
    session.Type(std::string(kSecret) + "\n");
    EXPECT_EQ(session.Finish(), "wiped|echo");
}

// Typed in one go, the whole line reaches the process in one read: a C
// stream that read it would keep the password in its buffer.
TEST(PasswordPrompt, SecretLeavesNoCopyInTheInputStream)
{
    PtySession session([] {
        const std::string password = AskPassword("Password", 40, '*');
        if (password != kSecret)
            return std::string("wrong");
        // _IO_buf_base and _IO_buf_end are glibc FILE fields bounding stdin's buffer; a null base
        // means stdin was never buffered and cannot hold the secret.
        const char* buffer = stdin->_IO_buf_base;
        const size_t size = buffer ? static_cast<size_t>(stdin->_IO_buf_end - buffer) : 0;
        const bool kept = size != 0 && memmem(buffer, size, kSecret, sizeof kSecret - 1) != nullptr;
        return std::string(kept ? "kept by stdin" : "not in stdin");
    });
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitForRawMode());
    session.Type(std::string(kSecret) + "\n");
    EXPECT_EQ(session.Finish(), "not in stdin|echo");
}

TEST(PasswordPrompt, WithoutMaskNothingIsEchoed)
{
    // With a mask of 0 nothing at all is echoed, not even the final newline, so the output is only
    // the prompt.
    PtySession session([] { return AskPassword("PIN", 8, 0); });
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.WaitForRawMode());
    session.Type("1234\n");
    EXPECT_EQ(session.Finish(), "1234|echo");
    EXPECT_EQ(session.output(), "PIN: ");
}

TEST(PasswordPrompt, NeedsATerminal)
{
    const PromptRun run = RunOnPipe("secret\n", {
                                                    [] { return AskPassword("Password", 40, '*'); },
                                                    [] { return AskText("Rest", 40); },
                                                });
    // AskPassword fails before reading anything, so the next prompt, AskText, still gets "secret";
    // "Password: " was written before the failure.
    EXPECT_THAT(run.result, testing::MatchesRegex("ERROR: Unexpected error 25 in NUVConsole.cpp:"
                                                  "[0-9]+ - AskPassword\\(\\)\nsecret\n"));
    EXPECT_EQ(run.output, "Password: Rest: ");
}

TEST(LinePrompts, AnswersFromAPipe)
{
    struct Case {
        const char* what;
        Prompt ask;
        std::string input;
        std::string result;
        std::string output;
    };
    auto yesNo = [](bool def) {
        return [def] { return std::string(AskYesNo("Proceed?", def) ? "yes" : "no"); };
    };
    auto number = [](unsigned def) {
        return [def] { return std::to_string(AskNumber("Count", def)); };
    };
    const std::string again5 = "A number needs to be entered (or press 'Enter' for default 5): ";
    // Boundaries: nine characters are refused and asked again, ten end the prompt as SIGINT;
    // AskText with 31 accepts 30 characters and stops at 31. "12 " is refused, "-1" wraps to
    // 4294967295, and an empty default shows no brackets.
    const Case cases[] = {
        {"yes/no default", yesNo(true), "\n", "yes", "Proceed? (yes/no) [yes]: "},
        {"yes/no upper case", yesNo(false), "YES\n", "yes", "Proceed? (yes/no) [no]: "},
        {"yes/no mixed case", yesNo(true), "nO\n", "no", "Proceed? (yes/no) [yes]: "},
        {"yes/no short", yesNo(false), "y\n", "yes", "Proceed? (yes/no) [no]: "},
        {"yes/no asks again", yesNo(true), "maybe\nN\n", "no",
         "Proceed? (yes/no) [yes]: Enter 'y' or 'n'. (Default is yes): "},
        {"yes/no nine characters", yesNo(false), "123456789\n\n", "no",
         "Proceed? (yes/no) [no]: Enter 'y' or 'n'. (Default is no): "},
        {"yes/no ten characters", yesNo(false), "0123456789\n", "SIGINT",
         "Proceed? (yes/no) [no]: \n"},
        {"yes/no end of input", yesNo(true), "", "SIGINT", "Proceed? (yes/no) [yes]: \n"},
        {"number default", number(5), "\n", "5", "Count [5]: "},
        {"number", number(5), "12\n", "12", "Count [5]: "},
        {"number after blanks", number(5), " 12\n", "12", "Count [5]: "},
        {"number refused twice", number(5), "12 \n12a\n7\n", "7", "Count [5]: " + again5 + again5},
        {"negative number wraps", number(5), "-1\n", "4294967295", "Count [5]: "},
        {"number line too long", number(5), std::string(20, '1') + "\n", "SIGINT",
         "Count [5]: \n"},
        {"large default shown unsigned", number(4294967295u), "x\n\n", "4294967295",
         "Count [4294967295]: A number needs to be entered (or press 'Enter' for default "
         "4294967295): "},
        {"text", [] { return AskText("User", 31); }, std::string(30, 'u') + "\n",
         std::string(30, 'u'), "User: "},
        {"text too long", [] { return AskText("User", 31); }, std::string(31, 'u') + "\n",
         "SIGINT", "User: \n"},
        {"text at end of input", [] { return AskText("User", 31); }, "", "SIGINT", "User: \n"},
        {"last line without end of line", [] { return AskText("User", 31); }, "bob", "bob",
         "User: "},
        {"default taken", [] { return AskTextDef("User", "alice", 31); }, "\n", "alice",
         "User [alice]: "},
        {"default replaced", [] { return AskTextDef("User", "alice", 31); }, "bob\n", "bob",
         "User [alice]: "},
        {"empty default", [] { return AskTextDef("User", "", 31); }, "\n", "", "User: "},
    };
    for (const Case& c : cases) {
        // Each case gets its own child and pipes.
        const PromptRun run = RunOnPipe(c.input, {c.ask});
        EXPECT_EQ(run.result, c.result + "\n") << c.what;
        EXPECT_EQ(run.output, c.output) << c.what;
    }
}

// An overlong line ends the prompt; the next prompt reads the rest of it.
TEST(LinePrompts, StateIsClearedAfterARefusal)
{
    const PromptRun run = RunOnPipe("0123456789abc\n", {
                                                            [] {
                                                                return std::string(
                                                                    AskYesNo("Proceed?", false)
                                                                        ? "yes"
                                                                        : "no");
                                                            },
                                                            [] { return AskText("Rest", 31); },
                                                        });
    // The yes/no prompt consumed only "012345678" before giving up, so AskText read the remaining
    // "9abc".
    EXPECT_EQ(run.result, "SIGINT\n9abc\n");
}

// Ctrl-D on an empty line of a canonical terminal ends that prompt only.
TEST(LinePrompts, EndOfInputAtATerminal)
{
    PtySession session([] {
        // Wrapping the first prompt in Outcome keeps its SIGINT from ending the child before the
        // second prompt runs.
        const std::string first = Outcome([] { return AskText("Name", 31); });
        return first + "," + AskText("Again", 31);
    });
    ASSERT_TRUE(session.started());
    // Waiting for the prompt first makes Ctrl-D arrive as an empty line for that prompt's own
    // read.
    ASSERT_TRUE(session.WaitForOutput("Name: "));
    session.Type("\x04");
    ASSERT_TRUE(session.WaitForOutput("Again: "));
    session.Type("bob\n");
    EXPECT_EQ(session.Finish(), "SIGINT,bob|echo");
    EXPECT_THAT(session.output(), HasSubstr("Name: \nAgain: "));
}

TEST(IntegrityReport, DotLeadersAndStatusWords)
{
    const std::string umlauts = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6"
                                "\xc3\xbc\xc3\xa4"; // ten two-byte letters
    struct Case {
        const char* what;
        bool colours;
        std::function<void()> write;
        std::string expected;
    };
    const Case cases[] = {
        {"item", true, [] { TestIntegrityItem("abcdefghij"); },
         "  abcdefghij" + std::string(50, '.')},
        {"item of two-byte letters", true, [&] { TestIntegrityItem(umlauts); },
         "  " + umlauts + std::string(50, '.')},
        {"section on the status line", true, [] { TestIntegritySection("Kerberos", false); },
         "\033[1;35mKerberos" + std::string(54, '.') + "\033[0;m"},
        {"section on its own line", true, [] { TestIntegritySection("Kerberos", true); },
         "\033[1;35mKerberos\n\033[0;m"},
        {"section without colours", false, [] { TestIntegritySection("LDAP", true); }, "LDAP\n"},
        {"ok", true, [] { TestIntegrityOK(); }, "\033[32mok\033[0;m\n"},
        {"error", true, [] { TestIntegrityERROR(); }, "\033[31merror\033[0;m\n"},
        {"warning", true, [] { TestIntegrityWARNING(); }, "\033[33mwarning\033[0;m\n"},
        {"fixed", true, [] { TestIntegrityFIXED(); }, "\033[33mfixed\033[0;m\n"},
        {"ok without colours", false, [] { TestIntegrityOK(); }, "ok\n"},
    };
    for (const Case& c : cases) {
        // The colour setting is global, so it is set per case and put back to true at the end for
        // later tests.
        UseTermColors(c.colours);
        testing::internal::CaptureStdout();
        c.write();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.what;
        // Each writer must leave std::cout's fill and adjustment as it found them.
        EXPECT_EQ(std::cout.fill(), ' ') << c.what;
        EXPECT_FALSE(std::cout.flags() & std::ios::left) << c.what;
    }
    UseTermColors(true);
}

// Signals are process-wide: every case runs in a forked child, with its
// standard output and error captured, and sends its findings back as text.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "TestUtils.h"

using namespace NUV;

namespace {

// Tests how CNUVCore notes SIGPIPE, SIGTERM with SIGQUIT, SIGHUP and SIGINT, reports each episode
// once as a warning block, clears those states, and installs and gives back handlers. Every case
// hands its body to InChild, which forks, sends the child's stdout and stderr to files in a
// temporary directory, and writes the text the body returns to a third file. The body gathers
// mismatches in a Findings object and returns its text. The parent compares the exit code,
// findings, output and error it reads back, so a handler installed or a signal raised in one case
// never reaches the parent or the next case.
struct ChildRun {
    int exitCode = -1;
    std::string findings; // empty when the child saw what it expected
    std::string out;
    std::string err;
};

// Runs `body` in a child whose stdout and stderr go to files. The body
// returns its findings; "" means all was as expected.
ChildRun InChild(const std::function<std::string()>& body)
{
    // The directory lives in the parent, so the three files are still there when the parent reads
    // them after RunInChild returns.
    nuvtest::TempDir dir;
    const std::string outPath = dir / "out", errPath = dir / "err", findPath = dir / "findings";
    ChildRun run;
    run.exitCode = nuvtest::ExitCode(nuvtest::RunInChild([&] {
        // Opened and duplicated inside the child, so only the child's descriptors 1 and 2 are
        // replaced and the parent's output is left alone.
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed open or redirect ends the child with 98, which each test's check for exit code
        // 0 reports.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            return 98;
        // Colors are turned off before the body runs, because the tests compare the captured text
        // with plain strings.
        UseTermColors(false);
        // The body runs after the redirection, so anything it or the core prints goes to the
        // captured files.
        nuvtest::WriteFile(findPath, body());
        return 0;
    }));
    // The child has exited by now, so all three files are complete.
    run.findings = nuvtest::ReadFile(findPath);
    run.out = nuvtest::ReadFile(outPath);
    run.err = nuvtest::ReadFile(errPath);
    return run;
}

// Collects the checks of a child's body.
class Findings {
public:
    // A line is recorded only when the values differ. Both types need operator== and stream
    // output, and bools print as 1 or 0.
    template <typename T, typename U>
    void Equal(const char* what, const T& actual, const U& expected)
    {
        if (!(actual == expected))
            m_text << what << ": got " << actual << ", expected " << expected << "\n";
    }
    std::string str() const { return m_text.str(); }

private:
    std::ostringstream m_text;
};

// The form a warning takes on stderr. For example, WarningBlock("x") gives "--
// WARNING:\nx\n--\n\n".
std::string WarningBlock(const std::string& text) { return "-- WARNING:\n" + text + "\n--\n\n"; }

// Reads the handler installed for signo without changing it, because the new action passed is
// null.
void (*HandlerOf(int signo))(int)
{
    struct sigaction current {};
    sigaction(signo, nullptr, &current);
    return current.sa_handler;
}

// Two different do-nothing handlers let a test tell the program's first handler from one it set
// later.
void ForeignHandler(int) {}
void OtherForeignHandler(int) {}

} // namespace

TEST(NUVSignals, EachEpisodeIsNotedAndReportedOnce)
{
    struct Case {
        int signo;
        bool (CNUVCore::*query)();
        int clear;
        const char* text;
    };
    // clear is the number passed to ClearSignal for that state. SIGQUIT shares SIGTERM's state, so
    // clearing 15 resets it too.
    const Case cases[] = {
        {SIGPIPE, &CNUVCore::IfSigPipe, 13, "Lost server connection. Reconnect is needed."},
        {SIGTERM, &CNUVCore::IfSigTerm, 15, "Caught termination signal. Exitting..."},
        {SIGQUIT, &CNUVCore::IfSigTerm, 15, "Caught termination signal. Exitting..."},
        {SIGHUP, &CNUVCore::IfSigHup, 1, "Caught hangup signal. Reconfiguring..."},
    };
    for (const Case& c : cases) {
        const ChildRun run = InChild([&] {
            Findings f;
            CNUVCore core;
            f.Equal("before the signal", (core.*c.query)(), false);
            // raise runs the handler in the calling thread before it returns, so the next query
            // already sees the signal.
            raise(c.signo);
            f.Equal("after the signal", (core.*c.query)(), true);
            f.Equal("asked again", (core.*c.query)(), true);
            raise(c.signo); // the same episode: nothing new
            f.Equal("second signal", (core.*c.query)(), true);
            core.ClearSignal(SIGQUIT); // 3 clears nothing, SIGINT neither
            core.ClearSignal(SIGINT);
            f.Equal("after clearing 3 and 2", (core.*c.query)(), true);
            core.ClearSignal(c.clear);
            f.Equal("after clearing", (core.*c.query)(), false);
            raise(c.signo); // a new episode
            f.Equal("new episode", (core.*c.query)(), true);
            return f.str();
        });
        EXPECT_EQ(run.exitCode, 0) << c.signo;
        EXPECT_EQ(run.findings, "") << c.signo;
        // Two episodes give two warning blocks on stderr, each with "\n\n" on stdout, which makes
        // four newlines.
        EXPECT_EQ(run.out, "\n\n\n\n") << c.signo;
        EXPECT_EQ(run.err, WarningBlock(c.text) + WarningBlock(c.text)) << c.signo;
    }
}

TEST(NUVSignals, ANewCoreClearsAllButTheSigIntState)
{
    const ChildRun run = InChild([] {
        Findings f;
        CNUVCore first;
        first.UseSigInt();
        // The first core's UseSigInt installs a handler for SIGINT, so raising it does not end the
        // child with SIGINT's default action.
        raise(SIGTERM);
        raise(SIGHUP);
        raise(SIGPIPE);
        raise(SIGINT);
        CNUVCore second;
        f.Equal("SIGTERM", second.IfSigTerm(), false);
        f.Equal("SIGHUP", second.IfSigHup(), false);
        f.Equal("SIGPIPE", second.IfSigPipe(), false);
        f.Equal("SIGINT", second.IfSigInt(), true);
        return f.str();
    });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.findings, "");
    // Nothing is printed, because the second core drops the noted states without clearing them.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST(NUVSignals, SigIntModesDecideTheReport)
{
    struct Case {
        int mode;
        const char* out;
        const char* err;
    };
    // Mode 2 is neither named mode and prints nothing, like asmInterrupt. Only asmContinue prints
    // the Ctrl-C warning.
    const Case cases[] = {
        {asmInterrupt, "", ""},
        {asmContinue, "\n\n", "-- WARNING:\nCtrl-C is pressed during system operation. Continuing.\n--\n\n"},
        {2, "", ""},
    };
    for (const Case& c : cases) {
        const ChildRun run = InChild([&] {
            Findings f;
            CNUVCore core;
            core.UseSigInt();
            // The mode is kept as an int so that the unnamed value 2 can be tested.
            core.SetSigIntMode(static_cast<asmSigIntMode>(c.mode));
            f.Equal("mode", static_cast<int>(core.GetSigIntMode()), c.mode);
            f.Equal("before", core.IfSigInt(), false);
            raise(SIGINT);
            f.Equal("after", core.IfSigInt(), true);
            // The handler also sets the log provider's sigInt flag, which the next SetSigIntMode
            // clears.
            f.Equal("log provider noted it", core.LogProvider()->sigInt.load(), true);
            raise(SIGINT); // the same episode
            f.Equal("again", core.IfSigInt(), true);
            // Setting the mode, even the same one, ends the episode. In asmContinue that is when
            // the one warning is printed.
            core.SetSigIntMode(static_cast<asmSigIntMode>(c.mode));
            f.Equal("mode set again", core.IfSigInt(), false);
            f.Equal("log provider cleared", core.LogProvider()->sigInt.load(), false);
            return f.str();
        });
        EXPECT_EQ(run.exitCode, 0) << c.mode;
        EXPECT_EQ(run.findings, "") << c.mode;
        EXPECT_EQ(run.out, c.out) << c.mode;
        EXPECT_EQ(run.err, c.err) << c.mode;
    }
}

TEST(NUVSignals, ClearingAStateNobodyPolledStillGivesItsReportOnce)
{
    struct Case {
        const char* what;
        int signo;
        int sigIntMode;                          // the mode the Ctrl-C arrives in
        std::function<void(CNUVCore&)> clear;
        bool (CNUVCore::*query)();
        const char* text;                        // null: no report is owed
    };
    // The mode in force when Ctrl-C arrives decides whether a report is owed. asmContinue owes
    // one; asmInterrupt owes none, whatever mode is set later.
    const Case cases[] = {
        {"Ctrl-C in mode 1, then mode 0", SIGINT, asmContinue,
         [](CNUVCore& core) { core.SetSigIntMode(asmInterrupt); }, &CNUVCore::IfSigInt,
         "Ctrl-C is pressed during system operation. Continuing."},
        {"Ctrl-C in mode 1, then mode 1", SIGINT, asmContinue,
         [](CNUVCore& core) { core.SetSigIntMode(asmContinue); }, &CNUVCore::IfSigInt,
         "Ctrl-C is pressed during system operation. Continuing."},
        {"Ctrl-C in mode 0, then mode 1", SIGINT, asmInterrupt,
         [](CNUVCore& core) { core.SetSigIntMode(asmContinue); }, &CNUVCore::IfSigInt, nullptr},
        {"SIGPIPE", SIGPIPE, asmInterrupt, [](CNUVCore& core) { core.ClearSignal(13); },
         &CNUVCore::IfSigPipe, "Lost server connection. Reconnect is needed."},
        {"SIGQUIT", SIGQUIT, asmInterrupt, [](CNUVCore& core) { core.ClearSignal(15); },
         &CNUVCore::IfSigTerm, "Caught termination signal. Exitting..."},
        {"SIGHUP", SIGHUP, asmInterrupt, [](CNUVCore& core) { core.ClearSignal(1); },
         &CNUVCore::IfSigHup, "Caught hangup signal. Reconfiguring..."},
    };
    for (const Case& c : cases) {
        const ChildRun run = InChild([&] {
            Findings f;
            CNUVCore core;
            core.UseSigInt();
            core.SetSigIntMode(static_cast<asmSigIntMode>(c.sigIntMode));
            raise(c.signo);
            c.clear(core); // before anything asked about the signal
            f.Equal("state after clearing", (core.*c.query)(), false);
            // A second clear must print nothing, because the expected stderr holds at most one
            // block.
            c.clear(core); // the episode is over: nothing owed any more
            return f.str();
        });
        EXPECT_EQ(run.exitCode, 0) << c.what;
        EXPECT_EQ(run.findings, "") << c.what;
        EXPECT_EQ(run.out, c.text ? "\n\n" : "") << c.what;
        EXPECT_EQ(run.err, c.text ? WarningBlock(c.text) : "") << c.what;
    }
}

TEST(NUVSignals, SigIntInterruptsOnlyInModeZero)
{
    struct Case {
        int mode;
        bool interrupted;
    };
    // Only asmInterrupt lets the blocked read fail with EINTR. In the other modes the read goes on
    // and gets the byte.
    for (const Case& c : {Case{asmInterrupt, true}, Case{asmContinue, false}, Case{2, false}}) {
        const ChildRun run = InChild([&] {
            Findings f;
            CNUVCore core;
            core.UseSigInt();
            core.SetSigIntMode(static_cast<asmSigIntMode>(c.mode));
            int fds[2];
            if (pipe(fds) != 0)
                return std::string("pipe failed");
            // SIGINTs aimed at this thread while it reads, then the data.
            const pthread_t reader = pthread_self();
            // Twenty signals 10 ms apart, about 200 ms in all, so that at least one arrives while
            // the main thread is blocked in read. The byte is written last, so the read always
            // ends.
            std::thread sender([&] {
                for (int i = 0; i < 20; ++i) {
                    pthread_kill(reader, SIGINT);
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                const char byte = 'x';
                if (write(fds[1], &byte, 1) != 1)
                    std::perror("write");
            });
            char byte = 0;
            const ssize_t got = read(fds[0], &byte, 1);
            // errno is saved straight after read, before join and the checks can change it.
            const int error = errno;
            sender.join();
            f.Equal("interrupted", got < 0 && error == EINTR, c.interrupted);
            f.Equal("noted", core.IfSigInt(), true);
            return f.str();
        });
        EXPECT_EQ(run.exitCode, 0) << c.mode;
        EXPECT_EQ(run.findings, "") << c.mode;
    }
}

TEST(NUVSignals, SigIntIsTakenOnlyOnRequest)
{
    const ChildRun run = InChild([] {
        Findings f;
        // SIGINT is ignored first, so the check below shows whether building a core or setting its
        // mode replaced that handler.
        signal(SIGINT, SIG_IGN);
        CNUVCore core;
        core.SetSigIntMode(asmInterrupt);
        f.Equal("core without UseSigInt", HandlerOf(SIGINT) == SIG_IGN, true);
        core.UseSigInt();
        f.Equal("after UseSigInt", HandlerOf(SIGINT) == SigIntHandler, true);
        return f.str();
    });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.findings, "");
}

TEST(NUVSignals, TheProgramsOwnHandlersCanBeGivenBack)
{
    const ChildRun run = InChild([] {
        Findings f;
        // SIGPIPE's handler from before any core exists is the one the program should get back.
        void (*const pipeBefore)(int) = HandlerOf(SIGPIPE);
        signal(SIGTERM, ForeignHandler);
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, ForeignHandler);
        INUVCore* core = AllocateCore();
        INUVCore* second = AllocateCore(); // must not take the first core's handlers as the program's
        core->UseSigInt();
        f.Equal("SIGTERM taken", HandlerOf(SIGTERM) == SigTermHandler, true);
        f.Equal("SIGQUIT taken", HandlerOf(SIGQUIT) == SigTermHandler, true);
        f.Equal("SIGPIPE taken", HandlerOf(SIGPIPE) == SigPipeHandler, true);
        f.Equal("SIGHUP taken", HandlerOf(SIGHUP) == SigHangupHandler, true);
        FreeCore(second);
        FreeCore(core);
        // Freeing the cores leaves their handlers in place. Only RestoreSignalHandlers puts the
        // earlier ones back.
        f.Equal("handlers outlive the core", HandlerOf(SIGTERM) == SigTermHandler, true);
        // A handler the program set itself since is its own to keep.
        signal(SIGQUIT, OtherForeignHandler);
        // The earlier handlers return only where the library's own handler is still installed, so
        // the handler just set for SIGQUIT stays.
        RestoreSignalHandlers();
        f.Equal("SIGTERM back", HandlerOf(SIGTERM) == ForeignHandler, true);
        f.Equal("SIGHUP back", HandlerOf(SIGHUP) == SIG_IGN, true);
        f.Equal("SIGINT back", HandlerOf(SIGINT) == ForeignHandler, true);
        f.Equal("SIGPIPE back", HandlerOf(SIGPIPE) == pipeBefore, true);
        f.Equal("SIGQUIT kept", HandlerOf(SIGQUIT) == OtherForeignHandler, true);
        return f.str();
    });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.findings, "");
}

#include "NUVSignals.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVTypes.h"

namespace NUV {

std::atomic<int> sigIntMode{0};
std::atomic<int> sigIntState{0};
std::atomic<int> sigPipeState{0};
std::atomic<int> sigTermState{0};
std::atomic<int> sigHangupState{0};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free states");
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers need lock-free states");
static_assert(std::atomic<unsigned>::is_always_lock_free, "signal handlers need lock-free states");

namespace {

// One kind of signal: its state, whether its episode still waits to be
// reported, and the report's text.
struct SignalEpisode {
    std::atomic<int>& state;
    std::atomic<bool> reportDue;
    const char* text;
};

SignalEpisode g_int{sigIntState, {false}, N_("Ctrl-C is pressed during system operation. Continuing.")};
SignalEpisode g_pipe{sigPipeState, {false}, N_("Lost server connection. Reconnect is needed.")};
SignalEpisode g_term{sigTermState, {false}, N_("Caught termination signal. Exitting...")};
SignalEpisode g_hangup{sigHangupState, {false}, N_("Caught hangup signal. Reconfiguring...")};

SignalEpisode* EpisodeOf(int signo)
{
    switch (signo) {
    case SIGINT: return &g_int;
    case SIGPIPE: return &g_pipe;
    case SIGTERM:
    case SIGQUIT: return &g_term;
    case SIGHUP: return &g_hangup;
    default: return nullptr;
    }
}

// Async-signal-safe: only lock-free atomics. A state that is already set
// takes nothing more until it is cleared.
bool BeginEpisode(SignalEpisode& episode, bool report)
{
    int expected = 0;
    if (!episode.state.compare_exchange_strong(expected, 1))
        return false;
    if (report)
        episode.reportDue.store(true);
    return true;
}

void Report(SignalEpisode& episode)
{
    if (!episode.reportDue.exchange(false))
        return;
    for (int i = 0; i < 2; ++i) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    if (LogWanted(llWarning))
        LogText(llWarning, lfPid, _(episode.text));
}

void ResetEpisode(SignalEpisode& episode)
{
    episode.state.store(0);
    episode.reportDue.store(false);
}

// Ends an episode that a caller has dealt with: its report, still due when
// nothing polled the state since the signal, is given before the state goes,
// so that clearing never swallows a warning.
void FinishEpisode(SignalEpisode& episode)
{
    Report(episode);
    episode.state.store(0);
}

// The arrivals of the signals a terminal sends its foreground group.
std::atomic<unsigned> g_intCount{0};
std::atomic<unsigned> g_quitCount{0};
std::atomic<unsigned> g_hangupCount{0};

std::atomic<unsigned>* CountOf(int signo)
{
    switch (signo) {
    case SIGINT: return &g_intCount;
    case SIGQUIT: return &g_quitCount;
    case SIGHUP: return &g_hangupCount;
    default: return nullptr;
    }
}

void Count(int signo)
{
    if (std::atomic<unsigned>* count = CountOf(signo))
        count->fetch_add(1);
}

bool IsCoreHandler(const struct sigaction& action)
{
    if (action.sa_flags & SA_SIGINFO)
        return false;
    return action.sa_handler == SigIntHandler || action.sa_handler == SigPipeHandler ||
           action.sa_handler == SigTermHandler || action.sa_handler == SigHangupHandler;
}

// The actions that the core's handlers displaced, kept so that a program
// hosting cores can have its own handlers back.
std::mutex g_savedLock;
struct sigaction g_previous[NSIG];
bool g_saved[NSIG];

void Install(int signo, void (*handler)(int), bool restart)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restart ? SA_RESTART : 0;
    struct sigaction previous {};
    std::lock_guard<std::mutex> guard(g_savedLock);
    if (sigaction(signo, &action, &previous) != 0)
        return;
    if (!IsCoreHandler(previous)) {
        g_previous[signo] = previous;
        g_saved[signo] = true;
    }
}

bool CoreHandlesSigInt()
{
    struct sigaction current {};
    return sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SigIntHandler &&
           !(current.sa_flags & SA_SIGINFO);
}

} // namespace

void SigIntHandler(int signo)
{
    Count(signo);
    if (BeginEpisode(g_int, sigIntMode.load() == asmContinue)) {
        if (pLogProvider != nullptr)
            pLogProvider->sigInt.store(true);
    }
}

void SigPipeHandler(int) { BeginEpisode(g_pipe, true); }
void SigTermHandler(int signo)
{
    Count(signo);
    BeginEpisode(g_term, true);
}

void SigHangupHandler(int signo)
{
    Count(signo);
    BeginEpisode(g_hangup, true);
}

void InstallCoreSignalHandlers()
{
    ResetEpisode(g_pipe);
    ResetEpisode(g_term);
    ResetEpisode(g_hangup);
    Install(SIGPIPE, SigPipeHandler, true);
    Install(SIGQUIT, SigTermHandler, true);
    Install(SIGTERM, SigTermHandler, true);
    Install(SIGHUP, SigHangupHandler, true);
}

void SetTermSignalsRestart(bool restart)
{
    for (const int signo : {SIGTERM, SIGQUIT}) {
        struct sigaction current {};
        if (sigaction(signo, nullptr, &current) == 0 && IsCoreHandler(current) &&
            current.sa_handler == SigTermHandler)
            Install(signo, SigTermHandler, restart);
    }
}

void InstallSigIntHandler() { Install(SIGINT, SigIntHandler, sigIntMode.load() != 0); }

void SetSigIntModeState(int mode)
{
    sigIntMode.store(mode);
    FinishEpisode(g_int);
    if (pLogProvider != nullptr)
        pLogProvider->sigInt.store(false);
    // Only the core's own SIGINT handler is touched: a program that never
    // handed SIGINT to the core keeps its disposition as it set it.
    if (CoreHandlesSigInt())
        Install(SIGINT, SigIntHandler, mode != 0);
}

bool TestSignalState(int signo)
{
    SignalEpisode* episode = EpisodeOf(signo);
    if (episode == nullptr)
        return false;
    const bool seen = episode->state.load() != 0;
    Report(*episode);
    return seen;
}

void ClearSignalState(int signo)
{
    // SIGINT is cleared only with a new mode; SIGQUIT only through SIGTERM.
    if (signo == SIGPIPE || signo == SIGTERM || signo == SIGHUP)
        FinishEpisode(*EpisodeOf(signo));
}

unsigned TerminalSignalCount(int signo)
{
    const std::atomic<unsigned>* count = CountOf(signo);
    return count == nullptr ? 0 : count->load();
}

namespace {

sigset_t PipeOnly()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
}

bool SigPipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

CSigPipeHeld::CSigPipeHeld() { Hold(); }

CSigPipeHeld::~CSigPipeHeld() { GiveBack(); }

void CSigPipeHeld::Hold()
{
    const sigset_t pipe = PipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, &m_previous);
    m_pendingBefore = SigPipePending();
}

void CSigPipeHeld::GiveBack()
{
    const int error = errno;
    const sigset_t pipe = PipeOnly();
    if (!m_pendingBefore && SigPipePending()) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    errno = error;
}

CSigPipeHeld::CLifted::CLifted(CSigPipeHeld* held) : m_held(held)
{
    if (m_held != nullptr)
        m_held->GiveBack();
}

CSigPipeHeld::CLifted::~CLifted()
{
    if (m_held != nullptr)
        m_held->Hold();
}

void RestoreSignalHandlers()
{
    std::lock_guard<std::mutex> guard(g_savedLock);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (!g_saved[signo])
            continue;
        g_saved[signo] = false;
        struct sigaction current {};
        // A program that replaced the core's handler since keeps its own.
        if (sigaction(signo, nullptr, &current) == 0 && IsCoreHandler(current))
            sigaction(signo, &g_previous[signo], nullptr);
    }
}

} // namespace NUV

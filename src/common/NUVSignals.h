// Process-wide signal state of the core.
//
// The handlers only note a signal in these states, which are lock-free so
// that a handler may write them; the loops and prompts poll them through the
// core (IfSigInt, IfSigPipe, IfSigTerm, IfSigHup), and the first poll after a
// signal reports its warning, outside the handler. A state stays 1 until it
// is cleared, so each episode is reported once.
#pragma once

#include <signal.h>

#include <atomic>

namespace NUV {

// What a new core does with the process's signal dispositions: a program's
// own core takes SIGPIPE, SIGQUIT, SIGTERM and SIGHUP with its handlers; a
// core made inside a process that it is a guest of (the login module's, in
// a login service) leaves every disposition, and the states above, to the
// host.
enum class CoreSignals { kTake, kLeaveToHost };

extern std::atomic<int> sigIntMode;     // the current asmSigIntMode
extern std::atomic<int> sigIntState;    // cleared only by a new SIGINT mode
extern std::atomic<int> sigPipeState;
extern std::atomic<int> sigTermState;   // SIGTERM and SIGQUIT
extern std::atomic<int> sigHangupState;

void SigIntHandler(int signo);
void SigPipeHandler(int signo);
void SigTermHandler(int signo); // SIGTERM and SIGQUIT
void SigHangupHandler(int signo);

// Clears the SIGPIPE, SIGTERM and SIGHUP states and installs the handlers of
// SIGPIPE, SIGQUIT, SIGTERM and SIGHUP; the SIGINT state is left alone.
void InstallCoreSignalHandlers();
// Takes over SIGINT with the restart behaviour of the current SIGINT mode.
void InstallSigIntHandler();
// Sets the SIGINT mode and clears the SIGINT state, after giving the report
// that a Ctrl-C in mode 1 still owes: in mode 0 a SIGINT interrupts blocking
// system calls, in every other mode they are restarted.
void SetSigIntModeState(int mode);

// Whether a SIGTERM or SIGQUIT lets the blocking system call it interrupts
// go on (`restart`, as the core installs them) or makes it fail with EINTR,
// for a wait that must end on them. Only the core's own handlers change.
void SetTermSignalsRestart(bool restart);

// Whether the state of the signal (1, 2, 3, 13 or 15) is set; the first call
// that sees a new episode reports its warning.
bool TestSignalState(int signo);
// Forgets a seen SIGPIPE (13), SIGTERM or SIGQUIT (15) or SIGHUP (1), after
// giving its report if no poll has given it yet; any other number is ignored.
void ClearSignalState(int signo);

// How many times SIGINT, SIGQUIT or SIGHUP has reached the core's handlers
// in this process; 0 for any other number. Unlike the states, a count shows
// every arrival: a wait compares it with the count it began with.
unsigned TerminalSignalCount(int signo);

// Holds SIGPIPE back for the calling thread while it lives, so that a write
// to a pipe or socket whose reader is gone fails with EPIPE and neither a
// handler (the core's would report a lost connection) nor the default
// action (which ends the process) sees it. A SIGPIPE that came meanwhile is
// taken back before the thread's mask is given back.
class CSigPipeHeld {
public:
    CSigPipeHeld();
    ~CSigPipeHeld();
    CSigPipeHeld(const CSigPipeHeld&) = delete;
    CSigPipeHeld& operator=(const CSigPipeHeld&) = delete;

    // Lifts a hold (none for null) while it lives, for code of whoever
    // holds the thread outside it (a login service's conversation function,
    // called back from the login module): that code writes with the mask
    // it set, its handler sees its own SIGPIPE, and one it leaves pending,
    // blocked, stays for it. What the hold took meanwhile is taken back
    // first.
    class CLifted {
    public:
        explicit CLifted(CSigPipeHeld* held);
        ~CLifted();
        CLifted(const CLifted&) = delete;
        CLifted& operator=(const CLifted&) = delete;

    private:
        CSigPipeHeld* const m_held;
    };

private:
    void Hold();
    void GiveBack();

    sigset_t m_previous;
    bool m_pendingBefore = false;
};

// Gives back the actions that the core's handlers replaced, for every signal
// whose handler is still the core's. A process that hosts cores of its own
// (the PAM module's login service) calls it when it is done with them.
void RestoreSignalHandlers();

} // namespace NUV

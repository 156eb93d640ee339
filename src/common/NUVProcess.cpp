// Running other programs without a shell, driving systemd units and preparing
// the mount point of network homes.
#include "NUVProcess.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVFd.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "NUVUtils.h"

extern char** environ;

namespace NUV {

namespace {

constexpr int kHeapBodies = 4 * 1024 * 1024;
constexpr int kKeptHeap = 8 * 1024 * 1024;

} // namespace

void KeepFreedHeap()
{
    // An allocator that is not glibc's (a sanitizer's) refuses: nothing lost.
    if (mallopt(M_MMAP_THRESHOLD, kHeapBodies) != 1 || mallopt(M_TRIM_THRESHOLD, kKeptHeap) != 1)
        NUV_LOG(llDebug, "mallopt refused the heap settings");
}

std::atomic<int> execPollBudget{6000};
size_t execOutputLimit = 1024 * 1024;

namespace {

constexpr int kPollMs = 10;
constexpr size_t kReadBlock = 65536;
// What one wake-up of the wait reads at most, so that a child that writes
// without end cannot keep the wait from its clock.
constexpr size_t kReadPerWake = 16 * kReadBlock;
// How many lines of one child's output go to the log.
constexpr size_t kLoggedOutputLines = 200;
// How long a child past its limit gets to end on SIGTERM, and then on
// SIGKILL, before it is given up on (milliseconds).
constexpr int kStopGraceMs = 2000;
// How long a wait that passes the terminal's signals on sleeps at most
// (milliseconds).
constexpr int kPassOnMs = 100;

[[noreturn]] void ThrowRunError(const std::string& cmdline, int code, const std::string& details)
{
    throw ENUVError(NUV_FMT(_("Error occured in '%s': exit status %d."), cmdline.c_str(), code),
                    details);
}

// A pipe whose ends lie above the standard descriptors, so that the child's
// dup2 onto 0, 1 and 2 never lands on one of them (a daemon may have closed
// its standard descriptors), and are closed on exec, so that no other child
// of the process keeps one open and holds off the end of the output.
bool MakePipe(CFd& readEnd, CFd& writeEnd)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    for (CFd* end : {&readEnd, &writeEnd}) {
        if (end->get() > STDERR_FILENO)
            continue;
        const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0)
            return false;
        end->Reset(moved);
    }
    return true;
}

bool SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The calls that set a process's real, effective and saved ids, with ids of
// 32 bits where the 16-bit calls came first.
#ifdef SYS_setresuid32
constexpr long kSetResUid = SYS_setresuid32;
constexpr long kSetResGid = SYS_setresgid32;
#else
constexpr long kSetResUid = SYS_setresuid;
constexpr long kSetResGid = SYS_setresgid;
#endif

// The bits a program run with root's ids never grants, whatever umask its
// caller was given.
constexpr mode_t kRootUmask = 022;

// What the child needs from its start to its program, all made before the
// start: between the two it may only make calls that are safe in a child of
// a threaded process, and it shares the caller's memory.
struct ChildStart {
    const char* program; // "" when there is none to run
    char* const* argv;
    char* const* envp;
    int inRead;
    int outWrite;
    int maxFd;
    // A run with a time limit: the child leads a process group of its own,
    // so that what it starts ends with it at the limit, and it dies with
    // `caller`.
    bool limited;
    pid_t caller;
    // A caller whose effective user id is 0, and its effective group id.
    bool asRoot;
    gid_t group;
    // Left by the child when the program did not start: why (an errno).
    int error;
};

// The child between its start and the program. The caller's descriptors (the
// daemon's listening sockets among them) must not live on in the program: a
// child left running would keep the daemon's port taken across its restart.
// It runs in the caller's memory on a stack of its own, while the caller
// waits for the exec: it changes nothing there but `start.error`, takes no
// lock (other threads may hold them) and ends with _exit when the program
// does not start, since exit would run the caller's exit handlers and flush
// its stdio buffers. The caller tells why the program did not start. Its
// frames are not the address sanitizer's: it never returns to take back the
// marks the sanitizer would leave on the stack it borrows.
[[noreturn]] __attribute__((no_sanitize_address)) void RunChild(ChildStart& start)
{
    // A program run as root is root's through and through, whoever started
    // the caller: su opens a login with the real user id of the user who
    // ran it and the effective id 0. With those ids the mount programs take
    // the call for a user's and refuse, a shell drops to the user's id, and
    // the kernel takes the exec for one that gains privileges and clears the
    // death signal set below. Real and effective group ids that differ do
    // the same to the shell and the signal: the real and saved ones become
    // the effective one; the groups the program is in stay the caller's.
    // Done first, and by the system calls themselves: the C library's calls
    // would set the ids of every thread of the process they take themselves
    // to run in, the caller's, marking its threads in its memory under its
    // lock.
    if (start.asRoot && (syscall(kSetResGid, start.group, start.group, start.group) != 0 ||
                         syscall(kSetResUid, 0, 0, 0) != 0)) {
        start.error = errno;
        _exit(255);
    }
    // Nor does such a program make files for everybody to change because
    // the user who started the caller let everybody change theirs (a umask
    // of 0 under su): the files and directories it makes are root's, so
    // group and others never get to write them. A stricter umask stays. The
    // child has a umask of its own (no CLONE_FS): the caller's is untouched.
    if (start.asRoot)
        umask(umask(kRootUmask) | kRootUmask);
    if (start.limited) {
        setpgid(0, 0);
        // Leading a group of its own, the program is out of the reach of
        // the terminal that the caller's group belongs to: it dies with its
        // caller instead (with the thread that started it, which waits for
        // it to the end), so that a login ended from its terminal leaves
        // nothing running that works for it. A caller gone before the
        // signal was asked for is no longer the parent.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            start.error = errno;
            _exit(255);
        }
        if (getppid() != start.caller) {
            start.error = ESRCH;
            _exit(255);
        }
    }
    // The caller's handlers are no use to the program, and one run here
    // would act on the caller's memory: every caught signal starts at its
    // default, as the exec would leave it, and so do the terminating ones
    // a daemon ignores. Other ignored signals stay ignored, as across any
    // exec. The caller's blocked signals are its own (a server loop blocks
    // those it waits for): the program starts with none blocked.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction current = {};
        if (signo == SIGKILL || signo == SIGSTOP || sigaction(signo, nullptr, &current) != 0)
            continue;
        const bool terminating =
            signo == SIGQUIT || signo == SIGTERM || signo == SIGPIPE || signo == SIGALRM;
        if (terminating || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
            sigaction(signo, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (dup2(start.inRead, STDIN_FILENO) < 0 || dup2(start.outWrite, STDOUT_FILENO) < 0 ||
        dup2(start.outWrite, STDERR_FILENO) < 0) {
        start.error = errno;
        _exit(255);
    }
    if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = STDERR_FILENO + 1; fd < start.maxFd; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);

    if (*start.program != '\0')
        execve(start.program, start.argv, start.envp);
    start.error = *start.program != '\0' ? errno : ENOENT;
    _exit(255);
}

__attribute__((no_sanitize_address)) int ChildMain(void* start)
{
    RunChild(*static_cast<ChildStart*>(start));
}

// How much stack the child gets until its exec.
constexpr size_t kChildStack = 64 * 1024;

// Starts the child without copying the caller: a fork copies the page
// tables of the whole process (a login service holds many libraries) and
// makes every page the caller writes before the exec a copy of its own,
// which costs more than the program's own start. The child shares the
// caller's memory and runs on a stack of its own in this frame until its
// exec, while the calling thread waits, with every signal blocked so that
// no handler of the caller's runs in the child. The child's process id, or
// -1 with errno set when there is no child; a child whose program did not
// start has ended with 255 and left the reason in `start.error`.
pid_t StartChild(ChildStart& start)
{
    alignas(64) char stack[kChildStack];
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    start.error = 0;
    const pid_t pid =
        clone(ChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return pid;
}

// Writes to a pipe whose reader may be gone with SIGPIPE held back for the
// calling thread, so that neither the core's handler (which would report a
// lost connection) nor the default action sees it: the write fails with
// EPIPE, and the signal it raised is taken back.
ssize_t WriteWithoutSigPipe(int fd, const char* data, size_t size)
{
    const CSigPipeHeld held;
    return write(fd, data, size);
}

// Writes as much of the child's input as its pipe takes now. True when
// nothing more is to be written: all of it went, or the child closed its
// input (a child need not read what it is given).
bool FeedInput(int fd, const std::string& text, size_t& done, const std::string& cmdline)
{
    while (done < text.size()) {
        const ssize_t n = WriteWithoutSigPipe(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            return false;
        } else if (!(n < 0 && errno == EINTR)) {
            NUV_LOG(llDebug, "Input of '%s' ends after %zu of %zu bytes: %m", cmdline.c_str(),
                    done, text.size());
            return true;
        }
    }
    return true;
}

// Appends what the child's output pipe holds now, up to kReadPerWake bytes:
// a child that writes more than a pipe holds is not held up until the
// time-out. Beyond execOutputLimit bytes in all the output is read and
// dropped, counted in `dropped`.
void DrainOutput(int fd, std::string& raw, size_t& dropped)
{
    char block[kReadBlock];
    for (size_t taken = 0; taken < kReadPerWake;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const size_t got = static_cast<size_t>(n);
        const size_t kept = std::min(got, execOutputLimit - std::min(execOutputLimit, raw.size()));
        raw.append(block, kept);
        dropped += got - kept;
        taken += got;
    }
}

// Splits the child's output into the caller's lines and logs them to the
// log file, at Error when the run failed. The caller gets every line; the
// log the first kLoggedOutputLines and a count of the rest: a child that
// writes without end would cost a log line per line it writes, and the
// call the time to write them.
void TakeOutput(const std::string& raw, const std::list<std::string>& in, bool failed,
                std::list<std::string>& out)
{
    const NUVLogLevel level = failed ? llError : llNotice;
    const bool logged = LogWanted(level);
    size_t lines = 0;
    const auto log = [&](NUVLogLevel at, const std::string& line) {
        if (logged && lines++ < kLoggedOutputLines)
            NUV_LOG_FLAGS(at, lfPid | lfFileOnly, "> %s", line.c_str());
    };
    auto expected = in.begin();
    size_t start = 0;
    for (size_t feed; (feed = raw.find('\n', start)) != std::string::npos; start = feed + 1) {
        std::string line = raw.substr(start, feed - start);
        const bool take = expected == in.end() || *expected == line;
        if (expected != in.end())
            ++expected;
        if (!take)
            continue;
        log(level, line);
        out.push_back(std::move(line));
    }
    if (start < raw.size()) {
        std::string rest = raw.substr(start) + "\n";
        log(llNotice, rest);
        out.push_back(std::move(rest));
    }
    if (lines > kLoggedOutputLines)
        NUV_LOG_FLAGS(level, lfPid | lfFileOnly, _("> ... %zu more lines of output not logged."),
                      lines - kLoggedOutputLines);
}

// Signals the process group that a child with a time limit leads, or the
// child alone where it could not be given a group of its own. Called only
// while the child is not reaped: until then its number is its group's.
void SignalRun(pid_t pid, int signo)
{
    if (kill(-pid, signo) != 0)
        kill(pid, signo);
    // A member stopped (by a read from the terminal, say) takes SIGTERM only
    // once it runs again.
    if (signo == SIGTERM)
        kill(-pid, SIGCONT);
}

// Passes on to a program with a limit the signals that the caller's
// terminal sends to the caller's group (SIGINT, SIGQUIT, SIGHUP) and that
// the caller takes with the core's handlers: before the program led a group
// of its own they reached it there. Only for a caller in its terminal's
// foreground group when the run begins: a daemon's SIGHUP asks it to read
// its settings again and is no one else's. A caller that such a signal
// ends takes the program with it (RunChild).
class CTerminalSignals {
public:
    explicit CTerminalSignals(bool limited) : m_watching(limited && InTerminalForeground())
    {
        for (size_t i = 0; m_watching && i < std::size(kSignals); ++i)
            m_seen[i] = TerminalSignalCount(kSignals[i]);
    }

    bool watching() const { return m_watching; }

    // Signals the group `pid` leads with each signal that came since the
    // last look.
    void PassOn(pid_t pid)
    {
        for (size_t i = 0; m_watching && i < std::size(kSignals); ++i) {
            const unsigned count = TerminalSignalCount(kSignals[i]);
            if (count == m_seen[i])
                continue;
            m_seen[i] = count;
            SignalRun(pid, kSignals[i]);
        }
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP};

    static bool InTerminalForeground()
    {
        const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (tty < 0)
            return false;
        const bool foreground = tcgetpgrp(tty) == getpgrp();
        close(tty);
        return foreground;
    }

    const bool m_watching;
    unsigned m_seen[std::size(kSignals)] = {};
};

// The highest descriptor number a child may have inherited, for kernels
// without close_range.
int DescriptorLimit()
{
    rlimit files = {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur > static_cast<rlim_t>(INT_MAX))
        return 65536;
    return static_cast<int>(files.rlim_cur);
}

} // namespace

namespace {

int RunProgram(const std::string& cmdline, std::vector<std::string> words,
               std::vector<std::string> env, std::list<std::string>& out,
               const std::list<std::string>& in, bool noTimeout);

} // namespace

std::string FindProgram(const std::string& name, const std::string& path)
{
    if (name.find('/') != std::string::npos)
        return name;
    if (name.empty())
        return "";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        // An empty entry means the working directory, as for execvp.
        const std::string dir = end == start ? "." : path.substr(start, end - start);
        const std::string candidate = dir + "/" + name;
        struct stat st = {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::vector<std::string> CommandWords(const std::string& cmdline)
{
    std::list<std::string> words;
    StrTolist(cmdline, words, ' ');
    std::vector<std::string> argv;
    for (const std::string& word : words)
        argv.push_back(Unquote(word));
    if (argv.empty())
        argv.emplace_back(); // blanks only: no program of that name
    return argv;
}

std::vector<std::string> CurrentEnvironment()
{
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    return env;
}

int ExecCommandInOut(const std::string& cmdline, std::list<std::string>& out,
                     const std::list<std::string>& in, bool noTimeout)
{
    CheckNotEmpty(cmdline, "ExecCommandInOut");
    NUV_LOG(llNotice, _("Execute %s"), cmdline.c_str());
    return RunProgram(cmdline, CommandWords(cmdline), CurrentEnvironment(), out, in, noTimeout);
}

int ExecProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::list<std::string>& out, const std::list<std::string>& in, bool noTimeout,
                const std::string& shown)
{
    if (argv.empty() || argv.front().empty())
        CheckNotEmpty("", "ExecProgram");
    std::string cmdline = shown;
    if (shown.empty())
        for (const std::string& word : argv)
            cmdline += (cmdline.empty() ? "" : " ") + word;
    NUV_LOG(llNotice, _("Execute %s"), cmdline.c_str());
    return RunProgram(cmdline, argv, env, out, in, noTimeout);
}

namespace {

int RunProgram(const std::string& cmdline, std::vector<std::string> words,
               std::vector<std::string> env, std::list<std::string>& out,
               const std::list<std::string>& in, bool noTimeout)
{
    // Everything the child needs is made before the fork: a fork of a
    // threaded process may only make safe calls until the exec. The program
    // is looked up along the PATH of the environment it gets, not the
    // caller's.
    std::string path = "/bin:/usr/bin"; // execvp's choice without PATH
    for (const std::string& entry : env)
        if (entry.compare(0, 5, "PATH=") == 0)
            path = entry.substr(5);
    // A name not found along PATH is a missing program: handed to execve as
    // it stands, a name without "/" would run whatever the working
    // directory holds under it. An empty program makes the child fail.
    const std::string program = FindProgram(words.front(), path);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    const std::string failure = NUV_FMT(_("Error occured in '%s'."), cmdline.c_str());
    const int maxFd = DescriptorLimit();

    std::string input;
    for (const std::string& line : in)
        input += line + "\n";
    size_t fed = 0;

    CFd outRead;
    CFd outWrite;
    CFd inRead;
    CFd inWrite;
    if (!MakePipe(outRead, outWrite) || !MakePipe(inRead, inWrite) ||
        !SetNonBlocking(outRead.get()) || !SetNonBlocking(inWrite.get()))
        ThrowRunError(cmdline, 0, std::strerror(errno));

    // A run with a time limit leads a process group of its own, so that what
    // it started ends with it at the limit, and dies with its caller. One
    // without keeps the caller's group, where a terminal still reaches it
    // (systemctl asks there for a password); nothing ends it.
    const bool limited = !noTimeout;
    // The terminal's signals to the caller's group do not reach a group of
    // the program's own: those the caller outlives are passed on to it.
    CTerminalSignals terminal(limited);
    ChildStart start = {program.c_str(), argv.data(), envp.data(), inRead.get(), outWrite.get(),
                        maxFd, limited, getpid(), geteuid() == 0, getegid(), 0};
    const pid_t pid = StartChild(start);
    if (pid < 0)
        ThrowRunError(cmdline, 0, std::strerror(errno));
    // The program did not start: its caller learns why from the log and from
    // the output, where the line comes first, and from the child's exit
    // status.
    const bool notStarted = start.error != 0;
    if (notStarted) {
        NUV_LOG(llError, "%s", failure.c_str());
        NUV_LOG(llDebug, "%s: %s", cmdline.c_str(), std::strerror(start.error));
    }

    outWrite.Reset();
    inRead.Reset();

    std::string raw;
    size_t dropped = 0;
    // The wait wakes when the child ends, writes or takes input, not on a
    // clock: a short program is answered as soon as it is done. Without a
    // process descriptor (an old kernel) the wait looks again every poll
    // interval.
    const CFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    const int budget = execPollBudget.load();
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(budget) * kPollMs;
    // Past the limit the child is asked to end (SIGTERM), then made to
    // (SIGKILL), each with a grace to end in; only then is the call over, so
    // that nothing the child does outlives what its caller decides on the
    // failure.
    enum class Stop { None, Terminated, Killed } stop = Stop::None;
    auto deadline = limit;
    bool outputOpen = true;
    int status = 0;
    pid_t waited = 0;
    bool reaped = false;
    int waitError = 0;
    while (true) {
        if (inWrite.get() >= 0 && FeedInput(inWrite.get(), input, fed, cmdline))
            inWrite.Reset(); // the child sees the end of its input
        DrainOutput(outRead.get(), raw, dropped);
        siginfo_t end = {};
        const int looked =
            waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED | WNOHANG | WNOWAIT);
        if (looked == 0 && end.si_pid == pid) {
            // What a child stopped at its limit left running in its group
            // goes with it, signalled while the child's number is still its
            // group's.
            if (stop != Stop::None)
                kill(-pid, SIGKILL);
            do
                waited = waitpid(pid, &status, 0);
            while (waited < 0 && errno == EINTR);
            reaped = waited == pid;
            if (!reaped)
                waitError = errno;
            break;
        }
        if (looked != 0 && errno != EINTR) {
            waited = -1;
            waitError = errno;
            break;
        }
        terminal.PassOn(pid);
        // Looked at once more after each wait: a child that ended during it
        // has ended, not run past its time.
        if (limited && std::chrono::steady_clock::now() >= deadline) {
            if (stop == Stop::Killed)
                break; // it does not end even so
            stop = stop == Stop::None ? Stop::Terminated : Stop::Killed;
            SignalRun(pid, stop == Stop::Terminated ? SIGTERM : SIGKILL);
            inWrite.Reset();
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
            continue;
        }
        int timeout = -1;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        if (ended.get() < 0 && (timeout < 0 || timeout > kPollMs))
            timeout = kPollMs;
        // A signal's handler wakes the wait; one that came just before it
        // began is seen at the next look.
        if (terminal.watching() && timeout > kPassOnMs)
            timeout = kPassOnMs;
        pollfd watched[3];
        nfds_t count = 0;
        if (ended.get() >= 0)
            watched[count++] = {ended.get(), POLLIN, 0};
        const nfds_t outputAt = count;
        if (outputOpen)
            watched[count++] = {outRead.get(), POLLIN, 0};
        if (inWrite.get() >= 0)
            watched[count++] = {inWrite.get(), POLLOUT, 0};
        const int ready = poll(watched, count, timeout);
        // A closed output that holds nothing more would wake every wait:
        // the child (or what it left running) has closed it for good.
        if (ready > 0 && outputOpen && (watched[outputAt].revents & POLLIN) == 0 &&
            (watched[outputAt].revents & (POLLHUP | POLLERR)) != 0)
            outputOpen = false;
    }

    inWrite.Reset();
    DrainOutput(outRead.get(), raw, dropped);
    outRead.Reset();

    const bool timedOut = stop != Stop::None;
    const bool exited = reaped && WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : 0;
    // The first figure is what is left of the wait, in poll intervals.
    const auto unused = noTimeout ? std::chrono::milliseconds(budget) * kPollMs
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        limit - std::chrono::steady_clock::now());
    const int left = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        unused.count() / kPollMs, 0));
    NUV_LOG(llDebug, _("Exit status (w,ws,exited,status) %d, %d, %d, %d"), left,
            static_cast<int>(waited), exited ? 1 : 0, code);

    if (notStarted)
        raw.insert(0, failure + "\n");
    TakeOutput(raw, in, !exited || timedOut, out);
    if (dropped != 0)
        NUV_LOG(llWarning, _("Output of '%s' beyond %zu bytes dropped: %zu bytes."),
                cmdline.c_str(), execOutputLimit, dropped);

    if (timedOut) {
        NUV_LOG(llWarning, _("Could not wait for completion the command '%s'."),
                cmdline.c_str());
        // However it ended (a child may end with 0 on SIGTERM), it did not
        // finish its work.
        if (!reaped)
            throw ENUVError(NUV_FMT(_("Error occured in '%s': still running after it was "
                                      "killed at its time limit."),
                                    cmdline.c_str()),
                            waitError != 0 ? std::strerror(waitError) : "");
        throw ENUVError(
            NUV_FMT(_("Error occured in '%s': stopped at its time limit."), cmdline.c_str()), "");
    }
    if (!exited)
        ThrowRunError(cmdline, code, waitError != 0 ? std::strerror(waitError) : "");
    return code;
}

} // namespace

int ExecCommand(const std::string& cmdline, bool noTimeout)
{
    std::list<std::string> out;
    return ExecCommandInOut(cmdline, out, std::list<std::string>(), noTimeout);
}

int ExecCommandOut(const std::string& cmdline, std::list<std::string>& out, bool noTimeout)
{
    return ExecCommandInOut(cmdline, out, std::list<std::string>(), noTimeout);
}

// ---------------------------------------------------------------------------
// Services

namespace {

struct ServiceOperation {
    const char* verb; // systemctl's word, and translated, the failure message's
    const char* notice;
};

const ServiceOperation kServiceOperations[] = {
    {N_("stop"), N_("Stopping service %s...")},
    {N_("start"), N_("Starting service %s...")},
    {N_("restart"), N_("Restarting service %s...")},
    {N_("enable"), N_("Enabling service %s...")},
    {N_("disable"), N_("Disabling service %s...")},
    {N_("restart"), N_("Reload service %s...")},
};

// Runs systemctl with an argument vector and an environment of its own: the
// unit name reaches it as one word, whatever characters it holds, and
// neither a caller's PATH nor anything else of its environment chooses what
// runs as root (a login module runs inside su). The result is a wait status
// as system(3) gives it; a systemctl that cannot be found counts as the
// shell's "not found" (127).
int RunSystemctl(const char* verb, const std::string& service)
{
    const std::string program = FindProgram("systemctl", kSafePath);
    if (program.empty()) {
        NUV_LOG(llError, _("Failed to run '%s': %s"), "systemctl", std::strerror(ENOENT));
        return 127 << 8;
    }
    std::list<std::string> out;
    try {
        // Its notice is the caller's; the run itself is not announced.
        return RunProgram(program + " " + verb + " " + service, {program, verb, service},
                          {std::string("PATH=") + kSafePath}, out, {}, true)
               << 8;
    } catch (const std::exception& e) {
        // Killed or lost: no exit status to give.
        NUV_LOG(llError, "%s", e.what());
        return -1;
    }
}

} // namespace

int ManageService(const std::string& service, NUVServiceOperation op, bool noThrow)
{
    CheckNotEmpty(service, "ManageService");
    // systemctl would read such a name as one of its options ("--root=...").
    if (service[0] == '-')
        throw ENUVCheckError(NUV_FMT(_("Invalid service name '%s'."), service.c_str()), "");
    const int index = static_cast<int>(op);
    if (index < 0 || index >= static_cast<int>(std::size(kServiceOperations)))
        throw ENUVInternalError(_("Unknown service management operation."), "", NUV_SITE);
    const ServiceOperation& operation = kServiceOperations[index];

    NUV_LOG(llNotice, _(operation.notice), service.c_str());
    const int status = RunSystemctl(operation.verb, service);
    if (status == 0)
        return 0;
    if (noThrow)
        return status;
    throw ENUVError(NUV_FMT(_("Failed to %s service %s. Exit status %d."), _(operation.verb),
                            service.c_str(), WEXITSTATUS(status)),
                    "");
}

void RestartNSCD() {}

void InvalidateNSCD() {}

void CheckValidExits(const std::string& cmdline, int status, std::list<int>& valid)
{
    if (valid.empty())
        return;
    for (int accepted : valid)
        if (accepted == status)
            return;
    throw ENUVError(NUV_FMT(_("Invalid exit status of '%s': %d."), cmdline.c_str(), status), "");
}

// ---------------------------------------------------------------------------
// The client mount point

void CreateClientMountPoint(INUVCore& core)
{
    if (!core.IfNotUseFS())
        EnsureDir(core.SettingsValue("CLIENT_MOUNT_DIR"), 0755);
}

void MountClientMountPoint(INUVCore& core, const std::string& arg)
{
    if (core.IfNotUseFS() && !core.IfClientOn())
        return;
    CreateClientMountPoint(core);
    if (!core.TriggerAction("MountFS", arg, nullptr, nullptr))
        throw ENUVError(NUV_FMT(_("Failed to mount client mount point.")), "");
}

void UmountClientMountPoint(INUVCore& core, const std::string& arg)
{
    if (!core.TriggerAction("UnMountFS", arg, nullptr, nullptr))
        NUV_LOG(llError, _("Failed to unmount client mount point."));
}

} // namespace NUV

// Running other programs without a shell, driving systemd units and preparing
// the mount point of network homes.
#include "NUVProcess.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// The child between fork and exec. The caller's descriptors (the daemon's
// listening sockets among them) must not live on in the program: a child
// left running after a time-out would keep the daemon's port taken across
// its restart. A fork of a threaded caller holds copies of locks that other
// threads held at that moment (the C library's time-zone and locale locks
// among them), so past the exec the child runs nothing but _exit: the
// caller tells why the program did not start. _exit, because exit would run
// the caller's exit handlers and flush its copied stdio buffers.
[[noreturn]] void RunChild(const char* program, char* const argv[], char* const envp[],
                           int inRead, int outWrite, int maxFd)
{
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signo : {SIGQUIT, SIGTERM, SIGPIPE, SIGALRM})
        sigaction(signo, &byDefault, nullptr);
    // The caller's blocked signals are its own (a server loop blocks those
    // it waits for): the program starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (dup2(inRead, STDIN_FILENO) < 0 || dup2(outWrite, STDOUT_FILENO) < 0 ||
        dup2(outWrite, STDERR_FILENO) < 0)
        _exit(255);
    if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = STDERR_FILENO + 1; fd < maxFd; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);

    if (*program != '\0')
        execve(program, argv, envp);
    _exit(255);
}

// Starts the program as RunChild does, without copying the caller: a fork
// copies the page tables of the whole process (a login service holds many
// libraries) and makes every page the caller writes before the exec a
// copy of its own, which costs more than the program's own start. The
// child shares the caller's memory until the exec, so it runs nothing of
// the caller's; signals the caller catches start at their defaults, and
// none is blocked. With `ownGroup` it leads a process group of its own.
// -1 with errno set when the program did not start.
pid_t Spawn(const char* program, char* const argv[], char* const envp[], int inRead, int outWrite,
            bool ownGroup)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t byDefault;
    sigemptyset(&byDefault);
    for (int signo : {SIGQUIT, SIGTERM, SIGPIPE, SIGALRM})
        sigaddset(&byDefault, signo);
    sigset_t none;
    sigemptyset(&none);
    pid_t pid = -1;
    int error = 0;
    if (posix_spawn_file_actions_adddup2(&actions, inRead, STDIN_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, outWrite, STDERR_FILENO) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0 ||
        posix_spawnattr_setsigdefault(&attributes, &byDefault) != 0 ||
        posix_spawnattr_setsigmask(&attributes, &none) != 0 ||
        posix_spawnattr_setpgroup(&attributes, 0) != 0 ||
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                  (ownGroup ? POSIX_SPAWN_SETPGROUP : 0)) != 0 ||
        (error = posix_spawn(&pid, program, &actions, &attributes, argv, envp)) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0)
        errno = error != 0 ? error : EINVAL;
    return pid;
}

// Writes to a pipe whose reader may be gone with SIGPIPE held back for the
// calling thread, so that neither the core's handler (which would report a
// lost connection) nor the default action sees it: the write fails with
// EPIPE, and the signal it raised is taken back.
ssize_t WriteWithoutSigPipe(int fd, const char* data, size_t size)
{
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    const ssize_t written = write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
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
    // it started ends with it at the limit. One without keeps the caller's
    // group, where a terminal still reaches it (systemctl asks there for a
    // password); nothing ends it.
    const bool limited = !noTimeout;
    pid_t pid = program.empty() ? -1
                                : Spawn(program.c_str(), argv.data(), envp.data(), inRead.get(),
                                        outWrite.get(), limited);
    // The program did not start: its caller learns why from the log and from
    // the output, where the line comes first; a fork tries the exec once more
    // and ends with the exit status.
    const bool notStarted = pid < 0;
    if (notStarted) {
        const int error = program.empty() ? ENOENT : errno;
        NUV_LOG(llError, "%s", failure.c_str());
        NUV_LOG(llDebug, "%s: %s", cmdline.c_str(), std::strerror(error));
        pid = fork();
        if (pid < 0)
            ThrowRunError(cmdline, 0, std::strerror(errno));
        // Both set the group, so that it is the child's before either goes on.
        if (pid == 0) {
            if (limited)
                setpgid(0, 0);
            RunChild(program.c_str(), argv.data(), envp.data(), inRead.get(), outWrite.get(),
                     maxFd);
        }
        if (limited)
            setpgid(pid, pid);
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

#include "ProcessTree.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "TestUtils.h"

namespace nuvtest {

namespace {

bool Fail(std::string* why, const std::string& what)
{
    if (why)
        *why = what + ": " + std::strerror(errno);
    return false;
}

// The process the signals that end a run are passed on to.
volatile sig_atomic_t g_passedTo = 0;

void PassSignalsOn(pid_t to)
{
    g_passedTo = to;
    struct sigaction action = {};
    action.sa_handler = [](int sig) {
        if (g_passedTo > 0)
            kill(g_passedTo, sig);
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &action, nullptr);
}

// Ends this process as the wait status `status` tells: with its exit code
// or by its signal (without a second core file).
[[noreturn]] void EndAs(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        kill(getpid(), sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILURE);
}

// The first process of the namespace: every process there whose parent
// ends is given to it, and it reaps them until `program` ends, whose wait
// status it writes to `report`. Its end then ends the namespace.
[[noreturn]] void ReapUntilTheEnd(pid_t program, int report)
{
    PassSignalsOn(program);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == program) {
            (void)!write(report, &status, sizeof status);
            _exit(EXIT_SUCCESS);
        }
        if (ended < 0 && errno != EINTR)
            _exit(EXIT_FAILURE);
    }
}

} // namespace

bool EnterPidNamespace(std::string* why)
{
    int report[2]; // the program's wait status, from the namespace's first process
    int alive[2];  // its read end hangs up once the waiting process has gone
    if (pipe2(report, O_CLOEXEC) != 0)
        return Fail(why, "pipe");
    if (pipe2(alive, O_CLOEXEC) != 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        errno = error;
        return Fail(why, "pipe");
    }
    if (unshare(CLONE_NEWPID) != 0) {
        const int error = errno;
        for (const int fd : {report[0], report[1], alive[0], alive[1]})
            close(fd);
        errno = error;
        return Fail(why, "unshare(CLONE_NEWPID)");
    }
    std::fflush(nullptr);
    const pid_t first = fork();
    if (first < 0)
        return Fail(why, "fork the namespace's first process");
    if (first > 0) {
        close(report[1]);
        close(alive[0]);
        PassSignalsOn(first);
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        int programStatus = 0;
        if (read(report[0], &programStatus, sizeof programStatus) == sizeof programStatus)
            status = programStatus;
        EndAs(status);
    }
    close(report[0]);
    close(alive[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Gone before the signal was set: nobody waits any more.
    pollfd waiting = {alive[0], 0, 0};
    if (poll(&waiting, 1, 0) != 0)
        _exit(EXIT_FAILURE);
    const pid_t program = fork();
    if (program < 0)
        _exit(EXIT_FAILURE);
    if (program > 0)
        ReapUntilTheEnd(program, report[1]);
    close(report[1]);
    close(alive[0]);
    // The namespace's /proc: the process ids read there are the ones the
    // program's calls give and take. It takes the place of the machine's,
    // so that a test that unmounts /proc has none.
    if (unshare(CLONE_NEWNS) != 0)
        return Fail(why, "unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(why, "make / private");
    (void)umount2("/proc", MNT_DETACH);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return Fail(why, "mount the namespace's /proc");
    // The outside's session ids read 0 here.
    if (setsid() < 0)
        return Fail(why, "setsid");
    return true;
}

namespace {

// Each process by its parent, as /proc gives them; zombies too when
// `zombies`. Every process's own stat file is read, not its parent's list
// of children: the kernel's list skips a child when another ends while it
// is read.
std::multimap<pid_t, pid_t> ByParent(bool zombies)
{
    std::multimap<pid_t, pid_t> children;
    for (const std::string& name : EntryNames("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (name) state ppid ...": the name may hold anything.
        const std::string stat = ReadFile("/proc/" + name + "/stat");
        const size_t end = stat.rfind(')');
        char state = 0;
        int parent = 0;
        if (end != std::string::npos &&
            std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 &&
            state != 'X' && (zombies || state != 'Z'))
            children.emplace(parent, std::stoi(name));
    }
    return children;
}

} // namespace

std::vector<pid_t> ChildrenOf(pid_t pid)
{
    const std::multimap<pid_t, pid_t> children = ByParent(true);
    std::vector<pid_t> found;
    const auto range = children.equal_range(pid);
    for (auto it = range.first; it != range.second; ++it)
        found.push_back(it->second);
    return found;
}

std::vector<pid_t> DescendantsOf(pid_t pid)
{
    const std::multimap<pid_t, pid_t> children = ByParent(false);
    std::vector<pid_t> found;
    pid_t parent = pid;
    for (size_t next = 0;; ++next) {
        const auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it)
            found.push_back(it->second);
        if (next == found.size())
            return found;
        parent = found[next];
    }
}

std::string CommandLineOf(pid_t pid)
{
    std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    while (!line.empty() && line.back() == '\0')
        line.pop_back();
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

} // namespace nuvtest

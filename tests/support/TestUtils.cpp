#include "TestUtils.h"

#include "NUVException.h"
#include "NUVLogProvider.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace nuvtest {

TempDir::TempDir()
{
    char pattern[] = "/tmp/nuvtest-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() { RemoveTree(m_path); }

const char* const kGermanLocale = "de_DE.ISO-8859-1";

const std::string& GermanLocaleDir()
{
    static TempDir dir;
    static const std::string path = [] {
        const std::string command = std::string("localedef -c -i de_DE -f ISO-8859-1 ") +
                                    dir.path() + "/" + kGermanLocale + " >/dev/null 2>&1";
        (void)std::system(command.c_str());
        std::ifstream probe(dir.path() + "/" + kGermanLocale + "/LC_TIME");
        return probe ? dir.path() : std::string();
    }();
    return path;
}

void RemoveTree(const std::string& path)
{
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, struct FTW*) { return std::remove(entry); },
        16, FTW_DEPTH | FTW_PHYS);
}

WorkingDir::WorkingDir(const std::string& dir) : m_previous(open(".", O_RDONLY | O_DIRECTORY))
{
    if (m_previous < 0 || chdir(dir.c_str()) != 0)
        throw std::runtime_error("cannot change to " + dir);
}

WorkingDir::~WorkingDir()
{
    (void)!fchdir(m_previous);
    close(m_previous);
}

std::string ReadmeBlockWith(const std::string& marker)
{
    std::istringstream readme(ReadFile(NUV_TEST_SOURCE_DIR "/README.md"));
    std::string block;
    std::string line;
    bool found = false;
    while (std::getline(readme, line)) {
        if (line.compare(0, 4, "    ") == 0) {
            block += line.substr(4) + "\n";
            found = found || line.find(marker) != std::string::npos;
            continue;
        }
        if (found)
            return block;
        if (!line.empty())
            block.clear();
    }
    return found ? block : "";
}

std::vector<std::vector<std::string>> ReadmeTableUnder(const std::string& heading)
{
    std::istringstream readme(ReadFile(NUV_TEST_SOURCE_DIR "/README.md"));
    const auto trimmed = [](const std::string& text) {
        const size_t first = text.find_first_not_of(' ');
        if (first == std::string::npos)
            return std::string();
        return text.substr(first, text.find_last_not_of(' ') - first + 1);
    };
    std::vector<std::vector<std::string>> rows;
    std::string line;
    bool under = false;
    int tableLines = 0;
    while (std::getline(readme, line)) {
        if (line.compare(0, 1, "#") == 0) {
            if (under)
                break;
            under = trimmed(line.substr(line.find_first_not_of('#'))) == heading;
            continue;
        }
        if (!under)
            continue;
        if (line.compare(0, 1, "|") != 0) {
            if (tableLines > 0)
                break;
            continue;
        }
        // The head and the line under it come first.
        if (++tableLines <= 2)
            continue;
        std::vector<std::string> cells;
        std::istringstream parts(line.substr(1));
        std::string cell;
        while (std::getline(parts, cell, '|'))
            cells.push_back(trimmed(cell));
        rows.push_back(cells);
    }
    return rows;
}

std::string ReadFile(const std::string& path)
{
    // Read in large pieces: tests read logs in loops, and large files whole,
    // and a stream copies them a character at a time in the sanitized build.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd < 0)
        return text;
    char piece[65536];
    ssize_t got = 0;
    while ((got = read(fd, piece, sizeof piece)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(piece, static_cast<size_t>(got));
    close(fd);
    return text;
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned int ModeOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "missing " << path;
    return st.st_mode & 07777;
}

namespace {

// Forks a child that runs `body` and exits with its return value (99 when
// it throws).
pid_t ForkBody(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(nullptr);
        _exit(code);
    }
    return pid;
}

int Reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

} // namespace

int RunInChild(const std::function<int()>& body) { return Reap(ForkBody(body)); }

std::vector<int> RunInChildrenAtOnce(int count, const std::function<int(int)>& body)
{
    // Each child waits for the end of the pipe, which comes when the last
    // one is forked.
    int start[2];
    if (pipe(start) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<pid_t> children;
    try {
        for (int i = 0; i < count; ++i)
            children.push_back(ForkBody([&start, &body, i] {
                close(start[1]);
                char byte = 0;
                while (read(start[0], &byte, 1) < 0 && errno == EINTR) {
                }
                close(start[0]);
                return body(i);
            }));
    } catch (...) {
        close(start[0]);
        close(start[1]);
        for (const pid_t pid : children)
            Reap(pid);
        throw;
    }
    close(start[0]);
    close(start[1]);
    std::vector<int> statuses;
    for (const pid_t pid : children)
        statuses.push_back(Reap(pid));
    return statuses;
}

void RunInThreadsAtOnce(int count, const std::function<void(int)>& body)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < count) {
            }
            body(i);
        });
    for (std::thread& thread : threads)
        thread.join();
}

std::string OutputOfChild(const std::function<std::string()>& body)
{
    // A pipe, not a file: the child may have dropped its privileges. It is
    // read to its end before the child is waited for, so a child that
    // writes more than the pipe holds is never left blocked.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ForkBody([&] {
        close(ends[0]);
        const std::string text = body();
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(ends[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return 98;
            done += static_cast<size_t>(n);
        }
        return 0;
    });
    close(ends[1]);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(ends[0]);
    const int status = Reap(pid);
    if (ExitCode(status) != 0)
        return "child ended with status " + std::to_string(status);
    return text;
}

bool CapAddressSpace(unsigned long headroom)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long usedKb = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            usedKb = std::strtoul(line.c_str() + 7, nullptr, 10);
    const rlimit cap = {usedKb * 1024 + headroom, RLIM_INFINITY};
    return usedKb != 0 && setrlimit(RLIMIT_AS, &cap) == 0;
}

std::string ErrorOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const NUV::ENUVError& e) {
        return e.msg();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

namespace {

struct OwnedFd {
    int fd;
    ~OwnedFd() { close(fd); }
};

// An anonymous file: a program's input and output go through it, so nothing
// can block on a full pipe.
int AnonymousFile(const std::string& content)
{
    const int fd = memfd_create("nuvtest-io", MFD_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("memfd_create failed: ") + std::strerror(errno));
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("cannot write a program's input");
        }
        done += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

int Occurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

namespace {

// What the child of StartProgram needs, all made before it starts: it runs
// in the caller's memory until its exec.
struct ProgramStart {
    std::vector<std::string> paths; // where the program may be, in PATH's order
    char* const* argv;
    char* const* envp;
    int fds[3];
    bool dieWithParent;
    pid_t parent;
};

// The child between its start and the program, on a stack of its own while
// the caller waits. It changes nothing in the caller's memory, takes no lock
// and ends with _exit; its frames are not the address sanitizer's, since it
// never returns to take back the marks the sanitizer would leave on the
// stack it borrows.
[[noreturn]] __attribute__((no_sanitize_address)) void RunProgramChild(const ProgramStart& start)
{
    if (start.dieWithParent &&
        (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start.parent))
        _exit(127);
    for (int target = 0; target < 3; ++target)
        if (dup2(start.fds[target], target) < 0)
            _exit(127);
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 4096; ++fd)
            close(fd);
    // Caught signals would run the caller's handlers on the caller's memory:
    // every signal starts at its default, with none blocked.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const std::string& path : start.paths)
        execve(path.c_str(), start.argv, start.envp);
    _exit(127);
}

__attribute__((no_sanitize_address)) int ProgramChildMain(void* start)
{
    RunProgramChild(*static_cast<const ProgramStart*>(start));
}

// The files a program name may stand for, looked up along this process's
// PATH as execvp does.
std::vector<std::string> ProgramPaths(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return {name};
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> paths;
    // An empty element, a trailing one too, is the working directory.
    for (size_t begin = 0;;) {
        const size_t end = dirs.find(':', begin);
        const std::string dir = dirs.substr(begin, end - begin);
        paths.push_back((dir.empty() ? "." : dir) + "/" + name);
        if (end == std::string::npos)
            return paths;
        begin = end + 1;
    }
}

} // namespace

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int in, int out, int err, bool dieWithParent)
{
    if (argv.empty())
        throw std::runtime_error("StartProgram: no program");
    // Everything the child needs is built before it starts.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string current = *entry;
        const std::string name = current.substr(0, current.find('=') + 1);
        bool replaced = false;
        for (const std::string& added : env)
            replaced = replaced || added.compare(0, name.size(), name) == 0;
        if (!replaced)
            environment.push_back(current);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const OwnedFd devNull{open("/dev/null", O_RDWR | O_CLOEXEC)};
    ProgramStart start{ProgramPaths(argv[0]),
                       args.data(),
                       envp.data(),
                       {in >= 0 ? in : devNull.fd, out >= 0 ? out : devNull.fd,
                        err >= 0 ? err : devNull.fd},
                       dieWithParent,
                       getpid()};

    // The child shares this process's memory until its exec instead of
    // copying it: copying a sanitizer's page tables at every start cost the
    // lab's tests more than the programs they ran. Every signal is blocked
    // meanwhile, so that no handler of this process runs in the child.
    std::fflush(nullptr);
    alignas(64) char stack[64 * 1024];
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid =
        clone(ProgramChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        throw std::runtime_error(std::string("clone failed: ") + std::strerror(error));
    return pid;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env)
{
    const OwnedFd in{AnonymousFile(input)};
    const OwnedFd out{AnonymousFile("")};
    const OwnedFd err{AnonymousFile("")};
    const pid_t pid = StartProgram(argv, env, in.fd, out.fd, err.fd, true);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramResult result;
    result.exitCode = ExitCode(status);
    result.out = ReadAll(out.fd);
    result.err = ReadAll(err.fd);
    return result;
}

void ResetLogProvider()
{
    NUV::CNUVLogProvider* log = NUV::CNUVLogProvider::GetLogProvider();
    log->CloseLog();
    log->level = NUV::llInfo;
    log->dest = NUV::ldStdErr;
    log->traceLocation = false;
    log->fileNoFollow = false;
    log->errorsToStdErr = false;
    log->fileLinesEscaped = false;
    NUV::UseTermColors(true);
}

namespace {

// The factor and what is wrong with the value it came from.
struct TimeFactorSetting {
    double factor = 1;
    std::string error;
};

const TimeFactorSetting& TimeFactorOfEnvironment()
{
    static const TimeFactorSetting setting = [] {
        TimeFactorSetting read;
        const char* value = std::getenv("NUV_TEST_TIME_FACTOR");
        if (value == nullptr || *value == '\0')
            return read;
        // The form ctest's side reads too: digits, a point and decimals.
        const std::string text = value;
        const size_t point = text.find('.');
        const bool digits =
            text.find_first_not_of("0123456789.") == std::string::npos && text[0] != '.' &&
            (point == std::string::npos || text.find('.', point + 1) == std::string::npos);
        const double factor = digits ? std::strtod(value, nullptr) : 0;
        if (!digits || !(factor >= 1) || !std::isfinite(factor))
            read.error = "NUV_TEST_TIME_FACTOR must be a number of at least 1, not '" + text + "'";
        else
            read.factor = factor;
        return read;
    }();
    return setting;
}

} // namespace

double TimeFactor() { return TimeFactorOfEnvironment().factor; }

std::string TimeFactorError() { return TimeFactorOfEnvironment().error; }

std::chrono::milliseconds Scaled(std::chrono::milliseconds bound)
{
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::ceil(bound.count() * TimeFactor())));
}

double Scaled(double seconds) { return seconds * TimeFactor(); }

int ScaledSeconds(int seconds) { return static_cast<int>(std::ceil(seconds * TimeFactor())); }

pid_t StartHelper(const std::function<void(int ready)>& body)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(ends[0]);
        // A test that fails by ending must not leave its helpers behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A core of the test installs its handler for SIGTERM, which only
        // notes the signal: the helper must end when StopHelper asks.
        signal(SIGTERM, SIG_DFL);
        try {
            body(ends[1]);
        } catch (...) {
        }
        _exit(99);
    }
    close(ends[1]);
    pollfd wait = {ends[0], POLLIN, 0};
    char byte = 0;
    const bool answered =
        poll(&wait, 1, ScaledSeconds(kBusyMachineSeconds) * 1000) == 1 &&
        read(ends[0], &byte, 1) >= 0;
    close(ends[0]);
    int status = 0;
    if (!answered || waitpid(pid, &status, WNOHANG) != 0) {
        StopHelper(pid, SIGKILL);
        throw std::runtime_error("a test helper did not start");
    }
    return pid;
}

int StopHelper(pid_t pid, int sig, int seconds)
{
    if (pid <= 0)
        return 0;
    kill(pid, sig);
    int status = 0;
    // Not a child of ours (any more): nothing to wait for.
    const bool ended = WaitUntil([&] {
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        return reaped == pid || (reaped < 0 && errno != EINTR);
    }, seconds);
    if (ended)
        return status;
    const std::string id = std::to_string(pid);
    const ProgramResult stacks = RunProgram(
        {"timeout", "60", "gdb", "-p", id, "-batch", "-ex", "thread apply all bt"});
    std::cerr << "process " << id << " did not end within " << ScaledSeconds(seconds) << " s of signal " << sig
              << "; its threads:\n"
              << stacks.out << stacks.err << std::endl;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string NumberedName(const char* prefix, int number)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d", prefix, number);
    return name;
}

bool TakeIds(const ProcessIds& ids)
{
    return setresgid(ids.realGid, ids.effectiveGid, ids.effectiveGid) == 0 &&
           setresuid(ids.realUid, ids.effectiveUid, ids.effectiveUid) == 0;
}

bool InSystemCall(pid_t pid, long number)
{
    // "<number> <arguments...>" while in a system call, "running" or "-1 ..."
    // otherwise.
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long in = -1;
    return static_cast<bool>(syscall >> in) && in == number;
}

std::set<std::string> SaslPluginsMapped(const std::string& loaderLines)
{
    std::set<std::string> plugins;
    std::istringstream lines(loaderLines);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("file=");
        const size_t dir = line.find("/sasl2/", at);
        if (at != std::string::npos && dir != std::string::npos)
            plugins.insert(line.substr(dir + 7, line.find(".so", dir) - dir - 7));
    }
    return plugins;
}

bool WaitUntil(const std::function<bool()>& ready, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(seconds));
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int OnceAMinuteAllows(std::chrono::steady_clock::time_point since)
{
    return 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(
                                    std::chrono::steady_clock::now() - since)
                                    .count());
}

double LoggedRunSeconds(const std::string& log)
{
    // "--< 31.12.2024 23:59:59.999 >--------< { >----------"
    const auto stamp = [&](size_t banner) {
        const size_t at = log.rfind("--< ", banner);
        tm fields{};
        int millis = 0;
        if (at == std::string::npos ||
            std::sscanf(log.c_str() + at, "--< %d.%d.%d %d:%d:%d.%d >", &fields.tm_mday,
                        &fields.tm_mon, &fields.tm_year, &fields.tm_hour, &fields.tm_min,
                        &fields.tm_sec, &millis) != 7)
            return -1.0;
        fields.tm_mon -= 1;
        fields.tm_year -= 1900;
        // Local time both: read as UTC, the difference is the same.
        return static_cast<double>(timegm(&fields)) + millis / 1000.0;
    };
    const size_t opened = log.rfind(" >--------< { >");
    const size_t closed =
        opened == std::string::npos ? opened : log.find(" >--------< } >", opened);
    if (closed == std::string::npos)
        return -1;
    const double from = stamp(opened);
    const double to = stamp(closed);
    return from < 0 || to < 0 ? -1 : to - from;
}

std::set<std::string> EntryNames(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        closedir(d);
    }
    return names;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool ProcessEnded(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name == std::string::npos || stat.compare(name + 1, 3, " Z ") == 0;
}

std::string StderrOf(const std::function<void()>& body)
{
    testing::internal::CaptureStderr();
    try {
        body();
    } catch (...) {
        // The next capture would abort the program while this one lasts.
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

std::string StderrSoFar()
{
    fflush(stderr);
    // The capture has put a file of its own at descriptor 2.
    return ReadFile("/proc/self/fd/2");
}

NoInput::NoInput() : m_saved(dup(STDIN_FILENO))
{
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(none, STDIN_FILENO);
    close(none);
}

NoInput::~NoInput()
{
    if (m_saved < 0)
        return;
    dup2(m_saved, STDIN_FILENO);
    close(m_saved);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name)
{
    if (const char* old = std::getenv(name))
        m_old = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_old)
        setenv(m_name, m_old->c_str(), 1);
    else
        unsetenv(m_name);
}

} // namespace nuvtest

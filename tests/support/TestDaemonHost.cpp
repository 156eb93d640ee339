/*
 * Builds a test host for the directory daemon nuvd and follows one start of it. DaemonHost's
 * constructor fills a temporary root with the host's directories, account files, modules and
 * settings. It then has a child run in the host bind-mount them over the fixed places, so what the
 * test writes through Path() lands in the same files the daemon reads. DaemonRun starts a keeper
 * helper that becomes a subreaper, starts nuvd, and appends "start <pid>" and "exit <pid>
 * <status>" lines to a record file; the test reads that file to learn the starter's PID and how
 * each process ended. The free functions read /proc to describe the daemon's processes: status
 * fields, fork times, eventfd counts, titles, and which session processes wait for a connection.
 */
#include "TestDaemonHost.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ForegroundDaemon.h"

namespace nuvtest {

namespace {

namespace fs = std::filesystem;

// The same path as the modules entry of kPlaces, so Path() maps a plug-in's place into
// m_root/modules.
const std::string kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";

// The host's own directories: the place in the host and the name of the
// directory behind it.
const std::pair<const char*, const char*> kPlaces[] = {
    {"/etc/nuv", "etc-nuv"},
    {"/var/run/nuv", "run"},
    {"/var/lib/nuv", "lib"},
    {"/var/log/nuv", "log"},
    {"/var/log/kerberos", "kerberos-log"},
    {"/var/lock", "lock"},
    {"/usr/lib/x86_64-linux-gnu/nuv", "modules"},
};

// The machine's accounts without those a daemon host defines itself.
std::string AccountLines(const char* file, const std::vector<std::string>& dropped)
{
    // A line's name is what stands before its first ':'. A line with no ':' is taken whole as its
    // name. A file that cannot be read gives "".
    std::ifstream in(file);
    std::string line, kept;
    while (std::getline(in, line)) {
        const std::string name = line.substr(0, line.find(':'));
        bool drop = false;
        for (const std::string& own : dropped)
            drop = drop || name == own;
        if (!drop)
            kept += line + "\n";
    }
    return kept;
}

// An empty `options` passes no data string at all. A failure throws, so callers inside a child
// must catch it.
void Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const std::string& options = "")
{
    if (mount(source.c_str(), target.c_str(), type, flags,
              options.empty() ? nullptr : options.c_str()) != 0)
        throw std::runtime_error("daemon host: cannot mount " + target);
}

// Lies under /usr/sbin, which the host overlays, so creating or removing it in the host changes
// only m_root/sbin.
const char* const kServerInitTool = "/usr/sbin/nuv-init";
const char* const kStatistics = "/dev/shm/NUVD_STATISTICS";

} // namespace

// Order matters: every directory and file in m_root must exist before the child below mounts it
// over its place. SetOpenldap reads the machine's /etc/passwd and /etc/group, because this process
// is not inside the host.
DaemonHost::DaemonHost(const std::string& hostName, const std::string& hostsFile)
    : TestHost(hostName, !hostsFile.empty() ? hostsFile
                                             : "127.0.0.1 localhost\n127.0.1.1 " + hostName + "\n")
{
    for (const auto& place : kPlaces)
        fs::create_directories(m_root / place.second);
    // World-writable with the sticky bit, as the machine's /var/lock is.
    chmod((m_root / "lock").c_str(), 01777);
    for (const char* sub : {"plugins", "config-modules"})
        fs::create_directories(m_root / ("modules/" + std::string(sub)));
    for (const char* sbin : {"sbin", "sbin-work"})
        fs::create_directories(m_root / sbin);
    InstallDaemonModules(m_root / "modules");
    WriteFile(m_root / "passwd", "");
    WriteFile(m_root / "group", "");
    SetOpenldap(true);
    WriteSettings();

    // A Mount that throws becomes exit code 1, which turns into the runtime_error below.
    const int status = Run([&] {
        try {
            for (const auto& place : kPlaces) {
                fs::create_directories(place.first);
                Mount(m_root / place.second, place.first, nullptr, MS_BIND);
            }
            Mount(m_root / "passwd", "/etc/passwd", nullptr, MS_BIND);
            Mount(m_root / "group", "/etc/group", nullptr, MS_BIND);
            // A fresh tmpfs, so the statistics block nuvd makes is the host's own and is gone with
            // it.
            Mount("tmpfs", "/dev/shm", "tmpfs", 0);
            // The machine's programs, with the host's own files over them.
            Mount("overlay", "/usr/sbin", "overlay", 0,
                  "lowerdir=/usr/sbin,upperdir=" + (m_root / "sbin") +
                      ",workdir=" + (m_root / "sbin-work"));
            return 0;
        } catch (...) {
            return 1;
        }
    });
    if (ExitCode(status) != 0)
        throw std::runtime_error("daemon host: the host's own places could not be set up");
}

DaemonHost::~DaemonHost() = default;

// A prefix matches only as the whole path or when followed by '/', so "/etc/nuvx" is not taken for
// "/etc/nuv". Example: "/var/log/nuv/nuvd.log" gives m_root/log + "/nuvd.log".
std::string DaemonHost::Path(const std::string& path) const
{
    for (const auto& place : kPlaces) {
        const std::string prefix = place.first;
        if (path == prefix || path.compare(0, prefix.size() + 1, prefix + "/") == 0)
            return m_root / place.second + path.substr(prefix.size());
    }
    // substr(5) drops "/etc", leaving "/passwd" or "/group" below m_root. Any other path throws.
    if (path == "/etc/passwd" || path == "/etc/group")
        return m_root / path.substr(5);
    throw std::runtime_error("daemon host: " + path + " is not a place of the host's own");
}

std::vector<std::string> DaemonHost::Places()
{
    std::vector<std::string> places;
    for (const auto& place : kPlaces)
        places.push_back(place.first);
    return places;
}

// Rewrites the whole file, so `extra` lines from an earlier call are dropped.
void DaemonHost::WriteSettings(const std::string& extra) const
{
    WriteFile(Path("/etc/nuv/nuv.conf"),
              "VERSION=1.7\nDOMAIN=.example.org\nSERVER=dc1.example.org\nCLIENT_ON=1\n"
              "SERVER_ON=0\nNETWORK_FS_TYPE=local\n" +
                  extra);
}

// Rebuilds both files from the machine's accounts, so lines added by AddAccount are lost. "nuvd"
// and "nuvd-mates" are always written, and "openldap" only when `present`.
void DaemonHost::SetOpenldap(bool present) const
{
    // Written in place: the bind mounts keep pointing at the same files.
    const std::vector<std::string> own = {"nuvd", "nuvd-mates", "openldap"};
    std::ostringstream passwd, group;
    passwd << AccountLines("/etc/passwd", own) << "nuvd:x:" << kNuvdUid << ":" << kNuvdGid
           << "::/var/lib/nuv:/usr/sbin/nologin\n";
    group << AccountLines("/etc/group", own) << "nuvd:x:" << kNuvdGid << ":\n"
          << "nuvd-mates:x:" << kMatesGid << ":nuvd\n";
    if (present) {
        passwd << "openldap:x:" << kOpenldapUid << ":" << kOpenldapGid
               << "::/var/lib/ldap:/bin/false\n";
        group << "openldap:x:" << kOpenldapGid << ":\n";
    }
    WriteFile(m_root / "passwd", passwd.str());
    WriteFile(m_root / "group", group.str());
}

// std::filesystem::copy_file with default options fails when the target exists, so adding the same
// module twice throws.
void DaemonHost::AddPlugin(const std::string& module) const
{
    fs::copy_file(std::string(NUV_TEST_MODULE_DIR) + "/" + module + ".so",
                  Path(kModuleDir + "/plugins/" + module + ".so"));
}

// Appends one line to each file with no check for a name or id already there. The group lists no
// members.
void DaemonHost::AddAccount(const std::string& name, uid_t id) const
{
    const std::string number = std::to_string(id);
    WriteFile(m_root / "passwd", ReadFile(m_root / "passwd") + name + ":x:" + number + ":" +
                                     number + "::/var/lib/nuv:/usr/sbin/nologin\n");
    WriteFile(m_root / "group", ReadFile(m_root / "group") + name + ":x:" + number + ":\n");
}

void DaemonHost::SetServerInstalled(bool installed) const
{
    // Runs in the host so the change lands in the /usr/sbin overlay. Removing a file that is
    // already gone is not an error.
    const int status = Run([&] {
        if (installed)
            WriteFile(kServerInitTool, "");
        else if (unlink(kServerInitTool) != 0 && errno != ENOENT)
            return 1;
        return 0;
    });
    if (ExitCode(status) != 0)
        throw std::runtime_error("daemon host: cannot change " + std::string(kServerInitTool));
}

// Reads the block as the host sees it. The first 8 bytes hold the count, and 8-byte counters start
// at byte 40. The loop stops at the count or at the end of the data. Example: a count of 15 in a
// 100-byte block gives 7 values, because i = 7 would need 104 bytes.
std::vector<uint64_t> DaemonHost::Counters() const
{
    // The block: the number of counters, a semaphore, then the counters.
    constexpr size_t kCountersAt = 40;
    const std::string block = Output([] { return ReadFile(kStatistics); });
    std::vector<uint64_t> counters;
    uint64_t count = 0;
    // A block shorter than its header, as before any start, gives no counters.
    if (block.size() < kCountersAt)
        return counters;
    std::memcpy(&count, block.data(), sizeof count);
    for (uint64_t i = 0; i < count && kCountersAt + (i + 1) * 8 <= block.size(); ++i) {
        uint64_t value = 0;
        std::memcpy(&value, block.data() + kCountersAt + i * 8, sizeof value);
        counters.push_back(value);
    }
    return counters;
}

std::string DaemonHost::StatisticsFile() const
{
    return Output([] {
        struct stat st {};
        // lstat describes a link itself rather than what it points to. The inode tells a block
        // made anew from one that was kept.
        if (lstat(kStatistics, &st) != 0)
            return std::string();
        return std::to_string(st.st_ino) + " " + std::to_string(st.st_uid) + ":" +
               std::to_string(st.st_gid);
    });
}

// ---------------------------------------------------------------------------

DaemonRun::DaemonRun(const DaemonHost& host, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::vector<gid_t>& groups)
    : DaemonRun(&host, args, env, groups)
{
}

std::unique_ptr<DaemonRun> DaemonRun::Here(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env)
{
    // Built with new because the constructor it calls is private. A null host makes the keeper
    // start from this process.
    return std::unique_ptr<DaemonRun>(new DaemonRun(nullptr, args, env, {}));
}

DaemonRun::DaemonRun(const TestHost* host, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::vector<gid_t>& groups)
{
    std::vector<std::string> argv{NUV_DAEMON_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string record = m_dir / "record";
    const std::string out = m_dir / "out";
    const std::string err = m_dir / "err";
    // Made empty before the keeper starts, so the keeper only appends and a reader always finds
    // the file.
    WriteFile(record, "");

    const auto keeper = [&](int ready) {
        // What the start leaves behind is adopted here, not by the machine's
        // first process.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::vector<std::string> added;
        // A bare name is removed from the keeper's environment; a "NAME=value" entry is passed to
        // StartProgram instead.
        for (const std::string& entry : env) {
            if (entry.find('=') == std::string::npos)
                unsetenv(entry.c_str());
            else
                added.push_back(entry);
        }
        // On failure the keeper writes no start line, so the constructor throws.
        if (setgroups(groups.size(), groups.data()) != 0)
            return;
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t starter = StartProgram(argv, added, -1, outFd, errFd, false);
        std::ofstream log(record, std::ios::app);
        // std::endl flushes the line before `ready` is closed; the constructor reads this line as
        // soon as StartHelper returns.
        log << "start " << starter << std::endl;
        close(ready);
        for (;;) {
            int status = 0;
            // As a subreaper the keeper reaps the starter and every orphan it adopts, and logs
            // each with its raw wait status.
            const pid_t ended = waitpid(-1, &status, 0);
            if (ended < 0 && errno == EINTR)
                continue;
            // With nothing left to follow the keeper stays until the run
            // ends it: a keeper that left early would look like one that
            // never started when the start fails at once.
            if (ended < 0)
                for (;;)
                    pause();
            log << "exit " << ended << " " << status << std::endl;
        }
    };
    m_keeper = host != nullptr ? host->StartHelper(keeper) : StartHelper(keeper);
    std::istringstream first(ReadFile(record));
    std::string word;
    // An empty record leaves `word` empty, so a start that never happened throws.
    first >> word >> m_starter;
    if (word != "start")
        throw std::runtime_error("daemon run: nuvd was not started");
}

DaemonRun::~DaemonRun()
{
    // Up to 500 rounds of 10 ms, about 5 s: each round kills every living child of the keeper, and
    // the keeper reaps them, until none is left. Only then is the keeper itself stopped.
    for (int round = 0; round < 500; ++round) {
        const std::vector<pid_t> living = Living();
        if (living.empty())
            break;
        for (const pid_t pid : living)
            kill(pid, SIGKILL);
        usleep(10000);
    }
    StopHelper(m_keeper, SIGKILL);
}

std::string DaemonRun::Record() const { return ReadFile(m_dir / "record"); }

bool DaemonRun::HasEnded(pid_t pid) const
{
    // The trailing space keeps pid 12 from matching "exit 123 ...".
    return Record().find("exit " + std::to_string(pid) + " ") != std::string::npos;
}

int DaemonRun::WaitEnd(pid_t pid, int seconds) const
{
    if (!WaitUntil([&] { return HasEnded(pid); }, seconds))
        throw std::runtime_error("daemon run: process " + std::to_string(pid) + " did not end");
    std::istringstream lines(Record());
    std::string word;
    pid_t ended = 0;
    int status = 0;
    // A "start" line fails the word test before its status is read, so the next read begins at the
    // following line's word. -1 comes only when no exit line matches after HasEnded saw one.
    while (lines >> word >> ended) {
        if (word == "exit" && lines >> status && ended == pid)
            return status;
    }
    return -1;
}

std::vector<pid_t> DaemonRun::Living() const { return ChildrenOf(m_keeper); }

DaemonRun::Processes DaemonRun::Forked(const std::string& pidFile) const
{
    Processes set;
    if (!WaitUntil([&] { return !ReadFile(pidFile).empty(); }))
        return set;
    // std::stoi throws on a pid file whose content is not a number.
    set.server = std::stoi(ReadFile(pidFile));
    // Any living child other than the server and the starter is taken as the task process. With
    // several, the last one wins.
    for (const pid_t pid : Living())
        if (pid != set.server && pid != m_starter)
            set.tasks = pid;
    return set;
}

std::string DaemonRun::Out() const { return ReadFile(m_dir / "out"); }
std::string DaemonRun::Err() const { return ReadFile(m_dir / "err"); }

std::unique_ptr<DaemonRun> StartListening(const DaemonHost& host,
                                          const std::vector<std::string>& args,
                                          const std::string& log)
{
    const std::string listening = "Local server listen on";
    const auto notices = [&] { return Occurrences(ReadFile(host.Path(log)), listening); };
    // Counting notices before the start keeps one left in the log by an earlier start from
    // counting.
    const int before = notices();
    auto run = std::make_unique<DaemonRun>(host, args);
    // The counters come once the listeners listen; the notice before.
    if (!WaitUntil([&] { return notices() > before && host.Counters().size() >= kCounters; }))
        throw std::runtime_error("nuvd did not listen:\n" + ReadFile(host.Path(log)) + run->Err());
    return run;
}

std::string ProcStatus(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "";
}

bool HasExited(pid_t pid)
{
    const std::string state = ProcStatus(pid, "State");
    // 't' is the tracing-stop state; an empty state means /proc has no such process.
    return state.empty() || state[0] == 'Z' || state[0] == 't';
}

std::chrono::milliseconds SinceBoot()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Whole seconds plus the nanoseconds truncated to milliseconds.
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::nanoseconds(now.tv_nsec));
}

std::chrono::milliseconds ForkedAt(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is searched because a command name may itself hold ')' or spaces.
    const size_t name = stat.rfind(')');
    if (name == std::string::npos || name + 2 > stat.size())
        return std::chrono::milliseconds(0);
    // The fields after the name start with the third; the start is the 22nd.
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    // Field 22 counts clock ticks since boot. Example: 250000 ticks at 100 per second gives
    // 2500000 ms.
    return std::chrono::milliseconds(std::stoull(field) * 1000 / sysconf(_SC_CLK_TCK));
}

std::map<int, uint64_t> EventCounts(pid_t pid)
{
    std::map<int, uint64_t> counts;
    const std::string process = "/proc/" + std::to_string(pid);
    std::error_code error;
    // The error_code form makes a process that is gone give an empty map instead of throwing.
    for (const auto& entry : fs::directory_iterator(process + "/fdinfo", error)) {
        std::istringstream info(ReadFile(entry.path()));
        std::string line;
        while (std::getline(info, line))
            if (line.compare(0, 14, "eventfd-count:") == 0)
                counts[std::stoi(entry.path().filename())] =
                    std::stoull(line.substr(14), nullptr, 16);
    }
    return counts;
}

std::string TitleOf(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/cmdline"); }

namespace {

// Whether the process holds a TCP socket of its network namespace.
bool HoldsTcpSocket(pid_t pid)
{
    const std::string process = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    // These tables belong to the process's own network namespace. Their 10th field is the socket's
    // inode, which matches the "socket:[inode]" target of a descriptor link.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream lines(ReadFile(process + table));
        std::string line;
        std::getline(lines, line); // the headings
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            sockets.insert("socket:[" + field + "]");
        }
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(process + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && sockets.count(target) != 0)
            return true;
    }
    return false;
}

// The children of the server's session starter that wait for a connection,
// or the others. The one forked ahead has the starter's title until it
// takes its own, and holds no connection until it is handed one; a session
// forked for its connection holds it from the start.
std::vector<pid_t> StartedBy(pid_t server, bool waiting)
{
    std::vector<pid_t> started;
    for (const pid_t starter : ChildrenOf(server)) {
        const std::string starterTitle = TitleOf(starter);
        for (const pid_t child : ChildrenOf(starter)) {
            const std::string title = TitleOf(child);
            // A child counts as forked ahead when its title starts with kWaitingTitle, or when it
            // still has its starter's title and holds no TCP socket.
            const bool ahead = title.rfind(kWaitingTitle, 0) == 0 ||
                               (title == starterTitle && !HoldsTcpSocket(child));
            if (ahead == waiting)
                started.push_back(child);
        }
    }
    return started;
}

} // namespace

std::vector<pid_t> SessionsOf(pid_t server) { return StartedBy(server, false); }

std::vector<pid_t> WaitingSessionsOf(pid_t server) { return StartedBy(server, true); }

std::vector<pid_t> ReadySessionsOf(pid_t server)
{
    std::vector<pid_t> ready;
    // A waiting session counts as ready only while InSystemCall reports it inside recvmsg.
    for (const pid_t waiting : WaitingSessionsOf(server))
        if (InSystemCall(waiting, SYS_recvmsg))
            ready.push_back(waiting);
    return ready;
}

} // namespace nuvtest

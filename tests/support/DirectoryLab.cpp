// The directory lab: its namespaces, files, realm, directory and daemons.
#include "DirectoryLab.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <krb5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "LabLdap.h"
#include "ProcessTree.h"
#include "TestUtils.h"

namespace nuvtest {

namespace {

using Clock = std::chrono::steady_clock;

// The veth link that EnterLabHost creates and gives the server address; the other end of the pair
// takes this name with "p" appended, for example lab0p.
constexpr const char* kInterface = "lab0";
// Passed with -P to kdb5_util create for the lab realm and, once AddTrustedRealm runs, for the
// trusted realm too, so both databases are stashed under the same master password.
constexpr const char* kMasterPassword = "lab-master-pw";
// Where the LDIF templates config.ldif, seed.ldif and nuv-schema.ldif are read from; Fill replaces
// their @NAME@ markers before slapadd loads them.
constexpr const char* kLdifDir = NUV_LAB_LDIF_DIR;
// slapd's cn=config directory. CreateDirectory deletes and rebuilds it from the lab's config.ldif,
// and Launch points slapd at it with -F.
constexpr const char* kSlapdConfigDir = "/etc/ldap/slapd.d";
// Long enough for a slapd that flushes its database, short enough for a
// test that watches the SIGKILL that follows.
constexpr auto kStopGrace = std::chrono::seconds(2);
// How long WaitReady polls a newly launched daemon's sockets, scaled by Scaled, before it stops
// the daemon and throws with the end of its log.
constexpr auto kStartLimit = std::chrono::seconds(20);
// How long slapd may take to log what a client has seen done; only a
// failing test waits that long.
constexpr auto kLogLimit = std::chrono::seconds(20);
// The sleep between two polls in StopChildren, WaitReady, AwaitLdapiEnds, Mark and
// SlapdStatsSince.
constexpr auto kPollPause = std::chrono::milliseconds(2);

// Set only by a successful EnterLabHost; the DirectoryLab constructor refuses to build a lab while
// it is false.
bool g_inLabHost = false;
// Set at the end of the constructor and cleared first in the destructor, so FailureLogs reads only
// the logs of a lab that finished building.
DirectoryLab* g_lab = nullptr; // once started

// Every error thrown in this file carries this prefix, so a failing test shows that the lab raised
// it.
std::runtime_error LabError(const std::string& what)
{
    return std::runtime_error("directory lab: " + what);
}

// An existing directory is accepted, so Build and Reset can run again over paths they made before;
// any other failure throws with errno's text.
void MakeDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw LabError("mkdir " + path + ": " + std::strerror(errno));
}

// The tool's result, or an error with everything it said.
ProgramResult Succeeded(const std::string& tool, ProgramResult result)
{
    // A nonzero exit throws and quotes standard error ahead of standard output.
    if (result.exitCode != 0)
        throw LabError(tool + " failed (exit " + std::to_string(result.exitCode) + "):\n" +
                       result.err + result.out);
    return result;
}

// Runs argv and names any error after argv[0], the tool's path, so argv must not be empty.
ProgramResult Checked(const std::vector<std::string>& argv, const std::string& input = "",
                      const std::vector<std::string>& env = {})
{
    return Succeeded(argv[0], RunProgram(argv, input, env));
}

// Gives 0 when the file is missing, so a log that slapd has not created yet counts as empty and a
// later read starts from its beginning.
off_t FileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The file's text from `offset` on.
std::string ReadFrom(const std::string& path, off_t offset)
{
    // Opened in binary mode so that the offset counts bytes, exactly as stat's sizes do in
    // FileSize and in the log marks.
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a client has closed a connection to slapd whose end slapd may not
// have logged yet: its side waits for slapd's FIN, or slapd's side has the
// client's and slapd has not closed it.
bool SlapdClosing()
{
    // The kernel's numbers for these TCP states; the state column of /proc/net/tcp holds them in
    // hex, and they are compared after parsing it below.
    enum { kFinWait1 = 4, kFinWait2 = 5, kCloseWait = 8, kClosing = 11 };
    const std::string ldapPort = "0185"; // 389, as the kernel's tables write it
    // IPv4 and IPv6 sockets are both checked, because a client may reach slapd over either family.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // The fields read are the slot, the local address:port, the remote address:port and
            // the state; the rest of the line is ignored.
            fields >> slot >> local >> remote >> state;
            // Gives the hex port, the text after the last colon of an address:port field.
            const auto port = [](const std::string& address) {
                return address.substr(address.rfind(':') + 1);
            };
            const long st = std::strtol(state.c_str(), nullptr, 16);
            // slapd's own socket (local port 389) in CLOSE_WAIT has the client's FIN still
            // unanswered, and a client socket toward 389 in FIN_WAIT1, FIN_WAIT2 or CLOSING has
            // sent its own; either case means slapd may still have to log the end of that
            // connection.
            if ((port(local) == ldapPort && st == kCloseWait) ||
                (port(remote) == ldapPort && (st == kFinWait1 || st == kFinWait2 || st == kClosing)))
                return true;
        }
    }
    // No such socket is found in either table, or neither table could be read.
    return false;
}

// The complete lines of `text`, each with its offset in it.
template <typename Visit>
void ForEachLine(const std::string& text, Visit visit)
{
    // Text after the last newline is never visited, so a line slapd is still writing waits for a
    // later pass; each offset passed to visit is relative to the text given.
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        visit(text.substr(at, end - at), at);
}

// "conn=N" of one of slapd's stats lines, "" for other lines.
std::string ConnectionOf(const std::string& line)
{
    // The leading space keeps a match inside another word out. The result begins after that space,
    // for example "conn=1005" from "... conn=1005 fd=12 ACCEPT ...".
    const size_t conn = line.find(" conn=");
    if (conn == std::string::npos)
        return "";
    // The name runs up to the next space, or to the end of the line when no space follows.
    return line.substr(conn + 1, line.find(' ', conn + 1) - conn - 1);
}

// "conn=N op=M" of the stats line of an operation, "" for other lines (a
// connection's "conn=N fd=F ACCEPT ...", "... closed").
std::string OperationOf(const std::string& line)
{
    const size_t conn = line.find(" conn=");
    // op is the space that follows conn=N; only " op=" found right there marks the line of an
    // operation.
    const size_t op = conn == std::string::npos ? conn : line.find(' ', conn + 1);
    if (op == std::string::npos || line.compare(op, 4, " op=") != 0)
        return "";
    const size_t end = line.find(' ', op + 1);
    // For " conn=7 op=2 SRCH ..." this gives "conn=7 op=2"; when nothing follows op=M, the
    // substring runs to the end of the line.
    return line.substr(conn + 1, end == std::string::npos ? end : end - conn - 1);
}

// kadmin.local reports most failures only on standard error, with exit code
// 0; the one line it writes there on success is the missing-policy notice.
void CheckKadminErrors(const ProgramResult& result)
{
    // Every other nonempty line on standard error counts as an error, even when the exit code is
    // 0.
    std::istringstream lines(result.err);
    std::string line, errors;
    while (std::getline(lines, line))
        if (!line.empty() && line.rfind("No policy specified for ", 0) != 0)
            errors += line + "\n";
    if (result.exitCode != 0 || !errors.empty())
        throw LabError("kadmin.local failed:\n" + errors);
}

std::string Hashed(const std::string& password)
{
    // The crypt_data area is heap-allocated and passed to crypt_r, which keeps its work in that
    // area rather than in shared state.
    auto data = std::make_unique<crypt_data>();
    // The fixed salt has the $6$ prefix, which selects SHA-512 crypt, so a given password always
    // hashes to the same value across builds.
    const char* hash = crypt_r(password.c_str(), "$6$nuvlab$", data.get());
    if (hash == nullptr || hash[0] == '*')
        throw LabError("crypt failed");
    // The {CRYPT} tag tells slapd to check a bind password against this stored hash with crypt.
    return std::string("{CRYPT}") + hash;
}

// Only '/' is percent-encoded so that the socket path fits into the host part of an ldapi URI; for
// example /tmp/lab-x/ldapi becomes %2Ftmp%2Flab-x%2Fldapi.
std::string UrlPath(const std::string& path)
{
    std::string encoded;
    for (char c : path)
        encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return encoded;
}

// Whether something accepts connections there. Non-blocking: a listener
// whose queue is full drops the handshake, and a plain connect would retry
// for minutes.
bool TcpAnswers(const char* address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &peer.sin_addr);
    // A non-blocking connect normally returns EINPROGRESS; an immediate 0 already means the
    // connection was accepted.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd done{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // Waits up to 200 ms for the socket to become writable, then reads SO_ERROR to tell
        // whether the handshake completed or was refused.
        ok = poll(&done, 1, 200) == 1 &&
             getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // The probe connection is closed straight away, whatever the outcome.
    close(fd);
    return ok;
}

// Whether a listener accepts on the Unix socket at path; snprintf truncates a path that does not
// fit in sun_path.
bool UnixAnswers(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    std::snprintf(peer.sun_path, sizeof peer.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    close(fd);
    return ok;
}

// These names serve both for the log file names and for messages, and each one is also the name of
// the daemon's executable.
const char* NameOf(DirectoryLab::Daemon daemon)
{
    switch (daemon) {
    case DirectoryLab::Daemon::Slapd:
        return "slapd";
    case DirectoryLab::Daemon::Kdc:
        return "krb5kdc";
    case DirectoryLab::Daemon::Kadmind:
        return "kadmind";
    }
    // Reached only for a value outside the enum.
    return "?";
}

// Ends the given children: SIGTERM to all, then each is reaped; one that has
// not ended after the grace gets SIGKILL.
void StopChildren(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        kill(pid, SIGTERM);
    // One deadline covers every child, so stopping a group waits at most the scaled grace period
    // in total rather than per child.
    const Clock::time_point deadline = Clock::now() + Scaled(kStopGrace);
    for (pid_t pid : pids) {
        for (;;) {
            const pid_t done = waitpid(pid, nullptr, WNOHANG);
            // The child was reaped, or waitpid failed with something other than an interrupt, such
            // as ECHILD for a pid that was already reaped.
            if (done == pid || (done < 0 && errno != EINTR))
                break;
            if (Clock::now() >= deadline) {
                kill(pid, SIGKILL);
                // After SIGKILL it waits in blocking mode and retries on EINTR, so the child is
                // reaped and leaves no zombie.
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(kPollPause);
        }
    }
}

// Scans backward past lines+1 newlines, because the final line's own newline counts as one;
// Tail("a\nb\nc\n", 2) gives "b\nc\n", and text with fewer lines than that is returned whole.
std::string Tail(const std::string& text, size_t lines)
{
    size_t start = text.size();
    for (size_t seen = 0; start > 0 && seen <= lines;)
        if (text[--start] == '\n')
            ++seen;
    return start == 0 ? text : text.substr(start + 1);
}

// Prints, after a test that failed, the end of what each daemon logged while
// it ran: the lab's directory goes with the program's private /tmp, and a
// failure seen once, in CI, must still show what the servers did.
class FailureLogs : public testing::EmptyTestEventListener {
public:
    // Called by gtest before each test body runs.
    void OnTestStart(const testing::TestInfo&) override
    {
        // A lab that starts during the test is reported from its beginning.
        m_mark = g_lab != nullptr ? g_lab->Mark() : DirectoryLab::LogMark{};
    }
    void OnTestEnd(const testing::TestInfo& test) override
    {
        // Prints nothing for a test that passed or when no lab exists.
        if (g_lab == nullptr || !test.result()->Failed())
            return;
        for (DirectoryLab::Daemon daemon :
             {DirectoryLab::Daemon::Slapd, DirectoryLab::Daemon::Kdc, DirectoryLab::Daemon::Kadmind}) {
            // Only what each daemon logged since the test began is printed, cut to its last
            // kFailureLogLines lines.
            const std::string logged = g_lab->LogSince(daemon, m_mark);
            std::fprintf(stderr, "directory lab: %s logged during %s.%s (its last lines):\n%s",
                         NameOf(daemon), test.test_suite_name(), test.name(),
                         Tail(logged, kFailureLogLines).c_str());
        }
    }

private:
    static constexpr size_t kFailureLogLines = 60;
    // The log sizes taken when the test began; with no lab at that moment the mark is empty, and
    // LogSince then prints each log from its beginning.
    DirectoryLab::LogMark m_mark;
};

} // namespace

// ---------------------------------------------------------------------------
// The lab host

bool EnterLabHost(std::string* why)
{
    // Stores the reason in *why when the caller passed a pointer, and reports failure.
    const auto fail = [why](const std::string& what) {
        if (why)
            *why = what;
        return false;
    };
    if (!InSandbox())
        return fail("the lab host needs the test sandbox");
    // A new network namespace holds only a loopback that is down, and a new UTS namespace lets
    // sethostname rename the host for this process and its children alone.
    if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0)
        return fail(std::string("unshare(CLONE_NEWNET | CLONE_NEWUTS): ") + std::strerror(errno));
    const std::string address = DirectoryLab::kServerAddress;
    const std::string server = DirectoryLab::kServer;
    const std::string link = kInterface;
    try {
        // ip reads commands from standard input: bring up loopback, create a veth pair, put the
        // server address with a /24 prefix on one end, and bring both ends up.
        Checked({"/usr/sbin/ip", "-batch", "-"},
                "link set lo up\n"
                "link add " + link + " type veth peer name " + link + "p\n"
                "addr add " + address + "/24 dev " + link + "\n"
                "link set " + link + " up\n"
                "link set " + link + "p up\n");
        // The server's name must not resolve to loopback: clients and slapd
        // see it as a peer address, as on a real network.
        WriteFile("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n" + address +
                                    "\t" + server + " " + server.substr(0, server.find('.')) +
                                    "\n");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (sethostname(server.data(), server.size()) != 0)
        return fail(std::string("sethostname: ") + std::strerror(errno));
    // Set only after every step has succeeded, so a partial setup never counts as a lab host.
    g_inLabHost = true;
    // gtest takes ownership of the listener and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new FailureLogs);
    return true;
}

// The three steps run in order, and the first one that fails stops the chain and leaves its reason
// in why.
bool EnterBenchLab(int& status)
{
    std::string why;
    // What the benchmark starts ends with it (ProcessTree.h).
    if (EnterPidNamespace(&why) && EnterSandbox(&why) && EnterLabHost(&why))
        return true;
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    // Root should have been able to enter the lab, so a failure as root is an error; any other
    // user is reported as skipped with success.
    status = geteuid() == 0 ? EXIT_FAILURE : EXIT_SUCCESS;
    return false;
}

bool InLabHost() { return g_inLabHost; }

namespace {

// The attributes that the search logged at `at` (its " SRCH base=" line)
// asked for: slapd logs them on a line of the same operation ("conn=N
// op=M SRCH attr=a b"), before its result.
std::vector<std::string> AttrsOfSearch(const std::string& stats, size_t at)
{
    // The start of the SRCH line; rfind gives npos on the text's first line, and adding 1 wraps
    // that to 0.
    const size_t lineStart = stats.rfind('\n', at) + 1;
    const size_t conn = stats.find("conn=", lineStart);
    std::vector<std::string> attrs;
    // No conn= lies between the start of the line and the match, so this is no stats line of an
    // operation.
    if (conn == std::string::npos || conn > at)
        return attrs;
    // The text from conn= up to the match, such as "conn=5 op=3", names the operation whose other
    // lines are then looked for.
    const std::string operation = stats.substr(conn, at - conn);
    const size_t listed = stats.find(operation + " SRCH attr=", at);
    const size_t result = stats.find(operation + " SEARCH RESULT", at);
    // A search that logged no attr= line before its result did not ask for particular attributes.
    if (listed == std::string::npos || listed > result)
        return attrs;
    // 11 is the length of " SRCH attr=", so from points at the first attribute name.
    const size_t from = listed + operation.size() + 11;
    std::istringstream names(stats.substr(from, stats.find('\n', from) - from));
    for (std::string name; names >> name;)
        attrs.push_back(name);
    return attrs;
}

} // namespace

// Each search with exactly this base counts once, unless its filter is exactly the sentinel.
// deepest holds the greatest parenthesis nesting reached by any counted filter.
SlapdSearches SearchesIn(const std::string& stats, const std::string& base,
                         const std::string& sentinel)
{
    SlapdSearches found;
    const std::string search = " SRCH base=\"" + base + "\"";
    for (size_t at = stats.find(search); at != std::string::npos; at = stats.find(search, at + 1)) {
        const std::string line = stats.substr(at, stats.find('\n', at) - at);
        const size_t filter = line.find(" filter=\"");
        // filter + 9 skips ' filter="'. Comparing the sentinel together with the closing quote
        // keeps any filter that merely starts with the sentinel.
        if (filter == std::string::npos ||
            (!sentinel.empty() && line.compare(filter + 9, sentinel.size() + 1,
                                               sentinel + "\"") == 0))
            continue;
        ++found.count;
        // The filter text, up to the last quote on the line.
        found.filters.push_back(line.substr(filter + 9, line.rfind('"') - filter - 9));
        found.attrs.push_back(AttrsOfSearch(stats, at));
        // For "(&(a=1)(|(b=2)(c=3)))" the depth climbs to 3.
        size_t depth = 0;
        for (size_t i = filter; i < line.size(); ++i) {
            if (line[i] == '(')
                found.deepest = std::max(found.deepest, ++depth);
            else if (line[i] == ')' && depth > 0)
                --depth;
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// Start and end

namespace {

// A function-local static that is made on first use, so the lab lives until static destruction at
// exit.
std::unique_ptr<DirectoryLab>& TheLab()
{
    static std::unique_ptr<DirectoryLab> lab;
    return lab;
}

} // namespace

// The first call builds the lab and starts its daemons; later calls return that same lab.
DirectoryLab& DirectoryLab::Get()
{
    std::unique_ptr<DirectoryLab>& lab = TheLab();
    if (!lab)
        lab.reset(new DirectoryLab());
    return *lab;
}

// host.Enter runs only while no lab exists yet, so a process enters its host at most once through
// this path.
DirectoryLab& DirectoryLab::Get(const TestHost& host)
{
    if (!TheLab())
        host.Enter();
    return Get();
}

DirectoryLab::DirectoryLab()
{
    if (!InLabHost())
        throw LabError("only a lab program run as root has it (nuv_add_test(... TIER lab))");
    // gettid equals getpid only on the main thread.
    if (gettid() != getpid())
        throw LabError("start it from the main thread: its daemons end with the thread");
    const Clock::time_point begin = Clock::now();
    // Remembered so that a forked child destroying its copy of the lab leaves the daemons running.
    m_owner = getpid();
    // A fresh directory for each lab, under /tmp, holding the databases, keytabs, logs and ldapi
    // socket.
    char pattern[] = "/tmp/lab-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw LabError(std::string("mkdtemp: ") + std::strerror(errno));
    m_dir = pattern;
    // -1 marks a daemon that is not running; StopAll, Pid and Start all depend on that value.
    for (Daemon daemon : {Daemon::Kdc, Daemon::Kadmind, Daemon::Slapd})
        m_pids[daemon] = -1;
    try {
        Build();
    } catch (...) {
        StopAll();
        throw;
    }
    m_startSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    g_lab = this;
    std::fprintf(stderr, "directory lab: up in %.3f s (%s)\n", m_startSeconds, m_dir.c_str());
}

DirectoryLab::~DirectoryLab()
{
    g_lab = nullptr;
    // Only the process that built the lab stops the daemons.
    if (getpid() == m_owner)
        StopAll();
}

// Rebuilds everything with only the lab realm. The logs survive, so marks taken earlier stay valid
// and Launch appends to them.
void DirectoryLab::Reset()
{
    StopAll();
    m_trustedRealm = false;
    // Everything but the logs: databases, stashes, keytabs, the socket.
    for (const std::string& name : EntryNames(m_dir))
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0)
            RemoveTree(m_dir + "/" + name);
    // Keys are added to a keytab, and the new realm's would follow the old.
    unlink(kDaemonKeytab);
    Build();
}

void DirectoryLab::Build()
{
    CreateRealm();
    CreateDirectory();
    // Started together, they get ready together.
    for (Daemon daemon : {Daemon::Kdc, Daemon::Kadmind, Daemon::Slapd})
        Launch(daemon);
    for (Daemon daemon : {Daemon::Kdc, Daemon::Kadmind, Daemon::Slapd})
        WaitReady(daemon);
}

// Each pid is swapped for -1 before stopping, so a second StopAll has nothing left to stop.
void DirectoryLab::StopAll()
{
    std::vector<pid_t> running;
    for (auto& entry : m_pids)
        if (entry.second > 0)
            running.push_back(std::exchange(entry.second, -1));
    StopChildren(running);
}

// ---------------------------------------------------------------------------
// Realm and directory

void DirectoryLab::WriteKerberosConfig() const
{
    const std::string realm = kRealm;
    const std::string trusted = kTrustedRealm;
    const std::string server = kServer;
    std::string krb5 = "[libdefaults]\n"
                       "    default_realm = " + realm + "\n"
                       "    dns_lookup_kdc = false\n"
                       "    dns_lookup_realm = false\n"
                       "    dns_canonicalize_hostname = false\n"
                       "    rdns = false\n"
                       "[realms]\n"
                       "    " + realm + " = {\n"
                       "        kdc = " + server + "\n"
                       "        admin_server = " + server + "\n"
                       "        kpasswd_server = " + server + "\n"
                       "    }\n";
    // The trusted realm's [realms] entry and the [capaths] section appear only after
    // AddTrustedRealm has set the flag.
    if (m_trustedRealm)
        krb5 += "    " + trusted + " = {\n"
                "        kdc = " + server + "\n"
                "    }\n";
    // Every host under lab.test maps to the lab realm.
    krb5 += "[domain_realm]\n"
            "    .lab.test = " + realm + "\n"
            "    lab.test = " + realm + "\n";
    // Each realm reaches the other directly; "." means no intermediate realm lies between them.
    if (m_trustedRealm)
        krb5 += "[capaths]\n"
                "    " + realm + " = {\n"
                "        " + trusted + " = .\n"
                "    }\n"
                "    " + trusted + " = {\n"
                "        " + realm + " = .\n"
                "    }\n";
    WriteFile("/etc/krb5.conf", krb5);

    // The KDC's configuration: database and stash inside the lab directory, the ACL at its fixed
    // path, and the log files that LogPath names.
    std::string kdc = "[kdcdefaults]\n"
                      "    kdc_listen = 88\n"
                      "    kdc_tcp_listen = 88\n"
                      "[realms]\n"
                      "    " + realm + " = {\n"
                      "        database_name = " + m_dir + "/principal\n"
                      "        key_stash_file = " + m_dir + "/stash\n"
                      "        acl_file = /etc/krb5kdc/kadm5.acl\n"
                      "        kadmind_listen = 749\n"
                      "        kpasswd_listen = 464\n"
                      "    }\n";
    if (m_trustedRealm)
        kdc += "    " + trusted + " = {\n"
               "        database_name = " + m_dir + "/trusted-principal\n"
               "        key_stash_file = " + m_dir + "/trusted-stash\n"
               "    }\n";
    kdc += "[logging]\n"
           "    kdc = FILE:" + LogPath(Daemon::Kdc) + "\n"
           "    admin_server = FILE:" + LogPath(Daemon::Kadmind) + "\n"
           "    default = FILE:" + m_dir + "/krb5-tools.log\n";
    MakeDir("/etc/krb5kdc");
    WriteFile("/etc/krb5kdc/kdc.conf", kdc);
}

void DirectoryLab::CreateRealm() const
{
    const std::string realm = kRealm;
    const std::string server = kServer;
    WriteKerberosConfig();
    // Keytab tests extract keys ("e"), which "*" does not include. The
    // administrator may make the principals "nostr" and (with random keys)
    // "host/nostr.lab.test" but not modify them: creations that fail
    // half-way (the first matching line decides). Daemons may list
    // principals, as a member's daemon does to check a new server, and read
    // them, as the local password query does, but for one.
    const std::string halfWay = std::string(kAdmin) + "@" + realm + " adi";
    // Service principals under nuvd/ in the lab realm, to which the last two ACL lines grant
    // rights.
    const std::string daemons = "nuvd/*@" + realm;
    WriteFile("/etc/krb5kdc/kadm5.acl", halfWay + " nostr@" + realm + "\n" + halfWay +
                                            "c host/nostr.lab.test@" + realm + "\n*/admin@" +
                                            realm + " *e\n" + daemons + " l " + kHiddenPrincipal +
                                            "@" + realm + "\n" + daemons + " li\n");
    const std::string keytab = kDaemonKeytab;
    // Creates the keytab's parent directory before ktadd writes into it.
    MakeDir(keytab.substr(0, keytab.rfind('/')));

    // -s stashes the master key, so the KDC can start without asking for it.
    Checked({"/usr/sbin/kdb5_util", "create", "-s", "-r", realm, "-P", kMasterPassword});
    // One kadmin.local session adds the administrator and the user with passwords, puts slapd's
    // service key into the lab's slapd.keytab, and puts the daemon's service key into its keytab.
    CheckKadminErrors(RunProgram({"/usr/sbin/kadmin.local"},
                                 "addprinc -pw " + std::string(kAdminPassword) + " " + kAdmin +
                                     "\n"
                                     "addprinc -pw " + kUserPassword + " " + kUser + "\n"
                                     "addprinc -randkey ldap/" + server + "\n"
                                     "ktadd -k " + m_dir + "/slapd.keytab ldap/" + server + "\n"
                                     "addprinc -randkey host/" + server + "\n"
                                     "addprinc -randkey " + kDaemonService + "\n"
                                     "ktadd -k " + keytab + " " + kDaemonService + "\n"
                                     "addprinc -randkey " + kReplicationService + "\n"));
}

// Does nothing once the realm exists. Otherwise it stops the KDC, which must restart with both
// realms (Launch then passes -r twice).
void DirectoryLab::AddTrustedRealm()
{
    if (m_trustedRealm)
        return;
    const std::string realm = kRealm;
    const std::string trusted = kTrustedRealm;
    // A password gives both realms' databases the same cross-realm keys:
    // the salt comes from the principal's name, which is the same in both.
    const std::string crossRealmKeys = "addprinc -pw lab-cross-realm-pw krbtgt/" + trusted + "@" +
                                       realm + "\n"
                                       "addprinc -pw lab-cross-realm-pw krbtgt/" + realm + "@" +
                                       trusted + "\n";
    Stop(Daemon::Kdc);
    // Set before WriteKerberosConfig, so the rewritten files already name the trusted realm.
    m_trustedRealm = true;
    try {
        WriteKerberosConfig();
        Checked({"/usr/sbin/kdb5_util", "create", "-s", "-r", trusted, "-P", kMasterPassword});
        CheckKadminErrors(RunProgram({"/usr/sbin/kadmin.local", "-r", trusted},
                                     "addprinc -pw " + std::string(kAdminPassword) + " " +
                                         kAdmin + "\n"
                                         "addprinc -pw " + kUserPassword + " " + kUser + "\n" +
                                         crossRealmKeys));
        // The same cross-realm principals also go into the lab realm's database.
        CheckKadminErrors(RunProgram({"/usr/sbin/kadmin.local", "-r", realm}, crossRealmKeys));
    } catch (...) {
        // The lab goes on with its one realm.
        m_trustedRealm = false;
        WriteKerberosConfig();
        Start(Daemon::Kdc);
        throw;
    }
    // Reached only on success; the failure path restarts the KDC itself after restoring the
    // single-realm files.
    Start(Daemon::Kdc);
}

// Values for the @NAME@ markers of the LDIF templates. Passwords are hashed here with Hashed, and
// DOMAIN drops kDomain's first character.
std::map<std::string, std::string> DirectoryLab::LdifFields() const
{
    return {
        {"DIR", m_dir},
        {"SCHEMA", std::string(kLdifDir) + "/nuv-schema.ldif"},
        {"EXTERNAL", kExternalRootDn},
        {"SERVER", kServer},
        {"REALM", kRealm},
        {"DOMAIN", std::string(kDomain).substr(1)},
        {"BASE", kBaseDn},
        {"DC", "lab"},
        {"ROOT_DN", kRootDn},
        {"ROOT_PW", Hashed(kRootPassword)},
        {"ADMIN", kAdmin},
        {"ADMIN_DN", kAdminDn},
        {"ADMIN_PW", Hashed(kAdminPassword)},
        {"USER", kUser},
        {"USER_DN", kUserDn},
        {"USER_PW", Hashed(kUserPassword)},
    };
}

// Scans for @NAME@ markers whose names consist of upper-case letters and underscores. Any other @
// is copied, and scanning resumes just after it. An unknown upper-case name throws. With DC=lab,
// "x @DC@ y" becomes "x lab y".
std::string DirectoryLab::Fill(const std::string& text,
                               const std::map<std::string, std::string>& fields)
{
    std::string filled;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('@', at);
        const size_t close = open == std::string::npos ? open : text.find('@', open + 1);
        // With no second @ left, the rest of the text is copied unchanged.
        if (close == std::string::npos) {
            filled += text.substr(at);
            break;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const bool isField = !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") ==
                                                  std::string::npos;
        filled += text.substr(at, open - at);
        // In "a@b @DC@" the first @ opens "b ", which is no field, so "a@" is copied and the next
        // search starts at the second @, which then opens DC.
        if (!isField) {
            filled += '@';
            at = open + 1;
            continue;
        }
        const auto value = fields.find(name);
        if (value == fields.end())
            throw LabError("unknown field @" + name + "@ in the lab's LDIF");
        filled += value->second;
        at = close + 1;
    }
    return filled;
}

void DirectoryLab::CreateDirectory() const
{
    MakeDir("/etc/ldap");
    // SASL_NOCANON stops clients from canonicalizing the server's name, in line with the
    // dns_canonicalize_hostname and rdns settings in krb5.conf.
    WriteFile("/etc/ldap/ldap.conf", std::string("BASE ") + kBaseDn + "\nURI ldap://" + kServer +
                                         "\nSASL_NOCANON on\n");
    // The package's own configuration goes: the lab's replaces it whole.
    RemoveTree(kSlapdConfigDir);
    MakeDir(kSlapdConfigDir);
    MakeDir(m_dir + "/db");
    // An empty directory; LdapTool points SASL_PATH at it so that no SASL plug-ins load.
    MakeDir(m_dir + "/no-sasl-plugins");
    const std::map<std::string, std::string> fields = LdifFields();
    for (const char* name : {"config.ldif", "seed.ldif"})
        WriteFile(m_dir + "/" + name, Fill(ReadFile(std::string(kLdifDir) + "/" + name), fields));
    // -n0 loads the configuration database first, because the database under kBaseDn that the seed
    // fills is defined in that configuration.
    Checked({"/usr/sbin/slapadd", "-q", "-n0", "-F", kSlapdConfigDir, "-l", m_dir + "/config.ldif"});
    Checked({"/usr/sbin/slapadd", "-q", "-b", kBaseDn, "-F", kSlapdConfigDir, "-l",
             m_dir + "/seed.ldif"});
}

// ---------------------------------------------------------------------------
// Daemons

std::string DirectoryLab::LdapiUri() const { return "ldapi://" + UrlPath(m_dir + "/ldapi"); }

std::string DirectoryLab::LogPath(Daemon daemon) const
{
    return m_dir + "/" + NameOf(daemon) + ".log";
}

// -1 for a daemon that was never started or has been stopped.
pid_t DirectoryLab::Pid(Daemon daemon) const
{
    const auto found = m_pids.find(daemon);
    return found == m_pids.end() ? -1 : found->second;
}

// Does nothing for a daemon that is already running.
void DirectoryLab::Start(Daemon daemon)
{
    if (Pid(daemon) > 0)
        return;
    Launch(daemon);
    WaitReady(daemon);
}

void DirectoryLab::Launch(Daemon daemon)
{
    if (gettid() != getpid())
        throw LabError("start daemons from the main thread: they end with the thread");
    std::vector<std::string> argv, env;
    switch (daemon) {
    case Daemon::Slapd:
        // -d stats keeps slapd in the foreground and logs its statistics to the log file; it
        // listens on plain LDAP and on the lab's ldapi socket.
        argv = {"/usr/sbin/slapd", "-d", "stats", "-F", kSlapdConfigDir, "-h",
                "ldap:/// " + LdapiUri()};
        // Only slapd takes its keys from here: tests may change the host's
        // "/etc/krb5.keytab".
        env = {"KRB5_KTNAME=FILE:" + m_dir + "/slapd.keytab"};
        // m_slapdEnv lets tests add variables of their own; these come after KRB5_KTNAME.
        env.insert(env.end(), m_slapdEnv.begin(), m_slapdEnv.end());
        break;
    case Daemon::Kdc:
        // -n keeps krb5kdc in the foreground, so its pid stays the one to stop.
        argv = {"/usr/sbin/krb5kdc", "-n"};
        if (m_trustedRealm)
            argv.insert(argv.end(), {"-r", kRealm, "-r", kTrustedRealm});
        break;
    case Daemon::Kadmind:
        argv = {"/usr/sbin/kadmind", "-nofork"};
        break;
    }
    // Opened for append, so the logs of earlier runs, which Reset keeps, stay ahead of the new
    // run's lines.
    const int log = open(LogPath(daemon).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        throw LabError("cannot open " + LogPath(daemon) + ": " + std::strerror(errno));
    if (daemon == Daemon::Slapd) {
        struct stat st;
        // The offset where each slapd run starts in its log. SlapdRunAt maps an offset to a run,
        // because connection numbers start over with each run.
        m_slapdRuns.push_back(fstat(log, &st) == 0 ? st.st_size : 0);
    }
    try {
        // Both output streams go to the log. The descriptor is closed here whether StartProgram
        // succeeds or throws.
        m_pids[daemon] = StartProgram(argv, env, -1, log, log, true);
    } catch (...) {
        close(log);
        throw;
    }
    close(log);
}

void DirectoryLab::Stop(Daemon daemon)
{
    const pid_t pid = Pid(daemon);
    if (pid > 0)
        StopChildren({pid});
    // Marked as stopped even when it was not running.
    m_pids[daemon] = -1;
}

// Polls until the daemon's sockets answer. A daemon that exits first, or does not answer within
// the scaled limit, is reaped or stopped, marked -1, and reported with the last 30 lines of its
// log.
void DirectoryLab::WaitReady(Daemon daemon)
{
    const auto answers = [&] {
        switch (daemon) {
        case Daemon::Slapd:
            // slapd counts as ready only once loopback, the server address and the ldapi socket
            // all accept connections.
            return TcpAnswers("127.0.0.1", 389) && TcpAnswers(kServerAddress, 389) &&
                   UnixAnswers(m_dir + "/ldapi");
        case Daemon::Kdc:
            return TcpAnswers("127.0.0.1", 88);
        case Daemon::Kadmind:
            // kadmind answers on both the admin port and the password-change port.
            return TcpAnswers("127.0.0.1", 749) && TcpAnswers("127.0.0.1", 464);
        }
        return false;
    };
    const pid_t pid = Pid(daemon);
    const Clock::time_point deadline = Clock::now() + Scaled(kStartLimit);
    while (!answers()) {
        int status = 0;
        std::string ended;
        // A daemon that has already ended is reaped here, and its exit status or signal is
        // reported.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                      : "ended by signal " + std::to_string(WTERMSIG(status));
        } else if (Clock::now() >= deadline) {
            StopChildren({pid});
            ended = "did not answer in time";
        }
        if (!ended.empty()) {
            m_pids[daemon] = -1;
            throw LabError(std::string(NameOf(daemon)) + " " + ended + "; the end of its log:\n" +
                           Tail(ReadFile(LogPath(daemon)), 30));
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

// ---------------------------------------------------------------------------
// What tests use

std::string DirectoryLab::Kinit(const std::string& principal, const std::string& password,
                                bool forwardable) const
{
    return Tickets(principal, password, forwardable, "");
}

std::string DirectoryLab::KinitService(const std::string& principal, const std::string& password,
                                       const std::string& service) const
{
    // Tickets for a named service are always forwardable.
    return Tickets(principal, password, true, service);
}

// Gets initial tickets with the password and stores them in a memory cache named after the
// principal and the service; the cache name is returned for use as KRB5CCNAME.
std::string DirectoryLab::Tickets(const std::string& principal, const std::string& password,
                                  bool forwardable, const std::string& service) const
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        throw LabError("krb5_init_context failed");
    const AtScopeExit freeContext([&] { krb5_free_context(context); });
    const auto check = [&](krb5_error_code code, const std::string& step) {
        if (code == 0)
            return;
        const char* text = krb5_get_error_message(context, code);
        const std::string message = step + " of " + principal + ": " + text;
        krb5_free_error_message(context, text);
        throw LabError(message);
    };

    krb5_principal client = nullptr;
    check(krb5_parse_name(context, principal.c_str(), &client), "name");
    const AtScopeExit freeClient([&] { krb5_free_principal(context, client); });
    krb5_get_init_creds_opt* options = nullptr;
    check(krb5_get_init_creds_opt_alloc(context, &options), "options");
    const AtScopeExit freeOptions([&] { krb5_get_init_creds_opt_free(context, options); });
    // Forwarding tests need a forwardable ticket.
    krb5_get_init_creds_opt_set_forwardable(options, forwardable ? 1 : 0);
    krb5_creds creds{};
    // A nonempty service asks for a ticket to that service rather than for the TGT.
    check(krb5_get_init_creds_password(context, &creds, client, password.c_str(), nullptr, nullptr,
                                       0, service.empty() ? nullptr : service.c_str(), options),
          "tickets");
    const AtScopeExit freeCreds([&] { krb5_free_cred_contents(context, &creds); });

    // Non-alphanumeric characters become '_', so "u/x@R" gives "MEMORY:lab-u_x_R", and every call
    // for the same principal and service uses the same cache.
    std::string name = "MEMORY:lab-";
    for (char c : service.empty() ? principal : principal + "-" + service)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    krb5_ccache cache = nullptr;
    check(krb5_cc_resolve(context, name.c_str(), &cache), "cache");
    // Closing keeps a memory cache; only destroying it would drop the tickets.
    const AtScopeExit closeCache([&] { krb5_cc_close(context, cache); });
    // Initializing empties the cache first, so tickets left by an earlier call under the same name
    // are dropped.
    check(krb5_cc_initialize(context, cache, client), "cache");
    check(krb5_cc_store_cred(context, cache, &creds), "cache");
    return name;
}

// Binds over ldapi, as the root DN when asked, runs the request, and unbinds even when it throws.
// It then waits until slapd has logged the end of the connection, so later log marks do not catch
// it.
LdapOutcome DirectoryLab::OverLdapi(bool asRootDn,
                                    const std::function<LdapOutcome(LDAP*)>& request) const
{
    // The log size before the bind; only connections that begin after it are awaited.
    const off_t from = FileSize(LogPath(Daemon::Slapd));
    std::string failure;
    LDAP* ld = LabLdapiLdap(LdapiUri(), asRootDn, &failure);
    if (ld == nullptr)
        throw LabError(std::string("cannot bind to slapd over ldapi") +
                       (asRootDn ? " as the root DN" : "") + ":\n" + failure);
    LdapOutcome outcome;
    try {
        outcome = request(ld);
    } catch (...) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        throw;
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    AwaitLdapiEnds(from, "the lab");
    return outcome;
}

void DirectoryLab::Modify(const std::string& ldif) const
{
    const LdapOutcome outcome =
        OverLdapi(false, [&](LDAP* ld) { return ApplyLdif(ld, ldif, false); });
    if (outcome.code != LDAP_SUCCESS)
        throw LabError("ldapmodify failed (exit " + std::to_string(outcome.code) + "):\n" +
                       outcome.err + outcome.out);
}

void DirectoryLab::ModifyAsRootDn(const std::string& ldif) const
{
    const LdapOutcome outcome =
        OverLdapi(true, [&](LDAP* ld) { return ApplyLdif(ld, ldif, true); });
    if (outcome.code != LDAP_SUCCESS)
        throw LabError("ldapmodify failed (exit " + std::to_string(outcome.code) + "):\n" +
                       outcome.err + outcome.out);
}

// Points KRB5CCNAME at the principal's cache only for the GSSAPI bind, then restores it, or unsets
// it if it was unset. Returns the LDAP result code instead of throwing.
int DirectoryLab::ModifyAs(const std::string& principal, const std::string& password,
                           const std::string& ldif) const
{
    const std::string cache = Kinit(principal, password);
    const char* was = std::getenv("KRB5CCNAME");
    // Copied now, because setenv may invalidate the pointer that getenv returned.
    const std::string before = was != nullptr ? was : "";
    setenv("KRB5CCNAME", cache.c_str(), 1);
    LDAP* ld = LabGssapiLdap();
    if (was != nullptr)
        setenv("KRB5CCNAME", before.c_str(), 1);
    else
        unsetenv("KRB5CCNAME");
    if (ld == nullptr)
        throw LabError("cannot bind to slapd over GSSAPI as " + principal);
    const LdapOutcome outcome = ApplyLdif(ld, ldif, false);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return outcome.code;
}

// Returns the standard error text of the deletions.
std::string DirectoryLab::DeleteEntries(const std::vector<std::string>& dns) const
{
    return OverLdapi(false, [&](LDAP* ld) { return nuvtest::DeleteEntries(ld, dns); }).err;
}

// Adds an olcLimits value for this exact DN to kDatabaseDn and returns a guard that deletes the
// same value; if the deletion fails, it is only reported.
std::unique_ptr<AtScopeExit> DirectoryLab::Limit(const std::string& dn,
                                                const std::string& limits) const
{
    const std::string database =
        std::string("dn: ") + kDatabaseDn + "\nchangetype: modify\n";
    const std::string limit = "olcLimits: dn.exact=\"" + dn + "\" " + limits + "\n";
    Modify(database + "add: olcLimits\n" + limit);
    // The lambda holds its own copies of the strings, so the guard still works after this call has
    // returned.
    return std::make_unique<AtScopeExit>([this, database, limit] {
        try {
            Modify(database + "delete: olcLimits\n" + limit);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lab: limit left in place: %s\n", e.what());
        }
    });
}

ProgramResult DirectoryLab::LdapTool(const std::vector<std::string>& argv,
                                     const std::string& input) const
{
    const std::string log = LogPath(Daemon::Slapd);
    const off_t from = FileSize(log);
    // EXTERNAL and simple binds need none of the SASL plug-ins, which the
    // library otherwise loads whole, each with its own libraries (Kerberos,
    // OpenSSL, Berkeley DB): that loading was most of a tool's time.
    std::vector<std::string> env;
    // Only an argv holding "GSSAPI" as a whole argument keeps the SASL plug-ins.
    if (std::find(argv.begin(), argv.end(), "GSSAPI") == argv.end())
        env.push_back("SASL_PATH=" + m_dir + "/no-sasl-plugins");
    ProgramResult result = RunProgram(argv, input, env);
    // Waits for slapd to log the end of the tool's connection before returning.
    AwaitLdapiEnds(from, argv[0]);
    return result;
}

// Polls slapd's log past from until every connection seen there has its ACCEPT line and each ldapi
// connection has its close line too; at the scaled limit it only warns.
void DirectoryLab::AwaitLdapiEnds(off_t from, const std::string& client) const
{
    const std::string log = LogPath(Daemon::Slapd);
    // slapd logs a connection's ACCEPT from another thread than its
    // operations, so it too may come after the answers. Only the lab's own
    // clients connect over ldapi: such a connection that is new since is
    // the client's.
    const Clock::time_point deadline = Clock::now() + Scaled(kLogLimit);
    for (;;) {
        IndexSlapdLog();
        std::set<std::string> conns, accepted, ldapi, closed;
        ForEachLine(ReadFrom(log, from), [&](const std::string& line, size_t at) {
            const std::string conn = ConnectionOf(line);
            // A connection whose first line comes before from began earlier and is not waited for.
            if (conn.empty() || FirstLine(conn, from + static_cast<off_t>(at)) < from)
                return;
            conns.insert(conn);
            if (line.find(" ACCEPT from ") != std::string::npos) {
                accepted.insert(conn);
                if (line.find(" ACCEPT from PATH=") != std::string::npos)
                    ldapi.insert(conn);
            } else if (OperationOf(line).empty() && line.find(" closed") != std::string::npos) {
                closed.insert(conn);
            }
        });
        const bool settled = std::all_of(conns.begin(), conns.end(), [&](const std::string& conn) {
            return accepted.count(conn) != 0 && (ldapi.count(conn) == 0 || closed.count(conn) != 0);
        });
        if (settled)
            return;
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "directory lab: slapd did not log the end of %s's connection\n",
                         client.c_str());
            return;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

std::string DirectoryLab::Search(const std::string& base, const std::string& filter,
                                 const std::string& scope,
                                 const std::vector<std::string>& attrs) const
{
    const LdapOutcome outcome =
        OverLdapi(false, [&](LDAP* ld) { return SearchLdif(ld, base, scope, filter, attrs); });
    // A missing base gives empty text rather than an error.
    if (outcome.code == LDAP_NO_SUCH_OBJECT)
        return "";
    if (outcome.code != LDAP_SUCCESS)
        throw LabError("ldapsearch failed (exit " + std::to_string(outcome.code) + "):\n" +
                       outcome.err);
    return outcome.out;
}

std::string DirectoryLab::KadminLocal(const std::string& query) const
{
    const ProgramResult result = RunProgram({"/usr/sbin/kadmin.local", "-q", query});
    CheckKadminErrors(result);
    // Without the banner every query prints first.
    const std::string banner = "Authenticating as principal ";
    // The banner line is dropped only when the output starts with it.
    if (result.out.rfind(banner, 0) == 0)
        return result.out.substr(result.out.find('\n') + 1);
    return result.out;
}

void DirectoryLab::KadminLocal(const std::vector<std::string>& queries) const
{
    std::string input;
    for (const std::string& query : queries)
        input += query + "\n";
    CheckKadminErrors(RunProgram({"/usr/sbin/kadmin.local"}, input));
}

// Writes the lab's defaults with the changes applied: a known key is replaced in place and an
// unknown one is appended, in the map's key order.
void DirectoryLab::WriteNuvConf(const std::map<std::string, std::string>& changes) const
{
    std::vector<std::pair<std::string, std::string>> lines = {
        {"VERSION", "1.7"},       {"DOMAIN", kDomain},    {"SERVER", kServer},
        {"CLIENT_ON", "1"},       {"SERVER_ON", "1"},     {"NETWORK_FS_TYPE", "local"},
    };
    for (const auto& change : changes) {
        bool replaced = false;
        for (auto& line : lines)
            if (line.first == change.first) {
                line.second = change.second;
                replaced = true;
            }
        if (!replaced)
            lines.push_back(change);
    }
    std::string text = "# The lab domain's configuration.\n";
    for (const auto& line : lines)
        text += line.first + "=" + line.second + "\n";
    MakeDir("/etc/nuv");
    WriteFile("/etc/nuv/nuv.conf", text);
}

DirectoryLab::LogMark DirectoryLab::Mark() const
{
    // slapd logs the UNBIND and the end of a connection whenever it gets to
    // them, which may be after a client has gone on: those of connections
    // closed before the mark belong before it.
    const Clock::time_point deadline = Clock::now() + Scaled(kLogLimit);
    // Waits, up to the scaled limit, until slapd has closed every connection its clients closed.
    while (SlapdClosing()) {
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "directory lab: slapd has not closed the connections that "
                                 "its clients closed\n");
            break;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    LogMark mark;
    for (Daemon daemon : {Daemon::Slapd, Daemon::Kdc, Daemon::Kadmind}) {
        struct stat st;
        // A missing log marks 0.
        mark.sizes[daemon] = stat(LogPath(daemon).c_str(), &st) == 0 ? st.st_size : 0;
    }
    return mark;
}

std::string DirectoryLab::LogSince(Daemon daemon, const LogMark& mark) const
{
    const std::string text = ReadFile(LogPath(daemon));
    const auto found = mark.sizes.find(daemon);
    // A daemon that has no entry in the mark is read from the start of its log.
    const size_t from = found == mark.sizes.end() ? 0 : static_cast<size_t>(found->second);
    // A mark at or past the end of the log gives empty text.
    return from < text.size() ? text.substr(from) : std::string();
}

// Counts the runs that started at or before offset: with runs at 0 and 5000, offset 4000 gives 1
// and offset 5000 gives 2, so lines of the first run belong to run 1.
size_t DirectoryLab::SlapdRunAt(off_t offset) const
{
    return static_cast<size_t>(std::upper_bound(m_slapdRuns.begin(), m_slapdRuns.end(), offset) -
                               m_slapdRuns.begin());
}

// Reads only the lines past index.indexed and records, for each run, the first offset of every
// connection and every operation; emplace keeps the earliest offset already stored.
void DirectoryLab::IndexSlapdLog() const
{
    SlapdLogIndex& index = m_slapdIndex;
    const std::string text = ReadFrom(LogPath(Daemon::Slapd), index.indexed);
    size_t indexed = 0;
    ForEachLine(text, [&](const std::string& line, size_t at) {
        const off_t offset = index.indexed + static_cast<off_t>(at);
        // Keys carry the run as a prefix, such as "2/conn=5 op=1", because a restarted slapd
        // reuses connection numbers.
        const std::string run = std::to_string(SlapdRunAt(offset)) + "/";
        const std::string conn = ConnectionOf(line);
        if (!conn.empty())
            index.firstLines.emplace(run + conn, offset);
        const std::string operation = OperationOf(line);
        if (!operation.empty())
            index.firstLines.emplace(run + operation, offset);
        // Advances only past complete lines, so a line cut off mid-write is read again on the next
        // pass.
        indexed = at + line.size() + 1;
    });
    index.indexed += static_cast<off_t>(indexed);
}

// A key with no indexed first line counts as starting at offset itself.
off_t DirectoryLab::FirstLine(const std::string& key, off_t offset) const
{
    const auto found = m_slapdIndex.firstLines.find(std::to_string(SlapdRunAt(offset)) + "/" + key);
    return found == m_slapdIndex.firstLines.end() ? offset : found->second;
}

// Collects stats lines after the mark, dropping lines of operations that began before it and
// ACCEPTs of connections that began before it. It repeats until awaited appears or the scaled
// limit passes, then returns what it has.
std::string DirectoryLab::SlapdStatsSince(const LogMark& mark, const std::string& awaited) const
{
    const auto marked = mark.sizes.find(Daemon::Slapd);
    const off_t from = marked == mark.sizes.end() ? 0 : marked->second;
    const Clock::time_point deadline = Clock::now() + Scaled(kLogLimit);
    for (;;) {
        // Every line of the text read next that is not indexed yet came
        // after the mark.
        IndexSlapdLog();
        std::string operations;
        ForEachLine(ReadFrom(LogPath(Daemon::Slapd), from), [&](const std::string& line, size_t at) {
            const off_t offset = from + static_cast<off_t>(at);
            const std::string conn = ConnectionOf(line);
            if (conn.empty())
                return;
            // Lines of an operation, or the ACCEPT of a connection, that
            // began before the mark.
            const std::string operation = OperationOf(line);
            if (!operation.empty() ? FirstLine(operation, offset) < from
                                   : line.find(" ACCEPT from ") != std::string::npos &&
                                         FirstLine(conn, offset) < from)
                return;
            operations += line + "\n";
        });
        // With an empty awaited, the first pass is returned.
        if (awaited.empty() || operations.find(awaited) != std::string::npos ||
            Clock::now() >= deadline)
            return operations;
        std::this_thread::sleep_for(kPollPause);
    }
}

// Waits for the search whose filter is exactly the sentinel and returns the lines before the line
// that holds it; if the sentinel never shows up, it returns everything collected.
std::string DirectoryLab::SlapdStatsBefore(const LogMark& mark, const std::string& sentinel) const
{
    const std::string awaited = "filter=\"" + sentinel + "\"";
    const std::string operations = SlapdStatsSince(mark, awaited);
    const size_t found = operations.find(awaited);
    if (found == std::string::npos)
        return operations;
    // When the sentinel sits on the first line, the result is empty.
    const size_t line = operations.rfind('\n', found);
    return line == std::string::npos ? std::string() : operations.substr(0, line + 1);
}

} // namespace nuvtest

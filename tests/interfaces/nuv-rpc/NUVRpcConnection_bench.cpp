// What the RPC client's calls and set-up cost next to the raw operations
// beneath them, in one lab run against the real daemon (nuvd in the
// foreground with the session's test plug-in):
// - a call on an open, secured session with 1 KiB and 64 KiB under "_"
//   names to a command that does nothing but answer, against its floor,
//   the same work done once, whole: one exchange of the same bodies with a
//   process forked once and kept for the run, as the daemon's session
//   process serves every call of its connection (the client seals the
//   request with krb5_mk_priv and sends it framed, that process opens it
//   with krb5_rd_priv, seals the answer and sends it back, the client
//   opens it), with a session key set up like the session's (an AP-REQ for
//   the daemon's service, full addresses, replay caches), each end holding
//   its own half (goals: at most 1.3x for 1 KiB, 1.2x for 64 KiB);
// - the set-up from TCP connect to the secured session (handshake,
//   "rpc-auth", encrypted handshake), timed on each session itself, for
//   three ways connections come: paced (each once every session process
//   the daemon keeps forked ahead is ready), back to back, and in bursts
//   of 4 at once; each against the raw floor of the same pattern: the
//   same three exchanges, whole, between a raw client here (the daemon's
//   name resolved, the connect, a Kerberos context of its own and an
//   AP-REQ from the caller's cache, the connection's addresses and a
//   replay cache, the sealed handshake) and a raw server in a process of
//   its own that gets the connection handed over, as a session process
//   does (it reads the AP-REQ with the daemon's keytab, takes the
//   connection's addresses and a replay cache, looks a user's local
//   account up, and opens and seals the encrypted handshake): forked ahead,
//   its Kerberos set-up made, for each connection that the daemon served
//   with a process forked ahead, and on the way (the fork and that set-up
//   timed) for each that got a fork of its own; in bursts, servers forked
//   ahead and a fork beside the set-up of each connection that got a fork
//   of its own; each server's hand-over makes a process of the floor's own
//   fork one more, which makes its Kerberos set-up, as the daemon forks one
//   ahead for the next connection (goal: at most 2x paced and back to
//   back; the bursts' ratio is reported);
// - the exact signals beneath the set-up: the share of the connections
//   served by a process forked ahead, paced, back to back and in bursts,
//   and a paced session's page faults from its hand-over to the secured
//   session, read from /proc (goals: all paced, at least 85% back to back,
//   half in bursts; at most 135 faults);
//   "rpc-creds" is timed apart on the paced sessions.
// Each path and its floor run in short alternating blocks, so that a change
// of load on the machine reaches both alike; the figures are the medians of
// the blocks, the ratios the medians of the blocks' ratios.
// Both ends run under the heap setting of the programs that make such
// calls (KeepFreedHeap), the raw floor too; the 64 KiB call is also timed
// in each block with this client's heap at glibc's default values (the
// daemon keeps its own setting), to show what the client's setting saves.
// The calls' time is split, measured in the same loop: the client's CPU,
// the daemon's session process's CPU and the rest (the wire and waiting for
// a CPU), beside the floor's seals and opens on each side.
// Prints the figures and the ratios (a floor that costs more than its
// figure says so); fails only when it cannot measure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <krb5.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "DirectoryLab.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NUVKrb5Client.h"
#include "NUVRpcConnection.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVRpcUtils.h"
#include "Sandbox.h"
#include "TestDaemonHost.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;

namespace {

namespace fs = std::filesystem;

// Calls of each kind per block, and blocks: a short call takes a tenth of
// a millisecond, so it runs in blocks as many times larger as the blocks
// of a long one, for a median that holds from run to run.
const int kCallBlocks = 10;
int CallsPerBlock(size_t size) { return size <= 4096 ? 200 : 20; }
// Enough blocks that the median of the set-up's ratios holds from run to
// run: a set-up forks, and a fork's cost swings with the machine's load.
// The sanitizer build only shows that the figures still measure, within
// its time.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
const int kSetups = 40;
#else
const int kSetups = 200;
#endif
const int kSetupBlock = 5;
const std::string kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";

std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

sockaddr_in Address(const char* ip, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

int ConnectTo(const sockaddr_in& address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A frame's header and body as one message, as the client and the
// daemon send theirs.
bool Send(int fd, uint16_t type, const char* body, size_t size)
{
    nuv_rpc_header header = nuv_rpc_header::make(type, size);
    iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(body), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header + size);
}

// A frame's body into `body` (its header into `*header`): what has
// come is taken at once, as the client reads an answer, and the rest
// of the body read into its place.
bool Receive(int fd, std::string& body, nuv_rpc_header* header = nullptr)
{
    char first[8192];
    size_t have = 0;
    nuv_rpc_header head{};
    while (have < sizeof head) {
        const ssize_t got = recv(fd, first + have, sizeof first - have, 0);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    std::memcpy(&head, first, sizeof head);
    if (!head.isValid() || head.length > NUV_RPC_BODY_LIMIT)
        return false;
    body.resize(head.length);
    const size_t came = std::min(have - sizeof head, body.size());
    std::memcpy(&body[0], first + sizeof head, came);
    for (have = came; have < body.size();) {
        const ssize_t got = recv(fd, &body[have], body.size() - have, 0);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    if (header != nullptr)
        *header = head;
    return true;
}

// The floor of a call: one whole sealed exchange with a process kept for
// the run, as the daemon's session process serves every call of its
// connection. The client's end seals a request body (krb5_mk_priv) and
// sends it framed as a call's request; the echo, forked once, opens it
// (krb5_rd_priv), seals the answer body kept for requests of its size and
// sends it framed back; the client's end opens that. Each end holds its
// half of one session key set up as the session's: an AP-REQ for the
// daemon's service from the caller's cache, read with the daemon's keytab,
// the full addresses of the connection between the two ends, replay
// caches, the library's default flags.
class SealedEcho {
public:
    // `answers`: the answer body for requests whose body has the size of
    // the key.
    explicit SealedEcho(const std::map<size_t, std::string>& answers)
    {
        if (krb5_init_context(&m_context) != 0)
            throw std::runtime_error("no krb5 context");
        int server = -1;
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Address(DirectoryLab::kServerAddress, 0);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_client = ConnectTo(address);
            server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        close(listener);
        krb5_auth_context opener = nullptr;
        const bool ok = server >= 0 && m_client >= 0 && MakeKeys(server, opener);
        if (ok)
            m_pid = fork();
        if (m_pid == 0) {
            close(m_client);
            Serve(server, opener, answers);
            _exit(0);
        }
        if (opener != nullptr)
            krb5_auth_con_free(m_context, opener);
        if (server >= 0)
            close(server);
        if (!ok || m_pid < 0) {
            Release();
            throw std::runtime_error(ok ? "the echo cannot fork"
                                        : "the floor's session key cannot be set up");
        }
    }
    // The echo ends once its connection is closed.
    ~SealedEcho() { Release(); }
    SealedEcho(const SealedEcho&) = delete;
    SealedEcho& operator=(const SealedEcho&) = delete;

    pid_t pid() const { return m_pid; }

    // One exchange of `body`, whose answer has `answerSize` bytes once
    // opened; adds the time of the client's seal and open.
    bool Exchange(const std::string& body, size_t answerSize, double& seal, double& open)
    {
        krb5_data sealed{};
        bool ok = false;
        seal += Seconds([&] { ok = Seal(m_sealer, body.data(), body.size(), sealed); });
        ok = ok && Send(m_client, rmSecRequest, sealed.data, sealed.length);
        krb5_free_data_contents(m_context, &sealed);
        ok = ok && Receive(m_client, m_frame);
        krb5_data opened{};
        open += Seconds([&] {
            ok = ok && Open(m_sealer, m_frame, opened) && opened.length == answerSize;
        });
        krb5_free_data_contents(m_context, &opened);
        return ok;
    }

    // The time the echo took to open requests of `size` bytes and to seal
    // their answers since it was last asked; false when it does not tell.
    bool EchoSteps(size_t size, double& open, double& seal)
    {
        double steps[2] = {0, 0};
        if (!Send(m_client, rmError, reinterpret_cast<const char*>(&size), sizeof size) ||
            !Receive(m_client, m_frame) || m_frame.size() != sizeof steps)
            return false;
        std::memcpy(steps, m_frame.data(), sizeof steps);
        open = steps[0];
        seal = steps[1];
        return true;
    }

private:
    // The two halves of the key: the client's in this object, the echo's
    // in `opener`.
    bool MakeKeys(int server, krb5_auth_context& opener)
    {
        krb5_ccache cache = nullptr;
        krb5_keytab keytab = nullptr;
        krb5_principal service = nullptr;
        krb5_data request{};
        krb5_ticket* ticket = nullptr;
        krb5_rcache rcache = nullptr;
        krb5_data piece{};
        const bool ok =
            krb5_cc_default(m_context, &cache) == 0 && krb5_kt_default(m_context, &keytab) == 0 &&
            krb5_sname_to_principal(m_context, DirectoryLab::kServer, "nuvd", KRB5_NT_SRV_HST,
                                    &service) == 0 &&
            krb5_mk_req(m_context, &m_sealer, AP_OPTS_USE_SESSION_KEY, "nuvd",
                        DirectoryLab::kServer, nullptr, cache, &request) == 0 &&
            krb5_rd_req(m_context, &opener, &request, service, keytab, nullptr, &ticket) == 0 &&
            Addresses(m_sealer, m_client) && Addresses(opener, server) &&
            (piece = *krb5_princ_component(m_context, service, 0), true) &&
            krb5_get_server_rcache(m_context, &piece, &rcache) == 0 &&
            krb5_auth_con_setrcache(m_context, m_sealer, rcache) == 0;
        krb5_free_ticket(m_context, ticket);
        krb5_free_data_contents(m_context, &request);
        krb5_free_principal(m_context, service);
        if (keytab != nullptr)
            krb5_kt_close(m_context, keytab);
        if (cache != nullptr)
            krb5_cc_close(m_context, cache);
        return ok;
    }

    bool Addresses(krb5_auth_context auth, int fd)
    {
        return krb5_auth_con_genaddrs(m_context, auth, fd,
                                      KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                          KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR) == 0;
    }

    // The echo's loop, until the connection is closed. A frame of type
    // rmError asks for the time of its steps on requests of the size it
    // carries.
    [[noreturn]] void Serve(int fd, krb5_auth_context opener,
                            const std::map<size_t, std::string>& answers)
    {
        std::map<size_t, std::pair<double, double>> steps;
        std::string frame;
        nuv_rpc_header header{};
        while (Receive(fd, frame, &header)) {
            if (header.type == rmError) {
                size_t size = 0;
                std::memcpy(&size, frame.data(), std::min(frame.size(), sizeof size));
                const double took[2] = {steps[size].first, steps[size].second};
                steps[size] = {0, 0};
                if (!Send(fd, rmError, reinterpret_cast<const char*>(took), sizeof took))
                    break;
                continue;
            }
            krb5_data opened{};
            bool ok = false;
            const double open = Seconds([&] { ok = Open(opener, frame, opened); });
            const auto answer = answers.find(opened.length);
            krb5_free_data_contents(m_context, &opened);
            if (!ok || answer == answers.end())
                break;
            krb5_data sealed{};
            const double seal = Seconds(
                [&] { ok = Seal(opener, answer->second.data(), answer->second.size(), sealed); });
            steps[answer->first].first += open;
            steps[answer->first].second += seal;
            ok = ok && Send(fd, rmSecResponse, sealed.data, sealed.length);
            krb5_free_data_contents(m_context, &sealed);
            if (!ok)
                break;
        }
        _exit(0);
    }

    bool Seal(krb5_auth_context auth, const char* bytes, size_t size, krb5_data& sealed)
    {
        krb5_data in{};
        in.data = const_cast<char*>(bytes);
        in.length = static_cast<unsigned int>(size);
        return krb5_mk_priv(m_context, auth, &in, &sealed, nullptr) == 0;
    }

    bool Open(krb5_auth_context auth, std::string& message, krb5_data& opened)
    {
        krb5_data in{};
        in.data = &message[0];
        in.length = static_cast<unsigned int>(message.size());
        return krb5_rd_priv(m_context, auth, &in, &opened, nullptr) == 0;
    }

    void Release()
    {
        if (m_client >= 0)
            close(m_client);
        m_client = -1;
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        if (m_sealer != nullptr)
            krb5_auth_con_free(m_context, m_sealer);
        m_sealer = nullptr;
        if (m_context != nullptr)
            krb5_free_context(m_context);
        m_context = nullptr;
    }

    krb5_context m_context = nullptr;
    krb5_auth_context m_sealer = nullptr;
    int m_client = -1;
    pid_t m_pid = -1;
    std::string m_frame;
};

// The CPU time the thread has used, in seconds.
double ThreadCpu()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU time the process `pid` has used, in seconds; -1 when unknown.
double ProcessCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = -1;
    if (!(in >> nanoseconds))
        return -1;
    return nanoseconds * 1e-9;
}

// The daemon's session process of the one established connection to its
// RPC port: the process that holds the daemon's end of it. -1 when there
// is none, or more than one such connection.
pid_t SessionProcess()
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    std::string inode;
    int found = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> node;
        // The daemon's end: its local port is the RPC port (0x4396).
        if (state == "01" && local.size() > 5 && local.substr(local.size() - 4) == "4396") {
            inode = node;
            ++found;
        }
    }
    if (found != 1)
        return -1;
    const std::string target = "socket:[" + inode + "]";
    pid_t owner = -1;
    for (const auto& process : fs::directory_iterator("/proc")) {
        const std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
            std::error_code unreadable;
            if (fs::read_symlink(fd.path(), unreadable).string() == target)
                owner = static_cast<pid_t>(std::stol(name));
        }
    }
    return owner;
}

// `count` calls of the request, with the client's and the session
// process's CPU time over them.
struct CallTimes {
    double wall = 0;
    double client = 0;
    double daemon = -1;
};
CallTimes TimeCalls(INUVRpcConnection& connection, nuv_rpc_request& request, int count)
{
    const pid_t session = SessionProcess();
    CallTimes times;
    const double daemonBefore = session > 0 ? ProcessCpu(session) : -1;
    const double clientBefore = ThreadCpu();
    times.wall = Seconds([&] {
        for (int i = 0; i < count; ++i) {
            request.results.clear();
            connection.Call(request);
        }
    });
    times.client = ThreadCpu() - clientBefore;
    const double daemonAfter = session > 0 ? ProcessCpu(session) : -1;
    if (daemonBefore >= 0 && daemonAfter >= 0)
        times.daemon = daemonAfter - daemonBefore;
    return times;
}

// The probe asked to do nothing but answer ("bare"): the call's time is
// the call's own.
nuv_rpc_request ProbeOf(size_t size)
{
    nuv_rpc_request request;
    request.name = "probe-0";
    request.addArg("bare", "1");
    request.addArg("_", std::string(size, 'v'));
    return request;
}

// This client's heap at glibc's default thresholds (128 KiB each), which
// glibc no longer raises by itself once they are set.
void DefaultHeap()
{
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// A call of `size` bytes under "_" on the open session, against its floor,
// one whole sealed exchange of the same bodies with `echo`, in alternating
// blocks; with `defaultHeap`, a block of the same calls with this client's
// heap at the default setting joins each.
void CompareCalls(INUVRpcConnection& connection, SealedEcho& echo, size_t size, double goal,
                  bool& ok, bool defaultHeap = false)
{
    nuv_rpc_request request = ProbeOf(size);
    connection.Call(request);
    const std::string requestBody = EncodeRpcBody(request.name, request.args);
    const size_t answerSize = EncodeRpcBody(request.name, request.results).size();
    // Per block: the seconds per call of each kind.
    std::vector<double> ours, floors, ratios, plain, plainRatios;
    CallTimes times;
    times.daemon = 0;
    double sealRequest = 0, openRequest = 0, sealAnswer = 0, openAnswer = 0;
    bool daemonKnown = true;
    bool echoKnown = true;
    double floorClient = 0, floorEcho = 0; // the floor's CPU on each side
    const int perBlock = CallsPerBlock(size);
    const int calls = kCallBlocks * perBlock;
    for (int block = 0; block < kCallBlocks; ++block) {
        const CallTimes blockTimes = TimeCalls(connection, request, perBlock);
        times.wall += blockTimes.wall;
        times.client += blockTimes.client;
        daemonKnown &= blockTimes.daemon >= 0;
        times.daemon += blockTimes.daemon;
        const double echoBefore = ProcessCpu(echo.pid());
        const double clientBefore = ThreadCpu();
        const double floorBlock = Seconds([&] {
            for (int i = 0; i < perBlock; ++i)
                ok &= echo.Exchange(requestBody, answerSize, sealRequest, openAnswer);
        });
        floorClient += ThreadCpu() - clientBefore;
        const double echoAfter = ProcessCpu(echo.pid());
        echoKnown &= echoBefore >= 0 && echoAfter >= 0;
        floorEcho += echoAfter - echoBefore;
        double opens = 0, seals = 0;
        echoKnown &= echo.EchoSteps(requestBody.size(), opens, seals);
        openRequest += opens;
        sealAnswer += seals;
        ours.push_back(blockTimes.wall / perBlock);
        floors.push_back(floorBlock / perBlock);
        ratios.push_back(blockTimes.wall / floorBlock);
        if (defaultHeap) {
            // One call untimed after each switch: the heap settles first.
            DefaultHeap();
            connection.Call(request);
            plain.push_back(TimeCalls(connection, request, perBlock).wall / perBlock);
            plainRatios.push_back(plain.back() / ours.back());
            KeepFreedHeap();
            connection.Call(request);
        }
    }
    const double us = 1e6;
    const double ratio = Median(ratios);
    std::printf("Call with %zu bytes under \"_\": %.1f us; its floor, one whole exchange of the "
                "same bodies with a process kept for the run (sealed, sent, opened there, the "
                "answer sealed, sent back and opened): %.1f us; ratio (goal: at most %.1f): "
                "%.2f%s\n",
                size, Median(ours) * us, Median(floors) * us, goal, ratio,
                OverFloor(ratio, goal).c_str());
    if (defaultHeap)
        std::printf("  the same call with this client's heap at glibc's default setting (the "
                    "daemon keeps its own): %.1f us; ratio to the call above: %.2f\n",
                    Median(plain) * us, Median(plainRatios));
    // The rest of each side is its own work per call: framing, the
    // daemon's log line and counters, the dispatch, system calls. Means over
    // all blocks; the seals and opens are the floor's, timed in its
    // exchanges.
    const double per = us / calls;
    const std::string daemon =
        daemonKnown && echoKnown
            ? Format("%.1f us (the floor's request open %.1f + answer seal %.1f, the rest %.1f)",
                     times.daemon * per, openRequest * per, sealAnswer * per,
                     (times.daemon - openRequest - sealAnswer) * per)
            : std::string("unknown");
    const std::string neither =
        daemonKnown ? Format("%.1f us", (times.wall - times.client - times.daemon) * per)
                    : std::string("unknown");
    std::printf("  where it goes (means): client CPU %.1f us (the floor's request seal %.1f + "
                "answer open %.1f, the rest %.1f), daemon session CPU %s, neither (wire, waiting "
                "for a CPU) %s; the floor's CPU: client %.1f us, echo %s\n",
                times.client * per, sealRequest * per, openAnswer * per,
                (times.client - sealRequest - openAnswer) * per, daemon.c_str(), neither.c_str(),
                floorClient * per,
                echoKnown ? Format("%.1f us", floorEcho * per).c_str() : "unknown");
}

// How connections come to the daemon, for the set-up figures.
enum class Arrival {
    Paced,      // each once the daemon is at rest (its processes forked ahead ready)
    BackToBack, // each right after the one before is secured
    Burst,      // kBurst at once
};
const int kBurst = 4;

// The page faults the process `pid` has taken (minor and major); -1 when
// it cannot be read.
long Faults(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return -1;
    // The fields after the name start with the third; minflt is the 10th,
    // majflt the 12th.
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    long minor = -1;
    long major = -1;
    for (int i = 3; i <= 12 && fields >> field; ++i) {
        if (i == 10)
            minor = std::stol(field);
        else if (i == 12)
            major = std::stol(field);
    }
    return minor < 0 || major < 0 ? -1 : minor + major;
}

// The daemon's session processes as they look from outside: the children
// of its session starter, their titles, and which of them serves a
// connection.
class Sessions {
public:
    // The starter is the one child of the daemon in the foreground; it may
    // be forked a moment after the daemon listens.
    explicit Sessions(pid_t daemon)
    {
        std::vector<pid_t> children;
        if (!WaitUntil([&] { return (children = ChildrenOf(daemon)).size() == 1; },
                       kBusyMachineSeconds))
            throw std::runtime_error("the daemon has no session starter");
        m_starter = children.front();
    }

    std::vector<pid_t> Children() const { return ChildrenOf(m_starter); }

    // At rest: the starter waits for work, and each of its children is a
    // process forked ahead that is ready: it sits in recvmsg, waiting for
    // its connection. No session of an earlier connection still runs, and
    // none forked ahead is still making its set-up, however many the daemon
    // keeps.
    bool AtRest() const
    {
        if (!InSystemCall(m_starter, SYS_poll) && !InSystemCall(m_starter, SYS_ppoll))
            return false;
        const std::vector<pid_t> children = Children();
        for (const pid_t child : children)
            if (TitleOf(child).rfind(kWaitingTitle, 0) != 0 || !InSystemCall(child, SYS_recvmsg))
                return false;
        return !children.empty();
    }

    void WaitForRest() const
    {
        if (!WaitUntil([this] { return AtRest(); }, kBusyMachineSeconds))
            throw std::runtime_error("the daemon's session processes forked ahead do not get ready");
    }

    // The session process of the connection secured last, among the
    // starter's children now: the one with a session's title that served
    // no earlier connection. `ahead`: it was among `before`, the children
    // read before the connection was made, so it was forked ahead of it.
    // It lives as long as its connection, which is open here, whatever
    // else of the starter's ends meanwhile: a look that misses it looks
    // again.
    pid_t Serving(const std::vector<pid_t>& before, bool& ahead)
    {
        pid_t serving = -1;
        const auto look = [&] {
            for (const pid_t child : Children()) {
                const std::string title = TitleOf(child);
                if (m_served.count(child) == 0 && title.rfind("RPC ", 0) == 0 &&
                    title.rfind(kWaitingTitle, 0) != 0) {
                    serving = child;
                    return true;
                }
            }
            return false;
        };
        if (!look() && !WaitUntil(look, kBusyMachineSeconds))
            throw std::runtime_error("no session process serves the connection");
        m_served.insert(serving);
        ahead = std::find(before.begin(), before.end(), serving) != before.end();
        return serving;
    }

private:
    pid_t m_starter = -1;
    std::set<pid_t> m_served;
};

// The Kerberos set-up of a process that serves the daemon's service: a
// context, the daemon's keytab and service principal, the key's entry
// looked up; false when a step failed.
bool ServiceSetUp(krb5_context& context, krb5_keytab& keytab, krb5_principal& service)
{
    krb5_keytab_entry entry{};
    const bool ok = krb5_init_context(&context) == 0 && krb5_kt_default(context, &keytab) == 0 &&
                    krb5_sname_to_principal(context, DirectoryLab::kServer, "nuvd",
                                            KRB5_NT_SRV_HST, &service) == 0 &&
                    krb5_kt_get_entry(context, keytab, service, 0, 0, &entry) == 0;
    if (ok)
        krb5_free_keytab_entry_contents(context, &entry);
    return ok;
}

// A listener of the raw floor's own beside the daemon's address, which
// hands each connection it takes to the raw server process waiting for it
// (over a unix socket, as the daemon hands a connection to a session
// process), in the order they were announced. As the daemon's starter
// forks a session process ahead for the next connection when it hands one
// over, a process of its own (forked before any thread of this one, as the
// starter is) then forks one that makes its Kerberos set-up and ends.
class HandOver {
public:
    HandOver()
    {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("no socket pair for the raw floor's forks");
        m_forker = fork();
        if (m_forker == 0) {
            close(ends[0]);
            char byte = 0;
            while (read(ends[1], &byte, 1) == 1) {
                const pid_t next = fork();
                if (next == 0) {
                    krb5_context context = nullptr;
                    krb5_keytab keytab = nullptr;
                    krb5_principal service = nullptr;
                    _exit(ServiceSetUp(context, keytab, service) ? 0 : 1);
                }
                if (next > 0)
                    waitpid(next, nullptr, 0);
                const char done = 'd';
                if (write(ends[1], &done, 1) != 1)
                    break;
            }
            _exit(0);
        }
        close(ends[1]);
        m_forks = ends[0];
        if (m_forker < 0)
            throw std::runtime_error("the raw floor's forker cannot fork");
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Address(DirectoryLab::kServerAddress, 0);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener for the raw floor");
        m_port = std::to_string(ntohs(address.sin_port));
        m_thread = std::thread([this] {
            for (int fd; (fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                int channel = -1;
                {
                    const std::lock_guard<std::mutex> lock(m_lock);
                    if (!m_waiting.empty()) {
                        channel = m_waiting.front();
                        m_waiting.erase(m_waiting.begin());
                    }
                }
                // Counted before the hand-over: a set-up that ends finds
                // the fork it caused counted.
                ++m_forking;
                if (channel >= 0)
                    SendDescriptor(channel, fd);
                close(fd);
                const char next = 'n';
                if (write(m_forks, &next, 1) != 1)
                    break;
            }
        });
    }
    ~HandOver()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
        close(m_forks);
        waitpid(m_forker, nullptr, 0);
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    const std::string& port() const { return m_port; }
    // At rest: every process forked ahead for a connection handed over has
    // made its set-up, as the daemon is at rest once its processes forked
    // ahead are ready.
    void WaitForRest()
    {
        char done = 0;
        while (m_forking.load() > 0 && read(m_forks, &done, 1) == 1)
            --m_forking;
    }
    // The next connection goes to the server process at the other end of
    // `channel`.
    void Expect(int channel)
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_waiting.push_back(channel);
    }

    static void SendDescriptor(int channel, int fd)
    {
        char byte = 'c';
        iovec part{&byte, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof fd)] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
        sendmsg(channel, &message, MSG_NOSIGNAL);
    }

    // The descriptor that came over `channel`; -1 when none came.
    static int ReceiveDescriptor(int channel)
    {
        char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) <= 0)
            return -1;
        const cmsghdr* rights = CMSG_FIRSTHDR(&message);
        int fd = -1;
        if (rights != nullptr && rights->cmsg_level == SOL_SOCKET &&
            rights->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
        return fd;
    }

private:
    int m_listener = -1;
    pid_t m_forker = -1;
    int m_forks = -1;
    std::atomic<int> m_forking{0};
    std::string m_port;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<int> m_waiting;
};

// How the raw floor's server process comes to its connection, as a
// session's does in the daemon.
enum class RawFork {
    Ahead,    // forked, with its Kerberos set-up made, before the clock starts
    OnTheWay, // forked when the connection comes, the fork and its set-up timed
};

// The raw server's half of a set-up, in a process of its own: the
// Kerberos set-up a session process makes (ServiceSetUp), then, on the
// connection handed over to it, the peer's name looked up, the session's
// log named after it opened, and the session's three answers, each with
// the line the session logs of it: the plain
// "rpc-handshake"; "rpc-auth", whose AP-REQ it reads with the keytab (the
// client's name taken, the full addresses of the connection, a replay
// cache, the local account of the name looked up); and the encrypted
// "rpc-handshake", opened and answered sealed. It reports the page faults
// it took from the hand-over to its last answer, then waits for the
// connection's end.
class RawServer {
public:
    RawServer(HandOver& handOver, RawFork fork)
    {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("no socket pair for the raw server");
        m_pid = ::fork();
        if (m_pid == 0) {
            close(ends[0]);
            _exit(Serve(ends[1]) ? 0 : 1);
        }
        close(ends[1]);
        m_channel = ends[0];
        char ready = 0;
        if (m_pid < 0 || (fork == RawFork::Ahead && read(m_channel, &ready, 1) != 1)) {
            End();
            throw std::runtime_error("the raw server does not get ready");
        }
        m_readySeen = fork == RawFork::Ahead;
        handOver.Expect(m_channel);
    }
    ~RawServer() { End(); }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // Once the client has closed its end: whether the server served the
    // set-up, with the page faults it took (-1 when it did not).
    long Faults()
    {
        long faults = -1;
        char ready = 0;
        // A server forked on the way tells its readiness first.
        if (!m_readySeen && read(m_channel, &ready, 1) != 1)
            return -1;
        m_readySeen = true;
        if (read(m_channel, &faults, sizeof faults) != sizeof faults)
            faults = -1;
        int status = 0;
        const bool served = waitpid(m_pid, &status, 0) == m_pid && WIFEXITED(status) &&
                            WEXITSTATUS(status) == 0;
        m_pid = -1;
        return served ? faults : -1;
    }

private:
    static long OwnFaults()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    }

    // The process's whole life.
    static bool Serve(int channel)
    {
        krb5_context context = nullptr;
        krb5_keytab keytab = nullptr;
        krb5_principal service = nullptr;
        bool ok = ServiceSetUp(context, keytab, service);
        char ready = 'r';
        ok = ok && write(channel, &ready, 1) == 1;
        const long before = OwnFaults();
        const int fd = ok ? HandOver::ReceiveDescriptor(channel) : -1;
        krb5_auth_context auth = nullptr;
        // The peer's name, which names the session's log, and that log.
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const hostent* named =
            fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0
                ? gethostbyaddr(&peer.sin_addr, sizeof peer.sin_addr, AF_INET)
                : nullptr;
        const std::string peerName = named != nullptr ? named->h_name : "unknown";
        const int log = open(("/var/log/nuv/raw-" + peerName + ".log").c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ok = fd >= 0 && log >= 0 && Answer(fd, context, keytab, service, auth, log, peerName);
        if (log >= 0)
            close(log);
        long faults = ok ? OwnFaults() - before : -1;
        ok = write(channel, &faults, sizeof faults) == sizeof faults && ok;
        // Until the client closes the connection; a failed step closes it
        // here, so that the client does not wait for its answer.
        std::string rest;
        while (ok && Receive(fd, rest)) {
        }

        if (fd >= 0)
            close(fd);
        return ok;
    }

    // One line in the session's log, as the log provider writes it.
    static bool LogLine(int log, const std::string& text)
    {
        const time_t now = time(nullptr);
        tm local{};
        char stamp[32] = "";
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &local);
        const std::string line = std::string(stamp) + " nuvd[" + std::to_string(getpid()) +
                                 "] <n> " + text + "\n";
        return write(log, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // The three answers, with the lines the session logs of them: its
    // start, each request processed, the authentication.
    static bool Answer(int fd, krb5_context context, krb5_keytab keytab, krb5_principal service,
                       krb5_auth_context& auth, int log, const std::string& peer)
    {
        if (!LogLine(log, "RPC session started for " + peer))
            return false;
        std::string body;
        nuv_rpc_header header{};
        std::string name;
        nuv_rpc_request::values args;
        if (!Receive(fd, body, &header) || header.type != rmRequest)
            return false;
        DecodeRpcBody(body, name, args);
        std::string answer = EncodeRpcBody(name, {});
        if (!Send(fd, rmResponse, answer.data(), answer.size()) ||
            !LogLine(log, "Processed " + name + ": OK") || !Receive(fd, body, &header) ||
            header.type != rmRequest)
            return false;
        DecodeRpcBody(body, name, args);
        const auto apReq = args.find("AP-REQ");
        if (apReq == args.end())
            return false;
        std::string request = apReq->second;
        krb5_data data{};
        data.data = &request[0];
        data.length = static_cast<unsigned int>(request.size());
        krb5_ticket* ticket = nullptr;
        char* client = nullptr;
        krb5_principal copy = nullptr;
        krb5_rcache rcache = nullptr;
        krb5_data piece{};
        bool ok = krb5_rd_req(context, &auth, &data, service, keytab, nullptr, &ticket) == 0 &&
                  krb5_unparse_name_flags(context, ticket->enc_part2->client,
                                          KRB5_PRINCIPAL_UNPARSE_NO_REALM, &client) == 0 &&
                  krb5_copy_principal(context, ticket->enc_part2->client, &copy) == 0 &&
                  krb5_auth_con_genaddrs(context, auth, fd,
                                         KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                             KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR) == 0 &&
                  (piece = *krb5_princ_component(context, service, 0), true) &&
                  krb5_get_server_rcache(context, &piece, &rcache) == 0 &&
                  krb5_auth_con_setrcache(context, auth, rcache) == 0;
        // A user's local account, as the session looks it up; a service's
        // name (one with a host part) has none.
        ok = ok && (std::strchr(client, '/') != nullptr || getpwnam(client) != nullptr);
        ok = ok && LogLine(log, std::string("Authentication completed for '") + client + "'.");
        krb5_free_unparsed_name(context, client);
        krb5_free_principal(context, copy);
        krb5_free_ticket(context, ticket);
        answer = EncodeRpcBody(name, {});
        if (!ok || !Send(fd, rmResponse, answer.data(), answer.size()) ||
            !LogLine(log, "Processed " + name + ": OK") || !Receive(fd, body, &header) ||
            header.type != rmSecRequest)
            return false;
        krb5_data in{};
        in.data = &body[0];
        in.length = static_cast<unsigned int>(body.size());
        krb5_data opened{};
        krb5_data sealed{};
        ok = krb5_rd_priv(context, auth, &in, &opened, nullptr) == 0;
        if (ok) {
            DecodeRpcBody(std::string(opened.data, opened.length), name, args);
            answer = EncodeRpcBody(name, {});
            in.data = &answer[0];
            in.length = static_cast<unsigned int>(answer.size());
            ok = krb5_mk_priv(context, auth, &in, &sealed, nullptr) == 0 &&
                 Send(fd, rmSecResponse, sealed.data, sealed.length) &&
                 LogLine(log, "Processed " + name + ": OK");
        }
        krb5_free_data_contents(context, &opened);
        krb5_free_data_contents(context, &sealed);
        return ok;
    }

    void End()
    {
        if (m_channel >= 0)
            close(m_channel);
        m_channel = -1;
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_channel = -1;
    bool m_readySeen = false;
};

// The raw client's half of a set-up, timed: what the module's connection
// does from its TCP connect to the secured session, as plain library
// calls: the daemon's name resolved and the connect; the plain
// "rpc-handshake"; a Kerberos context of its own with the default cache's
// principal, the host's canonical name and an AP-REQ for the daemon's
// service ("rpc-auth"); the full addresses of the connection and a replay
// cache; and the encrypted "rpc-handshake", sealed and its answer opened.
// Seconds, or -1 when a step failed.
double RawClientSetUp(const std::string& port)
{
    krb5_context context = nullptr;
    krb5_ccache cache = nullptr;
    krb5_principal principal = nullptr;
    char* name = nullptr;
    krb5_auth_context auth = nullptr;
    krb5_data apReq{};
    krb5_principal service = nullptr;
    krb5_rcache rcache = nullptr;
    krb5_data sealed{};
    krb5_data opened{};
    int fd = -1;
    bool ok = false;
    const double seconds = Seconds([&] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(DirectoryLab::kServer, port.c_str(), &hints, &found) != 0)
            return;
        fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
        const bool connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
        freeaddrinfo(found);
        std::string body = EncodeRpcBody("rpc-handshake", {});
        nuv_rpc_header header{};
        if (!connected || !Send(fd, rmRequest, body.data(), body.size()) ||
            !Receive(fd, body, &header) || header.type != rmResponse)
            return;
        // Set-ups in bursts resolve at once: each with a buffer of its own.
        hostent entry{};
        hostent* host = nullptr;
        char buffer[2048];
        int error = 0;
        if (gethostbyname_r(DirectoryLab::kServer, &entry, buffer, sizeof buffer, &host,
                            &error) != 0 ||
            host == nullptr || host->h_name == nullptr)
            return;
        std::string canonical = host->h_name;
        std::transform(canonical.begin(), canonical.end(), canonical.begin(), ::tolower);
        std::string checksummed = "nuvd/" + canonical;
        krb5_data in{};
        in.data = &checksummed[0];
        in.length = static_cast<unsigned int>(checksummed.size());
        if (krb5_init_context(&context) != 0 || krb5_cc_default(context, &cache) != 0 ||
            krb5_cc_get_principal(context, cache, &principal) != 0 ||
            krb5_unparse_name(context, principal, &name) != 0 ||
            krb5_mk_req(context, &auth, AP_OPTS_USE_SESSION_KEY, "nuvd", canonical.c_str(), &in,
                        cache, &apReq) != 0)
            return;
        nuv_rpc_request::values args;
        args.emplace("AP-REQ", std::string(apReq.data, apReq.length));
        body = EncodeRpcBody("rpc-auth", args);
        krb5_data piece{};
        if (!Send(fd, rmRequest, body.data(), body.size()) || !Receive(fd, body, &header) ||
            header.type != rmResponse ||
            krb5_auth_con_genaddrs(context, auth, fd,
                                   KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                       KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR) != 0 ||
            krb5_sname_to_principal(context, nullptr, "nuvd", KRB5_NT_SRV_HST, &service) != 0 ||
            (piece = *krb5_princ_component(context, service, 0),
             krb5_get_server_rcache(context, &piece, &rcache) != 0) ||
            krb5_auth_con_setrcache(context, auth, rcache) != 0)
            return;
        body = EncodeRpcBody("rpc-handshake", {});
        in.data = &body[0];
        in.length = static_cast<unsigned int>(body.size());
        if (krb5_mk_priv(context, auth, &in, &sealed, nullptr) != 0 ||
            !Send(fd, rmSecRequest, sealed.data, sealed.length) || !Receive(fd, body, &header) ||
            header.type != rmSecResponse)
            return;
        in.data = &body[0];
        in.length = static_cast<unsigned int>(body.size());
        ok = krb5_rd_priv(context, auth, &in, &opened, nullptr) == 0;
    });
    if (fd >= 0)
        close(fd);
    if (context != nullptr) {
        krb5_free_data_contents(context, &opened);
        krb5_free_data_contents(context, &sealed);
        krb5_free_principal(context, service);
        krb5_free_data_contents(context, &apReq);
        if (auth != nullptr)
            krb5_auth_con_free(context, auth);
        krb5_free_unparsed_name(context, name);
        krb5_free_principal(context, principal);
        if (cache != nullptr)
            krb5_cc_close(context, cache);
        krb5_free_context(context);
    }
    return ok ? seconds : -1;
}

// A fork and the reap of an empty child: what a connection that got a
// fork of its own paid beside its set-up, in bursts.
bool ForkAndReap()
{
    const pid_t child = ::fork();
    if (child == 0)
        _exit(0);
    return child > 0 && waitpid(child, nullptr, 0) == child;
}

// One raw set-up as `fork` says, timed: its seconds, or -1 when a step of
// the client failed. Forked on the way, the fork and the server's set-up
// are timed. Its server, left in `server`, ends with its connection.
double RawSetUp(HandOver& handOver, RawFork fork, std::unique_ptr<RawServer>& server)
{
    if (fork == RawFork::Ahead)
        server = std::make_unique<RawServer>(handOver, fork);
    const double forking = Seconds([&] {
        if (fork == RawFork::OnTheWay)
            server = std::make_unique<RawServer>(handOver, fork);
    });
    const double seconds = RawClientSetUp(handOver.port());
    return seconds < 0 ? -1 : seconds + forking;
}

// The module's set-up of one connection up to the secured session (TCP
// connect, handshake, "rpc-auth", encrypted handshake), timed; `secured`
// runs once it is secured, untimed, and with `creds`, "rpc-creds" after
// that is timed into `creds`.
double SetUp(INUVCore& core, const std::function<void()>& secured, std::vector<double>* creds)
{
    CNUVRpcConnection connection(core);
    const double seconds = Seconds([&] {
        connection.Open(DirectoryLab::kServer);
        nuv_rpc_request handshake;
        handshake.name = "rpc-handshake";
        connection.Call(handshake);
        connection.Krb5Auth(DirectoryLab::kServer);
    });
    if (secured)
        secured();
    if (creds != nullptr)
        creds->push_back(Seconds([&] { connection.ForwardCreds(); }));
    return seconds;
}

// Runs `body`(0) .. `body`(count - 1) in as many threads, released
// together; returns the mean of what they return. What one of them throws
// is thrown here once all have ended.
double AtOnce(int count, const std::function<double(int)>& body)
{
    std::vector<double> seconds(static_cast<size_t>(count));
    std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
    std::atomic<int> waiting{count};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            try {
                seconds[static_cast<size_t>(i)] = body(i);
            } catch (...) {
                failures[static_cast<size_t>(i)] = std::current_exception();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    double sum = 0;
    for (const double one : seconds)
        sum = one < 0 || sum < 0 ? -1 : sum + one;
    return sum < 0 ? -1 : sum / count;
}

// What the set-ups of one way of coming showed, over all blocks.
struct SetUpFigures {
    std::vector<double> setups, floors, ratios;
    int connections = 0;
    int servedAhead = 0;         // connections served by a process forked ahead
    std::vector<double> faults;  // paced: each session's, from its hand-over to secured
    std::vector<double> rawFaults; // paced: the raw floor's process's, over its operations
    std::vector<double> looks;     // the benchmark's look at the daemon's processes after each
};

// Goals of the set-up figures that have one. Paced, every connection finds
// the daemon at rest. Back to back, a connection gets a fork of its own
// when it comes before the process forked for an earlier one is ready:
// with two processes ahead that one has the time of two set-ups to get
// ready, with one only that of one (81% served ahead on a busy machine
// here, against 98-100% with two). In bursts, the first connections take
// the processes that are ready, two of four, and those forked for them
// are not ready before the rest come. A paced session's page faults from
// its hand-over: what its own path touches for the first time, 103-113
// with its Kerberos set-up made ahead, above 150 without it, about 210 in
// a fresh fork.
const double kAheadGoalPaced = 1.0;
const double kAheadGoalBackToBack = 0.85;
const double kAheadGoalBursts = 0.5;
const double kFaultsGoal = 135;
const double kSetUpGoal = 2; // the ratio of a set-up to its floor

// Set-ups of connections that come as `arrival` says, against the raw
// floor of the same pattern, in alternating blocks; each block begins with
// the daemon at rest. The raw floor charges a fork where the daemon paid
// one on the connection's way: paced and back to back, its server process
// is forked ahead and makes its Kerberos set-up before the clock starts for
// each connection that a process forked ahead served, and forked on the
// way, the fork and that set-up timed, for each that got a fork of its
// own; in bursts, a fork beside the set-up of each that got a fork of its
// own. What its first touches cost after the clock starts is timed, as the
// session's are.
SetUpFigures CompareSetUps(INUVCore& core, Sessions& sessions, Arrival arrival, bool& ok,
                           std::vector<double>* creds = nullptr)
{
    HandOver handOver;
    const int perBlock = arrival == Arrival::Burst ? kBurst : kSetupBlock;
    SetUpFigures figures;
    for (int block = 0; block < kSetups / perBlock; ++block) {
        sessions.WaitForRest();
        double setup = 0;
        double raw = 0;
        if (arrival == Arrival::Burst) {
            // The sessions are told apart once every connection of the
            // burst is secured, while all of them still live; which
            // connection took which process does not matter here.
            const std::vector<pid_t> before = sessions.Children();
            const int aheadBefore = figures.servedAhead;
            std::mutex counting;
            std::condition_variable counted;
            int secured = 0;
            bool failed = false;
            setup = AtOnce(kBurst, [&](int) {
                // A connection that fails before it is secured lets the
                // others go: they would wait for it for ever.
                try {
                    return SetUp(
                        core,
                        [&] {
                            std::unique_lock<std::mutex> lock(counting);
                            if (++secured < kBurst) {
                                counted.wait(lock, [&] { return secured > kBurst || failed; });
                                return;
                            }
                            // The others are let go also when this fails.
                            const AtScopeExit release([&] {
                                ++secured;
                                counted.notify_all();
                            });
                            for (int i = 0; i < kBurst; ++i) {
                                bool served = false;
                                sessions.Serving(before, served);
                                ++figures.connections;
                                figures.servedAhead += served ? 1 : 0;
                            }
                        },
                        nullptr);
                } catch (...) {
                    {
                        const std::lock_guard<std::mutex> lock(counting);
                        failed = true;
                    }
                    counted.notify_all();
                    throw;
                }
            });
            // The floor's servers are all forked ahead: a fork from one of
            // several threads at work in the library may copy a lock held.
            // Each connection that the daemon served with a fork of its own
            // pays a fork beside its set-up instead.
            const int servedAhead = figures.servedAhead - aheadBefore;
            handOver.WaitForRest();
            std::vector<std::unique_ptr<RawServer>> servers;
            for (int i = 0; i < kBurst; ++i)
                servers.push_back(std::make_unique<RawServer>(handOver, RawFork::Ahead));
            raw = AtOnce(kBurst, [&](int i) {
                double seconds = -1;
                bool forked = true;
                const double all = Seconds([&] {
                    seconds = RawClientSetUp(handOver.port());
                    if (i >= servedAhead)
                        forked = ForkAndReap();
                });
                return seconds < 0 || !forked ? -1 : all;
            });
            for (const auto& server : servers)
                if (server->Faults() < 0)
                    raw = -1;
        } else {
            std::vector<bool> ahead;
            for (int i = 0; i < kSetupBlock; ++i) {
                if (arrival == Arrival::Paced && i > 0)
                    sessions.WaitForRest();
                const std::vector<pid_t> before = sessions.Children();
                std::map<pid_t, long> faultsBefore;
                if (arrival == Arrival::Paced)
                    for (const pid_t child : before)
                        faultsBefore[child] = Faults(child);
                bool served = false;
                setup += SetUp(
                    core,
                    [&] {
                        pid_t session = -1;
                        figures.looks.push_back(
                            Seconds([&] { session = sessions.Serving(before, served); }));
                        if (arrival != Arrival::Paced)
                            return;
                        // Its faults up to its wait for the next request.
                        if (!WaitUntil([&] { return InSystemCall(session, SYS_read); },
                                       kBusyMachineSeconds))
                            throw std::runtime_error("the session does not wait for a request");
                        const long after = Faults(session);
                        const long from = served ? faultsBefore[session] : 0;
                        if (after >= 0 && from >= 0)
                            figures.faults.push_back(static_cast<double>(after - from));
                    },
                    arrival == Arrival::Paced ? creds : nullptr);
                ahead.push_back(served);
            }
            // Paced, each raw set-up finds the floor at rest, its server
            // gone; back to back, each comes right after the one before,
            // whose server ends meanwhile, as the sessions' do.
            std::vector<std::unique_ptr<RawServer>> servers;
            handOver.WaitForRest();
            for (const bool served : ahead) {
                ++figures.connections;
                figures.servedAhead += served ? 1 : 0;
                if (arrival == Arrival::Paced)
                    handOver.WaitForRest();
                std::unique_ptr<RawServer> server;
                const double seconds =
                    RawSetUp(handOver, served ? RawFork::Ahead : RawFork::OnTheWay, server);
                raw = seconds < 0 || raw < 0 ? -1 : raw + seconds;
                if (arrival != Arrival::Paced) {
                    servers.push_back(std::move(server));
                    continue;
                }
                const long faults = server->Faults();
                if (faults < 0)
                    raw = -1;
                else if (served)
                    figures.rawFaults.push_back(static_cast<double>(faults));
            }
            for (const auto& server : servers)
                if (server->Faults() < 0)
                    raw = -1;
            setup /= kSetupBlock;
            raw = raw < 0 ? -1 : raw / kSetupBlock;
        }
        if (raw <= 0) {
            ok = false;
            continue;
        }
        figures.setups.push_back(setup);
        figures.floors.push_back(raw);
        figures.ratios.push_back(setup / raw);
    }
    return figures;
}

// The share of the connections that a process forked ahead served, with
// its goal.
void PrintServedAhead(const char* what, const SetUpFigures& figures, double goal)
{
    const double share =
        figures.connections > 0 ? static_cast<double>(figures.servedAhead) / figures.connections : 0;
    std::printf("Connections served by a session process forked ahead, %s: %d of %d, %.0f%% "
                "(goal: %s%.0f%%)%s\n",
                what, figures.servedAhead, figures.connections, share * 100,
                goal < 1 ? "at least " : "", goal * 100, AtLeast(share, goal).c_str());
}

// The set-up figures for each way connections come.
void CompareSetUps(INUVCore& core, Sessions& sessions, bool& ok)
{
    std::vector<double> creds;
    const SetUpFigures paced = CompareSetUps(core, sessions, Arrival::Paced, ok, &creds);
    const double faults = Median(paced.faults);
    // Beside each ratio, the page faults that the session and the floor's
    // server take from the hand-over: what a session's own path touches
    // for the first time (its log file, title, handshake, three answers),
    // which on this kind of machine costs a slow page fault each. The
    // faults and the shares served ahead are the figures that move with the
    // session's own work; the ratios only with more of it than their spread.
    std::printf("Set-up to the secured session, paced (each once every process forked ahead is "
                "ready): %.2f ms; the same exchanges with a raw server forked ahead: %.2f ms; "
                "ratio (goal: at most 2; the session takes %.0f page faults from its hand-over, "
                "the floor's server %.0f): %.2f%s\n",
                Median(paced.setups) * 1e3, Median(paced.floors) * 1e3, faults,
                Median(paced.rawFaults), Median(paced.ratios),
                OverFloor(Median(paced.ratios), kSetUpGoal).c_str());
    PrintServedAhead("paced", paced, kAheadGoalPaced);
    std::printf("Page faults of a paced session from its hand-over to the secured session: median "
                "%.0f, %.0f to %.0f (goal: at most %.0f)%s\n",
                faults, paced.faults.empty() ? -1.0 : *std::min_element(paced.faults.begin(),
                                                                        paced.faults.end()),
                paced.faults.empty() ? -1.0 : *std::max_element(paced.faults.begin(),
                                                                paced.faults.end()),
                kFaultsGoal, AtMost(faults, kFaultsGoal).c_str());
    std::printf("\"rpc-creds\" (forwarding and the session's directory login): %.2f ms\n",
                Median(creds) * 1e3);
    std::fflush(stdout);

    const SetUpFigures backToBack = CompareSetUps(core, sessions, Arrival::BackToBack, ok);
    std::printf("Set-up to the secured session, back to back (blocks of %d): %.2f ms; the same "
                "exchanges with a raw server forked ahead, or forked on the way (the fork and its "
                "Kerberos set-up timed) for each connection that got a fork of its own: %.2f ms; "
                "ratio (goal: at most 2): %.2f%s\n",
                kSetupBlock, Median(backToBack.setups) * 1e3, Median(backToBack.floors) * 1e3,
                Median(backToBack.ratios),
                OverFloor(Median(backToBack.ratios), kSetUpGoal).c_str());
    PrintServedAhead("back to back", backToBack, kAheadGoalBackToBack);
    std::printf("  between two connections back to back, the benchmark's look at the daemon's "
                "processes: %.2f ms (median)\n",
                Median(backToBack.looks) * 1e3);
    std::fflush(stdout);

    const SetUpFigures bursts = CompareSetUps(core, sessions, Arrival::Burst, ok);
    std::printf("Set-up to the secured session, in bursts of %d parallel connections (mean of a "
                "burst): %.2f ms; the same exchanges with raw servers forked ahead, and a fork "
                "beside each connection that got a fork of its own: %.2f ms; ratio (no goal): "
                "%.2f\n",
                kBurst, Median(bursts.setups) * 1e3, Median(bursts.floors) * 1e3,
                Median(bursts.ratios));
    PrintServedAhead("in bursts", bursts, kAheadGoalBursts);
    std::fflush(stdout);
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    pid_t daemon = -1;
    std::unique_ptr<TestCore> core;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        lab.KadminLocal("modprinc +allow_tgs_req kadmin/admin");
        setenv("KRB5_KTNAME", DirectoryLab::kDaemonKeytab, 1);
        UseLabRpcModule(NUV_RPC_MODULE);
        core = StartLabCore(lab);
        fs::copy_file(NUV_TEST_MODULE_DIR "/tm-nuvd-probe.so",
                      kModuleDir + "/plugins/tm-nuvd-probe.so");
        daemon = StartProgram({NUV_DAEMON_PROGRAM}, {}, -1, -1, -1, true);
        const sockaddr_in server = Address(DirectoryLab::kServerAddress, 17302);
        if (!WaitUntil([&] {
                const int fd = ConnectTo(server);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            }, 10))
            throw std::runtime_error("the daemon does not listen");
        setenv("KRB5CCNAME", lab.Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str(), 1);
        const auto wrapper = std::dynamic_pointer_cast<INUVRpcWrapper>(core->GetInterface("nuv-rpc"));

        std::printf("\n");
        bool ok = true;
        {
            const auto connection = wrapper->getConnection();
            connection->Connect(DirectoryLab::kServer, NUVAuthNone);
            KeepFreedHeap();
            // The floor's echo answers each request as the daemon does,
            // under the same heap setting.
            std::map<size_t, std::string> answers;
            for (const size_t size : {size_t{1024}, size_t{64 * 1024}}) {
                nuv_rpc_request probe = ProbeOf(size);
                connection->Call(probe);
                answers[EncodeRpcBody(probe.name, probe.args).size()] =
                    EncodeRpcBody(probe.name, probe.results);
            }
            SealedEcho echo(answers);
            CompareCalls(*connection, echo, 1024, 1.3, ok);
            CompareCalls(*connection, echo, 64 * 1024, 1.2, ok, true);
        }

        Sessions sessions(daemon);
        CompareSetUps(*core, sessions, ok);
        if (!ok) {
            std::printf("No figure: a raw operation failed\n");
            status = EXIT_FAILURE;
        }
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: the module's figures are "
                    "inflated more than the raw operations'.\n");
#endif
    } catch (const std::exception& e) {
        std::printf("No figure: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    if (daemon > 0) {
        nuvtest::StopHelper(daemon, SIGTERM);
    }
    core.reset();
    return status;
}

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
//   of 4 at once; each against the raw floor of the same pattern: a TCP
//   connect and krb5_rd_req of a fresh AP-REQ in a process of their own,
//   forked ahead for each connection that the daemon served with a process
//   forked ahead and on the way (the fork timed) for each that got a fork
//   of its own, and in bursts a fork beside the operations (goal: at most
//   2x back to back; paced, 2x is printed as a known miss with its reason;
//   the bursts' ratio is reported);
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
#include <netinet/in.h>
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

    // A frame's header and body as one message, as the client and the
    // daemon send theirs.
    static bool Send(int fd, uint16_t type, const char* body, size_t size)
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
    static bool Receive(int fd, std::string& body, nuv_rpc_header* header = nullptr)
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

// A listener of the raw floor's own beside the daemon's address, which
// takes each connection and closes it: the raw connects leave the daemon's
// sessions alone.
class Acceptor {
public:
    Acceptor()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Address(DirectoryLab::kServerAddress, 0);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener for the raw floor");
        m_address = address;
        m_thread = std::thread([this] {
            for (int fd; (fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                close(fd);
        });
    }
    ~Acceptor()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    const sockaddr_in& address() const { return m_address; }

private:
    int m_listener = -1;
    sockaddr_in m_address{};
    std::thread m_thread;
};

// How the raw floor's process comes to its connection, as a session's does
// in the daemon.
enum class RawFork {
    Ahead,    // forked, with its Kerberos context made, before the clock starts
    OnTheWay, // forked when the connection comes, the fork timed
    Beside,   // none: the operations here, a fork and reap of an empty child timed beside them
};

// One raw set-up: its seconds (-1 when a step failed), and the page faults
// its process took from the start of the clock (-1 when unknown).
struct RawRun {
    double seconds = -1;
    long faults = -1;
};

// What the raw floor of one set-up needs ready: a Kerberos context with the
// daemon's keytab, and a fresh AP-REQ for the daemon's service (a replay
// cache refuses one read twice).
// The operations run in a process of their own, as a session's do: a fresh
// fork pays for the first touch of each page it writes or runs, which on a
// virtual machine can cost more than the operations themselves. Only
// bursts keep them in this process (a fork from one of several threads at
// work in the library may copy a lock held).
class RawSetUp {
public:
    RawSetUp()
    {
        if (krb5_init_context(&m_context) != 0 || krb5_kt_default(m_context, &m_keytab) != 0)
            throw std::runtime_error("no krb5 context or keytab");
    }
    ~RawSetUp()
    {
        if (m_keytab != nullptr)
            krb5_kt_close(m_context, m_keytab);
        krb5_free_context(m_context);
    }
    RawSetUp(const RawSetUp&) = delete;
    RawSetUp& operator=(const RawSetUp&) = delete;

    void MakeRequest()
    {
        CNUVKrb5Client krb;
        krb.Init();
        m_request = krb.MakeAuthRequest("nuvd", DirectoryLab::kServer);
    }

    // A TCP connect and the AP-REQ's check with the keytab, in a process
    // that comes as `fork` says.
    RawRun Run(const sockaddr_in& listener, RawFork fork)
    {
        if (fork == RawFork::Beside) {
            bool ok = true;
            const double seconds = Seconds([&] {
                ok = Operations(listener, m_request).seconds >= 0;
                ok = ForkAndReap() && ok;
            });
            RawRun run;
            run.seconds = ok ? seconds : -1;
            return run;
        }
        int back[2] = {-1, -1};
        int go[2] = {-1, -1};
        if (pipe2(back, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            close(back[0]);
            close(go[1]);
            RawRun run;
            try {
                if (fork == RawFork::Ahead) {
                    const RawSetUp own;
                    char byte = 'r';
                    if (write(back[1], &byte, 1) == 1 && read(go[0], &byte, 1) == 1)
                        run = own.Operations(listener, m_request);
                } else {
                    run = Operations(listener, m_request);
                }
            } catch (...) {
            }
            _exit(write(back[1], &run, sizeof run) == sizeof run ? 0 : 1);
        }
        close(back[1]);
        close(go[0]);
        RawRun run;
        char ready = 0;
        const bool started =
            child > 0 && (fork != RawFork::Ahead || (read(back[0], &ready, 1) == 1 &&
                                                     write(go[1], "g", 1) == 1));
        const bool told = started && read(back[0], &run, sizeof run) == sizeof run;
        close(go[1]);
        close(back[0]);
        const bool reaped = child > 0 && waitpid(child, nullptr, 0) == child;
        if (!told || !reaped || run.seconds < 0)
            return RawRun();
        if (fork == RawFork::OnTheWay)
            run.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return run;
    }

private:
    static bool ForkAndReap()
    {
        const pid_t child = ::fork();
        if (child == 0)
            _exit(0);
        return child > 0 && waitpid(child, nullptr, 0) == child;
    }

    // The operations themselves, timed, with the page faults they took.
    RawRun Operations(const sockaddr_in& listener, std::string request) const
    {
        krb5_data data{};
        data.data = &request[0];
        data.length = static_cast<unsigned int>(request.size());
        bool ok = true;
        rusage before{};
        rusage after{};
        getrusage(RUSAGE_SELF, &before);
        const double seconds = Seconds([&] {
            const int fd = ConnectTo(listener);
            krb5_auth_context auth = nullptr;
            ok = fd >= 0 &&
                 krb5_rd_req(m_context, &auth, &data, nullptr, m_keytab, nullptr, nullptr) == 0;
            krb5_auth_con_free(m_context, auth);
            if (fd >= 0)
                close(fd);
        });
        getrusage(RUSAGE_SELF, &after);
        RawRun run;
        if (ok) {
            run.seconds = seconds;
            run.faults = (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
        }
        return run;
    }

    krb5_context m_context = nullptr;
    krb5_keytab m_keytab = nullptr;
    std::string m_request;
};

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
// one on the connection's way: paced and back to back, its process is
// forked ahead and makes its Kerberos context before the clock starts for
// each connection that a process forked ahead served, and forked on the
// way, the fork timed, for each that got a fork of its own; in bursts, a
// fork beside the operations of each. What its first touches cost after
// the clock starts is timed, as the session's are.
SetUpFigures CompareSetUps(INUVCore& core, Sessions& sessions, Arrival arrival, bool& ok,
                           std::vector<double>* creds = nullptr)
{
    const Acceptor acceptor;
    std::vector<RawSetUp> raws(kBurst);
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
            for (RawSetUp& one : raws)
                one.MakeRequest();
            raw = AtOnce(kBurst, [&](int i) {
                return raws[static_cast<size_t>(i)].Run(acceptor.address(), RawFork::Beside).seconds;
            });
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
            for (const bool served : ahead) {
                ++figures.connections;
                figures.servedAhead += served ? 1 : 0;
                raws[0].MakeRequest();
                const RawRun one = raws[0].Run(acceptor.address(),
                                               served ? RawFork::Ahead : RawFork::OnTheWay);
                raw = one.seconds < 0 || raw < 0 ? -1 : raw + one.seconds;
                if (arrival == Arrival::Paced && served && one.faults >= 0)
                    figures.rawFaults.push_back(static_cast<double>(one.faults));
            }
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
    // The ratios have their goal of 2 and miss it by what the fork ahead
    // leaves to the session: the floor's process is forked ahead as the
    // session is, but its own path after the clock starts touches far fewer
    // fresh pages than the session's (its log file, title, handshake, three
    // answers and the first request read in its context), and on this kind
    // of machine each first touch costs a slow page fault. Back to back, a
    // connection served ahead is judged against the same floor. The faults
    // and the shares served ahead are the figures that move with the
    // session's own work; the ratios only with more of it than their spread.
    std::printf("Set-up to the secured session, paced (each once every process forked ahead is "
                "ready): %.2f ms; TCP connect + krb5_rd_req in a process forked ahead: %.2f ms; "
                "ratio (goal: at most 2, a known miss: the session takes %.0f page faults from "
                "its hand-over, the floor's process %.0f): %.2f%s\n",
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
    std::printf("Set-up to the secured session, back to back (blocks of %d): %.2f ms; TCP connect "
                "+ krb5_rd_req in a process forked ahead, or forked on the way (the fork timed) "
                "for each connection that got a fork of its own: %.2f ms; ratio (goal: at most "
                "2, a known miss as paced): %.2f%s\n",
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
                "burst): %.2f ms; TCP connect + krb5_rd_req + fork: %.2f ms; ratio (no goal): "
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

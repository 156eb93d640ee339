// The RPC server loop: listeners, session processes and broadcast messages.
#include "NDRpcSrv.h"
#include "NDRpcCmds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "INUVCore.h"
#include "NDFrames.h"
#include "NDKrb5Server.h"
#include "NDLogLimit.h"
#include "NDServerSwitch.h"
#include "NDSessionLog.h"
#include "NDSessionStarter.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVStats.h"
#include "nuvd.h"

namespace NUV {

NUVRpcCommandMap _mapRpcCmds;
NUVRpcCommandMap _mapLocalCmds;
nuv_string_list _lstRestricted;
std::list<int> _lstRpcSess;
std::mutex _mtxRpcSess;
int _evSessions = -1;

unsigned long idx_RpcCommands = 0;
unsigned long idx_RpcActive = 0;
unsigned long idx_RpcSessions = 0;
unsigned long idx_RpcProcessed = 0;
unsigned long idx_RpcEncrypted = 0;
unsigned long idx_RpcErrors = 0;
unsigned long idx_RpcRequests = 0;
unsigned long idx_LocalCommands = 0;
unsigned long idx_LocalProcessed = 0;
unsigned long idx_LocalQueued = 0;
unsigned long idx_LocalRequests = 0;
unsigned long idx_LocalErrors = 0;
unsigned long idx_BroadcastProcessed = 0;
unsigned long idx_BroadcastRequests = 0;
unsigned long idx_BroadcastErrors = 0;

namespace {

const char* const kBroadcastHandler = "NUVD:BroadcastMessage";
constexpr int kIdlePollMs = 5000;
constexpr int kReapPollMs = 100;
constexpr int kTcpBacklog = 2;
constexpr int kUnixBacklog = 128;
constexpr auto kSlowResolution = std::chrono::seconds(2);
// The exit status of a server that ended without being asked to: that of
// an error, as the frame gives it.
constexpr int kServerFailed = 101;

INUVStatProvider& Stats() { return *INUVStatProvider::GetStatProvider(); }

[[noreturn]] void InvalidSetting(const char* key, const std::string& value)
{
    throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Configuration parameter '%s' has invalid value '%s'."),
                            key, value.c_str()),
                    "");
}

// Whether a name that the resolver gave for a peer may become part of a
// file name: letters, digits, '-', '_' and periods, not beginning with one.
bool IsPlainHostName(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name[0] == '.')
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

// The listener of the local socket at `path`, replacing whatever lies there.
void BindLocal(sockunixbuf& listener, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw sockerr(ENAMETOOLONG, "bind", path.c_str());
    std::memcpy(address.sun_path, path.data(), path.size());
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw sockerr(errno, "unlink", path.c_str());
    // Every local user may call: the socket is made with that mode, and
    // nothing changes it by name afterwards, where a link may stand by then.
    // The loop's thread is the process's only one at this point.
    const mode_t before = umask(0);
    const int bound = bind(listener.sd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    umask(before);
    if (bound != 0)
        throw sockerr(error, "bind", path.c_str());
}

using Clock = std::chrono::steady_clock;

// Out of descriptors, a connection left in the backlog would wake the loop
// at once, again and again: one descriptor is kept in reserve to take such
// a connection and close it, and the shortage is logged once a minute.
int _reserveFd = -1;
Clock::time_point _lastShortage{};
bool _shortageLogged = false;
// Without even the reserve, the listeners rest for a moment.
Clock::time_point _acceptPausedUntil{};
constexpr auto kShortageLogInterval = std::chrono::seconds(60);
constexpr auto kAcceptPause = std::chrono::seconds(1);

void KeepReserve()
{
    if (_reserveFd < 0)
        _reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ShedWaitingConnection(const sockbuf& listener, int error)
{
    const Clock::time_point now = Clock::now();
    if (!_shortageLogged || now - _lastShortage >= kShortageLogInterval) {
        NUV_LOG(llWarning, _("Socket error(%d): %s"), error, std::strerror(error));
        _lastShortage = now;
        _shortageLogged = true;
    }
    if (_reserveFd >= 0) {
        close(_reserveFd);
        _reserveFd = -1;
        const int fd = accept4(listener.sd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    KeepReserve();
    if (_reserveFd < 0)
        _acceptPausedUntil = now + kAcceptPause;
}

// The descriptor of a connection waiting on `listener`, or -1 when there is
// none any more (or none could be taken).
int AcceptFrom(const sockbuf& listener)
{
    const int fd = accept4(listener.sd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        return fd;
    // The peer may give up between the wake-up and the accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return -1;
    if (errno == EMFILE || errno == ENFILE) {
        ShedWaitingConnection(listener, errno);
        return -1;
    }
    throw sockerr(errno, "accept");
}

// The loop's descriptors, watched through one epoll set that learns of a
// change only when the loop makes one: a poll of all of them registered
// the loop with each and took it off again at every wake-up, that is for
// every local call. Without a set (none could be made, or it refused a
// descriptor) they are polled.
template <size_t N>
class CLoopWatch {
public:
    explicit CLoopWatch(pollfd (&fds)[N]) : m_fds(fds), m_epoll(epoll_create1(EPOLL_CLOEXEC)) {}

    // As ppoll: waits at most `timeoutMs` with the signal mask `mask`, and
    // fills the descriptors' revents.
    int Wait(int timeoutMs, const sigset_t* mask)
    {
        for (pollfd& fd : m_fds)
            fd.revents = 0;
        for (size_t slot = 0; slot < N && m_epoll.get() >= 0; ++slot)
            Follow(slot);
        if (m_epoll.get() < 0) {
            const timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
            return ppoll(m_fds, N, &wait, mask);
        }
        epoll_event events[N];
        const int ready = epoll_pwait(m_epoll.get(), events, static_cast<int>(N), timeoutMs, mask);
        for (int i = 0; i < ready; ++i) {
            const uint32_t slot = events[i].data.u32;
            // A descriptor the loop let go of meanwhile reports nothing.
            if (slot < N && m_fds[slot].fd >= 0)
                m_fds[slot].revents =
                    static_cast<short>(events[i].events & (m_fds[slot].events | POLLERR | POLLHUP));
        }
        return ready;
    }

private:
    // Tells the set what the loop now wants of the descriptor in `slot`.
    void Follow(size_t slot)
    {
        const pollfd& want = m_fds[slot];
        Watched& had = m_watched[slot];
        if (had.fd == want.fd && had.events == want.events)
            return;
        // One closed already has left the set.
        if (had.fd >= 0 && had.fd != want.fd)
            epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, had.fd, nullptr);
        if (want.fd >= 0) {
            epoll_event event{};
            event.events = static_cast<uint16_t>(want.events);
            event.data.u32 = static_cast<uint32_t>(slot);
            const int op = had.fd == want.fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
            if (epoll_ctl(m_epoll.get(), op, want.fd, &event) != 0) {
                m_epoll.Reset();
                return;
            }
        }
        had = {want.fd, want.events};
    }

    struct Watched {
        int fd = -1;
        short events = 0;
    };
    pollfd (&m_fds)[N];
    CFd m_epoll;
    Watched m_watched[N];
};

// Live session processes, in all and from one peer: unauthenticated peers
// cost a process each until their deadline. Every address of this host
// (all of 127.0.0.0/8 among them) is one peer, so that one local user
// cannot take the whole cap by connecting from address after address; and
// unauthenticated sessions may hold only part of the cap, and of a peer's
// share: beyond it the oldest of them goes to make room, so authenticated
// sessions, a new peer and a new session of a peer whose share is held by
// silent connections (the host itself, by any local user) still get in.
constexpr size_t kMaxSessions = 256;
constexpr size_t kMaxUnauthenticated = 192;
constexpr size_t kMaxSessionsPerPeer = 32;

struct SessionPeer {
    in_addr_t group = INADDR_NONE; // the peer, or INADDR_LOOPBACK for this host
    bool authenticated = false;
};
// By process id, in the order the sessions started.
std::map<int, SessionPeer> _sessionPeers;
std::list<int> _sessionOrder;

// Written by a session process (its pid) once its peer has authenticated;
// read by the server before it admits a connection.
int _authenticatedPipe[2] = {-1, -1};

CNDLogLimit _refusedConnections;
CNDLogLimit _closedSessions;
// A datagram's sender may be any address, forged at will: few senders get
// lines of their own.
CNDLogLimit _refusedDatagrams(std::chrono::seconds(60), 16);

in_addr_t PeerOf(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return INADDR_NONE;
    return address.sin_addr.s_addr;
}

std::string AddressText(in_addr_t address)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr value{address};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

// Whether `peer` is an address of this host.
bool IsOwnAddress(in_addr_t peer)
{
    if ((ntohl(peer) >> 24) == IN_LOOPBACKNET)
        return true;
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) != 0)
        return false;
    bool own = false;
    for (const ifaddrs* it = addresses; it != nullptr && !own; it = it->ifa_next)
        own = it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET &&
              reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == peer;
    freeifaddrs(addresses);
    return own;
}

in_addr_t PeerGroup(in_addr_t peer) { return IsOwnAddress(peer) ? htonl(INADDR_LOOPBACK) : peer; }

// Takes the notices of sessions whose peers have authenticated since.
void TakeAuthenticated()
{
    int pid = 0;
    while (read(_authenticatedPipe[0], &pid, sizeof pid) == sizeof pid) {
        const auto found = _sessionPeers.find(pid);
        if (found != _sessionPeers.end())
            found->second.authenticated = true;
    }
}

// Closes the oldest session whose peer has not authenticated, of the peer
// group `group` or of any (INADDR_NONE); false when there is none. Its
// process is reaped as any other.
bool CloseOldestUnauthenticated(in_addr_t group = INADDR_NONE)
{
    for (auto it = _sessionOrder.begin(); it != _sessionOrder.end(); ++it) {
        const auto found = _sessionPeers.find(*it);
        if (found == _sessionPeers.end() || found->second.authenticated ||
            (group != INADDR_NONE && found->second.group != group))
            continue;
        const std::string from = AddressText(found->second.group);
        LogLimited(_closedSessions, from, llWarning,
                   NUV_FMT(_("RPC session %d from %s closed unauthenticated to make room."), *it,
                           from.c_str()));
        SessionStarter().Kill(*it);
        _sessionPeers.erase(found);
        _sessionOrder.erase(it);
        return true;
    }
    return false;
}

// Whether another session may start for `peer` (of `group`), after room was
// made for it where it could be; a Warning when not, once a minute for the
// peer's group.
bool SessionAllowed(in_addr_t peer, in_addr_t group)
{
    TakeAuthenticated();
    const auto counts = [group](size_t& fromPeer, size_t& unauthenticated) {
        fromPeer = unauthenticated = 0;
        for (const auto& session : _sessionPeers) {
            fromPeer += session.second.group == group;
            unauthenticated += !session.second.authenticated;
        }
    };
    size_t fromPeer = 0;
    size_t unauthenticated = 0;
    counts(fromPeer, unauthenticated);
    if (fromPeer >= kMaxSessionsPerPeer && CloseOldestUnauthenticated(group))
        counts(fromPeer, unauthenticated);
    if (fromPeer < kMaxSessionsPerPeer) {
        while ((_sessionPeers.size() >= kMaxSessions || unauthenticated >= kMaxUnauthenticated) &&
               CloseOldestUnauthenticated())
            counts(fromPeer, unauthenticated);
        if (_sessionPeers.size() < kMaxSessions)
            return true;
    }
    LogLimited(_refusedConnections, AddressText(group), llWarning,
               NUV_FMT(_("RPC connection from %s refused: %d sessions live, %d of them from there."),
                       AddressText(peer).c_str(), static_cast<int>(_sessionPeers.size()),
                       static_cast<int>(fromPeer)));
    return false;
}

// Set by SIGCHLD: a child process has ended. The loop lets the signal in
// only while it waits, so an end between the test and the wait still ends
// the wait.
volatile sig_atomic_t _childEnded = 0;

void OnChildEnded(int)
{
    _childEnded = 1;
}

// A stream that owns the descriptor `fd`, which is closed when no stream
// can be made.
template <typename Stream>
std::unique_ptr<Stream> StreamOf(int fd)
{
    try {
        return std::make_unique<Stream>(sockbuf::sockdesc(fd));
    } catch (...) {
        close(fd);
        throw;
    }
}

void _rpcSessAdd(int pid)
{
    NUV_LOG(llDebug, "New RPC session child process %d started.", pid);
    std::lock_guard<std::mutex> guard(_mtxRpcSess);
    _lstRpcSess.push_back(pid);
    Stats().Set(idx_RpcActive, _lstRpcSess.size());
    Stats().Inc(idx_RpcSessions);
}

} // namespace

// ---------------------------------------------------------------------------
// Settings and the broadcast handler

void NoteSessionAuthenticated()
{
    const int pid = getpid();
    if (_authenticatedPipe[1] >= 0 && write(_authenticatedPipe[1], &pid, sizeof pid) != sizeof pid)
        NUV_LOG(llDebug, "The server was not told of the authentication: %m");
}

std::string CaughtByKind(const std::string& other)
{
    try {
        throw;
    } catch (const sockerr& e) {
        return NUV_FMT(_("Socket error(%d): %s"), e.serrno(), e.errstr());
    } catch (const std::exception& e) {
        return e.what();
    } catch (int) {
        return std::strerror(errno);
    } catch (...) {
        return other;
    }
}

void LogCaughtByKind(NUVLogLevel level, const std::string& other)
{
    const std::string text = CaughtByKind(other);
    NUV_LOG(level, "%s", text.c_str());
}

void LogLimited(CNDLogLimit& limit, const std::string& source, NUVLogLevel level,
                const std::string& text)
{
    unsigned long left = 0;
    if (LogWanted(level) && limit.Due(source, left))
        NUV_LOG(level, "%s", CNDLogLimit::WithLeft(text, left).c_str());
}

std::string LineKind(const std::string& line, const std::string& name,
                     const NUVRpcCommandMap& commands)
{
    return line + ":" + (commands.count(name) != 0 ? name : std::string());
}

std::string PeerGroupOf(int fd) { return AddressText(PeerGroup(PeerOf(fd))); }

int ReadServerSettings(INUVCore& core)
{
    _lstRestricted.clear();
    if (core.SettingsValueExists("RPC_RESTRICTED")) {
        const std::string restricted = core.SettingsValue("RPC_RESTRICTED");
        try {
            StrTolist(restricted, _lstRestricted, ',');
        } catch (...) {
            _lstRestricted.clear();
            InvalidSetting("RPC_RESTRICTED", restricted);
        }
    }
    // Clients always connect to the port of the setting, and broadcasts go
    // there: any other port, the one the system would pick for 0 too,
    // would be a port nobody uses.
    const std::string portText = core.SettingsValue("RPC_PORT");
    unsigned int port = 0;
    if (!str2uFitting(portText, port) || port == 0 || port > 65535)
        InvalidSetting("RPC_PORT", portText);
    return static_cast<int>(port);
}

bool BroadcastMessage(INUVCore* core, const std::string&, const std::string& argument,
                      CNUVCommand*, void* data)
{
    if (core == nullptr || data == nullptr)
        throw ENUVCheckError(
            NUV_FMT(NUV_CORE_TEXT("Argument is empty for '%s'."), "BroadcastMessage"), "");
    nuv_rpc_request& request = *static_cast<nuv_rpc_request*>(data);
    const std::string text = request.argByName(argument);
    // The server switch's worker rewrites "SERVER" under the core's lock
    // while this runs on the loop thread.
    const auto under_lock = [](auto read) {
        std::lock_guard<std::mutex> guard(nuvdcoremtx());
        return read();
    };
    // Every host takes these from anybody, as fast as they come. What each
    // costs however many arrive (the loop has counted and read it; a reply
    // is one datagram of the received header and a host name):
    // - "bc-do-tasks": a write to an event counter; the task thread serves
    //   every wake-up since its last pass in one pass, at most one a second.
    // - "bc-check-dc", "bc-get-status": a comparison of texts and at most one
    //   reply each, a reply no longer than a host name.
    // - "bc-reconfigure": a write to an event counter; the task thread
    //   reconfigures at most once a minute, what came meanwhile at the
    //   minute's end.
    // - "bc-invalidate": nothing but its Debug line.
    // - "bc-dc-changed": on a member a flag; the switch (a search of the
    //   network, maybe a kadmin run and a Warning) begins at most once its
    //   interval, what came meanwhile at the interval's end, and the Warning
    //   passes a log limiter of its own.
    // - any other name: nothing.
    // A datagram refused or failed costs a counter and a Warning through
    // the log limiter: a line a minute for each of the 16 senders it names,
    // one for each sender let in in another's place (16 a minute at most)
    // and the shared line, whatever senders the datagrams name.
    if (argument == "bc-do-tasks") {
        NUV_LOG(llDebug, "BroadcastMessage NUV_BRC_MSG_DOTASKS DoTaks");
        DoTasks();
    } else if (argument == "bc-check-dc") {
        const std::string answer = under_lock([&] {
            return core->isServerHost() && core->IfServerOn() && text == core->domain()
                       ? core->hostName()
                       : std::string();
        });
        if (!answer.empty())
            request.addRes(argument, answer);
    } else if (argument == "bc-get-status") {
        const std::string host = under_lock([&] { return core->hostName(); });
        if (StatusSelects(text, host))
            request.addRes(argument, host);
    } else if (argument == "bc-reconfigure") {
        DoReconf();
    } else if (argument == "bc-invalidate") {
        NUV_LOG(llDebug, "BroadcastMessage NUV_BRC_MSG_INVALIDATE");
        InvalidateNSCD();
    } else if (argument == "bc-dc-changed") {
        // The configured server announces itself: nothing to move to.
        if (!under_lock([&] { return core->isServerHost(); }))
            ServerSwitch().Request(*core);
    }
    // Every other name: counted, nothing answered.
    return true;
}

// ---------------------------------------------------------------------------
// CNUVDRpcSrv

CNUVDRpcSrv::CNUVDRpcSrv(INUVCore& core) : CNUVCommand(core), m_localSession(core)
{
    m_name = "daemon";
    m_description = _("Starts nuvd as daemon.");
    // Read by the daemon object before it forks.
    for (const char* option : {"user", "group"})
        m_options.Add(std::make_shared<CNUVCommandOption>(option, 0, acRequiredArgument, acString,
                                                          false, false));
    AddDaemonRpcCommands(m_core, _mapRpcCmds);
    sigemptyset(&m_signalsBefore);
    if (_evSessions < 0)
        _evSessions = eventfd(0, EFD_CLOEXEC);
    if (_authenticatedPipe[0] < 0 && pipe2(_authenticatedPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        _authenticatedPipe[0] = _authenticatedPipe[1] = -1;
    m_core.RegisterTrigger("BroadcastMessage", kBroadcastHandler, BroadcastMessage);
}

CNUVDRpcSrv::~CNUVDRpcSrv()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    if (m_running)
        Fini();
    if (_evSessions > 0) {
        close(_evSessions);
        _evSessions = -1;
    }
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

void CNUVDRpcSrv::ShowUsage() const
{
    std::cout << "nuvd daemon\n" << _("Starts nuvd as daemon.") << "\n\n";
}

int CNUVDRpcSrv::Execute()
{
    NUVRpcCommandMap* commands = &_mapRpcCmds;
    m_core.TriggerAction("LoadRpcCommands", "RPC", nullptr, &commands);
    commands = &_mapLocalCmds;
    m_core.TriggerAction("LoadRpcCommands", "LPC", nullptr, &commands);
    const int port = ReadServerSettings(m_core);

    // Without its listeners the server does not serve: the loop below ends
    // at its first test, the shutdown runs and the start has failed.
    if (!OpenListeners(port)) {
        m_result = kServerFailed;
        kill(getpid(), SIGTERM);
    }
    RegisterCounters();
    TakeLoopSignals();
    // Before any other thread of the process exists.
    int connection = -1;
    const auto leave = [this] {
        LeaveServer();
        CNDKrb5Server::KeepLibraryLoaded();
    };
    // Before the fork, for every session to share.
    PeerLineLimit();
    // The session's Kerberos set-up depends on the settings alone.
    const auto ahead = [this] {
        CNDKrb5Server::Prepare(m_core.SettingsValue("NUVD_USER"), m_core.hostName(), "");
    };
    if (SessionStarter().Start(m_core, leave, ahead, connection)) {
        ServeSession(connection);
        Fini();
        pthread_sigmask(SIG_SETMASK, &m_signalsBefore, nullptr);
        return 0;
    }
    if (!SessionStarter().Running()) {
        NUV_LOG(llError, _("Failed to fork. %s"), _("System error"));
        NUV_LOG(llError, _("Daemon will be terminated."));
        m_result = kServerFailed;
        kill(getpid(), SIGTERM);
    }
    m_localSession.Start();
    m_core.TriggerAction("RpcServerStart", "client", nullptr, nullptr);
    m_running = true;
    Serve();
    Fini();
    pthread_sigmask(SIG_SETMASK, &m_signalsBefore, nullptr);
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
    return m_result;
}

bool CNUVDRpcSrv::OpenListeners(int port)
{
    try {
        m_tcp = std::make_unique<sockinetbuf>(sockbuf::sock_stream);
        m_udp = std::make_unique<sockinetbuf>(sockbuf::sock_dgram);
        m_unix = std::make_unique<sockunixbuf>(sockbuf::sock_stream);
        const std::pair<const char*, sockbuf*> sockets[] = {
            {"RPC", m_tcp.get()}, {"UPD", m_udp.get()}, {"UNIX", m_unix.get()}};
        for (const auto& socket : sockets) {
            socket.second->closeonexec(true);
            int fd = socket.second->sd();
            m_core.TriggerAction("SetSockOpt", socket.first, nullptr, &fd);
        }

        // Exactly the port of the setting: a port that another process
        // holds ends the start instead of moving the server elsewhere.
        m_tcp->reuseaddr(true);
        m_tcp->bind(port);
        m_tcp->listen(kTcpBacklog);
        m_tcp->nbio(true);
        // No address reuse here: a datagram socket that shared the port
        // would get a share of every member's messages.
        m_udp->bind(port);
        m_udp->nbio(true);
        NUV_LOG(llNotice, _("RPC server listen on %s:%d"), m_tcp->localhost(),
                m_tcp->localport());

        const std::string path = m_core.SettingsValue("LOCAL_SOCKET_PATH");
        BindLocal(*m_unix, path);
        m_socketPath = path;
        NUV_LOG(llNotice, _("Local server listen on %s"), path.c_str());
        m_unix->listen(kUnixBacklog);
        m_unix->nbio(true);
        KeepReserve();
        return true;
    } catch (...) {
        LogCaughtByKind(llError, UnexpectedErrorText(NUV_SITE));
    }
    NUV_LOG(llError, _("Daemon will be terminated."));
    return false;
}

void CNUVDRpcSrv::RegisterCounters()
{
    const std::pair<unsigned long*, const char*> counters[] = {
        {&idx_RpcCommands, "RPC commands"},
        {&idx_RpcActive, "RPC active"},
        {&idx_RpcSessions, "RPC sessions"},
        {&idx_RpcProcessed, "RPC calls"},
        {&idx_RpcEncrypted, "RPC encrypted calls"},
        {&idx_RpcErrors, "RPC errors"},
        {&idx_RpcRequests, "RPC requests"},
        {&idx_LocalCommands, "Local commands"},
        {&idx_LocalProcessed, "Local calls"},
        {&idx_LocalQueued, "Local queue size"},
        {&idx_LocalRequests, "Local requests"},
        {&idx_LocalErrors, "Local errors"},
        {&idx_BroadcastProcessed, "Broadcast messages"},
        {&idx_BroadcastRequests, "Broadcast requests"},
        {&idx_BroadcastErrors, "Broadcast errors"},
    };
    INUVStatProvider& stats = Stats();
    for (const auto& counter : counters)
        *counter.first = stats.RegisterCounter(counter.second);
    stats.Set(idx_RpcCommands, _mapRpcCmds.size());
    stats.Set(idx_LocalCommands, _mapLocalCmds.size());
}

void CNUVDRpcSrv::Serve()
{
    const short listening = POLLIN | POLLERR | POLLHUP;
    pollfd fds[] = {
        {_evSessions, POLLIN | POLLERR, 0},
        {m_tcp ? m_tcp->sd() : -1, listening, 0},
        {m_unix ? m_unix->sd() : -1, listening, 0},
        {m_udp ? m_udp->sd() : -1, listening, 0},
        {SessionStarter().fd(), POLLIN, 0},
        {TaskProcessWatch(), POLLIN, 0},
    };
    pollfd& sessions = fds[0];
    pollfd& tcp = fds[1];
    pollfd& local = fds[2];
    pollfd& udp = fds[3];
    pollfd& starter = fds[4];
    pollfd& tasks = fds[5];
    CLoopWatch<sizeof fds / sizeof fds[0]> watch(fds);

    bool reloadWaits = false;
    while (!m_core.IfSigTerm() && !m_core.IfSigInt()) {
        try {
            if (m_core.IfSigHup()) {
                // The flag stays up until the reload, so a reload that waits
                // for a switch's search is tried again at short intervals.
                std::unique_lock<std::mutex> search(ServerSearchLock(), std::try_to_lock);
                reloadWaits = !search.owns_lock();
                if (!reloadWaits) {
                    NUV_LOG(llNotice, _("SIGHUP reload settings"));
                    std::lock_guard<std::mutex> guard(nuvdcoremtx());
                    // A file the server refuses leaves it, and its
                    // sessions, the settings from before.
                    if (ReloadSettings(m_core))
                        SessionStarter().Reload();
                }
            }
            const bool resting = Clock::now() < _acceptPausedUntil;
            tcp.events = resting ? 0 : listening;
            local.events = resting ? 0 : listening;
            const int timeout = reloadWaits || resting ? kReapPollMs : kIdlePollMs;
            NUV_TRACE("RPC server poll for %d ms", timeout);
            const int ready = watch.Wait(timeout, &m_signalsBefore);
            NUV_TRACE("RPC server poll ended");
            if (ready > 0) {
                if (local.revents & POLLIN)
                    AcceptLocalCall();
                else if (local.revents & (POLLERR | POLLHUP))
                    NUV_LOG(llError, _("Local socket error detected."));
                if (sessions.revents & POLLIN) {
                    NUV_LOG(llDebug, "Session completed event!");
                    eventfd_t ended = 0;
                    eventfd_read(_evSessions, &ended);
                    ReapSessions(false);
                }
                if (tcp.revents & POLLIN) {
                    if (AcceptRpcConnection())
                        break; // this is a session process whose session has ended
                } else if (tcp.revents & (POLLERR | POLLHUP)) {
                    throw ENUVError(_("RPC socket error detected."), "");
                }
                if (udp.revents & POLLIN)
                    ProcessBroadcastMessage();
            }
            // A session tells of its end just before it exits, so it may
            // still run at the wake-up; and a session killed tells nothing:
            // every session's end comes from the starter.
            if (_childEnded != 0 || (starter.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                _childEnded = 0;
                ReapSessions(false);
            }
            // The host's queued work and reconfigurations are the task
            // process's: without it the set has failed, and its service
            // manager, which learns it from the exit status, starts it anew.
            if ((tasks.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const WatchedProcess state = ReadTaskProcessWatch();
                if (state == WatchedProcess::kStopped) {
                    NUV_LOG(llNotice, _("The task process has stopped."));
                    ReleaseTaskProcessWatch();
                    tasks.fd = -1;
                } else if (state == WatchedProcess::kEnded) {
                    NUV_LOG(llError, _("The task process has ended without being stopped."));
                    NUV_LOG(llError, _("Daemon will be terminated."));
                    m_result = kServerFailed;
                    break;
                }
            }
            // A server that can serve no connection any more has failed:
            // its service manager learns it from the exit status. Not so
            // when it was told to stop: a Ctrl-C in the foreground ends the
            // starter at once, beside the server.
            if (!SessionStarter().Running() && !m_core.IfSigTerm() && !m_core.IfSigInt())
                throw ENUVError(_("The process that starts the RPC sessions has ended."), "");
        } catch (...) {
            // Only a stop asked for (SIGTERM, SIGQUIT) is a clean end: any
            // other leaves the host without its server, which its service
            // manager learns from the exit status.
            m_result = kServerFailed;
            LogCaughtByKind(llWarning, _("Unexpected error in main RPC loop."));
            break;
        }
    }
}

void CNUVDRpcSrv::TakeLoopSignals()
{
    // The signals the loop acts on are let in only while it waits, so one
    // that comes between the test of its flag and the wait ends the wait;
    // taken before any thread of the server starts, so that the threads
    // leave them to the loop.
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signo : {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&taken, signo);
    pthread_sigmask(SIG_BLOCK, &taken, &m_signalsBefore);
    struct sigaction ended {};
    ended.sa_handler = OnChildEnded;
    sigemptyset(&ended.sa_mask);
    ended.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &ended, nullptr);
}

void CNUVDRpcSrv::AcceptLocalCall()
{
    // A call that cannot be taken is dropped; the server goes on serving.
    try {
        const int fd = AcceptFrom(*m_unix);
        if (fd < 0)
            return;
        NUV_LOG(llDebug, "New local call received!");
        m_localSession.QueueCall(fd);
        NUV_LOG(llDebug, "New local call queued!");
    } catch (...) {
        LogCaughtByKind(llWarning, UnexpectedErrorText(NUV_SITE));
    }
}

bool CNUVDRpcSrv::AcceptRpcConnection()
{
    try {
        const int fd = AcceptFrom(*m_tcp);
        if (fd < 0)
            return false;
        const in_addr_t peer = PeerOf(fd);
        const in_addr_t group = PeerGroup(peer);
        // Sessions that ended without telling (killed) free their places
        // before anybody is refused.
        ReapSessions(false);
        if (!SessionAllowed(peer, group)) {
            close(fd);
            return false;
        }
        const bool ended = ProcessRPCSession(StreamOf<iosockinet>(fd).release());
        if (!ended && !_lstRpcSess.empty()) {
            _sessionPeers[_lstRpcSess.back()].group = group;
            _sessionOrder.push_back(_lstRpcSess.back());
        }
        return ended;
    } catch (...) {
        // A session process ends with its session; the server only loses
        // the connection it could not serve, whatever the shortage was.
        if (IsNUVDRpcChild())
            throw;
        LogCaughtByKind(llWarning, UnexpectedErrorText(NUV_SITE));
    }
    return false;
}

bool CNUVDRpcSrv::ProcessRPCSession(iosockinet* socket)
{
    if (socket == nullptr)
        return false;
    std::unique_ptr<iosockinet> owned(socket);
    NUV_LOG(llDebug, "New connection accepted!");
    if (!m_core.TriggerAction("RPCFork", "prefork", nullptr, nullptr))
        throw ENUVError(NUV_FMT(_("Failed to fork. %s"), _("Prefork trigger error")), "");
    const pid_t pid = SessionStarter().StartSession((*owned)->sd());
    if (pid < 0)
        throw ENUVError(NUV_FMT(_("Failed to fork. %s"), _("System error")), "");
    owned.reset();
    _rpcSessAdd(pid);
    m_core.TriggerAction("RPCFork", "parent", nullptr, nullptr);
    return false;
}

void CNUVDRpcSrv::LeaveServer()
{
    // From here on every process is a session's or on its way to be one:
    // none of them cleans up after the server.
    SetNUVDRpcChild();
    if (_reserveFd >= 0)
        close(_reserveFd);
    _reserveFd = -1;
    if (_authenticatedPipe[0] >= 0)
        close(_authenticatedPipe[0]);
    _authenticatedPipe[0] = -1;
    m_tcp.reset();
    m_udp.reset();
    m_unix.reset();
    m_localSession.Release();
    // Nor does a session keep a later start of nuvd waiting, nor wake the
    // task process, nor keep it from seeing the server's end.
    CloseStartLock();
    ReleaseEvTasks();
    ReleaseEvReconf();
    ReleaseTaskProcessWatch();
    ReleaseServerWatch();
    // A Ctrl-C in the foreground reaches the whole process group: the server
    // ends in order, its sessions and their starter at once.
    signal(SIGINT, SIG_DFL);
}

void CNUVDRpcSrv::ServeSession(int connection)
{
    try {
        RunSession(StreamOf<iosockinet>(connection));
    } catch (...) {
        // A session fails this way before it serves its first request (its
        // Kerberos set-up, a plug-in refusing it): each connection of any
        // peer would cost a line.
        SessionLog().Unauthenticated("failed", llWarning,
                                     CaughtByKind(_("Unexpected error in main RPC loop.")));
    }
}

void CNUVDRpcSrv::RunSession(std::unique_ptr<iosockinet> socket)
{
    // From the accept on, not from after the name look-up below.
    StartAuthenticationDeadline((*socket)->sd());
    signal(SIGCHLD, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &m_signalsBefore, nullptr);
    // A session ends soon after its starter, which ends with the server:
    // a server killed or failed leaves no session behind, while one that
    // was stopped waits for its sessions before the starter goes.
    SessionStarter().EndWithStarter();
    // Every call's body passes through several copies of its size here.
    KeepFreedHeap();

    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    const unsigned long dest = log.dest;
    log.dest = 0;
    log.CloseLog();
    const auto started = std::chrono::steady_clock::now();
    std::string peer = (*socket)->peerhost();
    const bool slow = std::chrono::steady_clock::now() - started > kSlowResolution;
    const int port = (*socket)->peerport();
    // The name the resolver gave becomes part of a file name.
    if (!IsPlainHostName(peer)) {
        const sockinetaddr address = (*socket)->peeraddr();
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        peer = text;
    }
    const std::string current = log.strLogFile();
    log.dest = dest;
    SessionLog().SetPeer(PeerGroupOf((*socket)->sd()));
    SessionLog().Begin(NUV_FMT("%s/rpc-%s.%s", GetFilePath(current).c_str(), peer.c_str(),
                               GetFileExt(current).c_str()));
    // The peer may answer its own name's look-up slowly.
    if (slow)
        SessionLog().Unauthenticated(
            "slow", llWarning, _("Name resolution has taken a long time. Something wrong with network?"));

    if (CNUVApplication* application = getApplication())
        application->SetProcTitle(NUV_FMT("RPC %s:%d", peer.c_str(), port));
    NUV_LOG(llDebug, "Sanity Forget Admin");
    m_core.ForgetAdmin();
    m_core.SetSettingsValue("NUV_SUB_DIR", "/var/tmp");
    NUV_LOG(llDebug, "Change NUV_SUB_DIR to %s", m_core.SettingsValue("NUV_SUB_DIR").c_str());
    if (!m_core.TriggerAction("RPCFork", "child", nullptr, nullptr))
        throw ENUVError(NUV_FMT(_("Failed to fork. %s"), _("Child fork trigger error")), "");

    m_session = std::make_unique<CNUVRpcSession>(m_core, socket.release());
    m_session->Execute();
}

bool CNUVDRpcSrv::CheckSessions(bool wait) { return ReapSessions(wait) != 0; }

size_t CNUVDRpcSrv::ReapSessions(bool wait)
{
    size_t reaped = 0;
    std::lock_guard<std::mutex> guard(_mtxRpcSess);
    std::vector<CNDSessionStarter::Ended> ended;
    bool following = SessionStarter().TakeEnded(ended, false);
    for (;;) {
        for (const CNDSessionStarter::Ended& end : ended) {
            const auto listed = std::find(_lstRpcSess.begin(), _lstRpcSess.end(), end.pid);
            if (listed == _lstRpcSess.end())
                continue;
            const int status = end.status;
            if (WIFEXITED(status))
                NUV_LOG(llDebug, "Child RPC session process %d terminated normally with exit code %d.",
                        end.pid, WEXITSTATUS(status));
            else if (WIFSIGNALED(status))
                NUV_LOG(llDebug, "Child RPC session process %d was terminated by signal %d.", end.pid,
                        WTERMSIG(status));
            _sessionPeers.erase(end.pid);
            _sessionOrder.remove(end.pid);
            _lstRpcSess.erase(listed);
            ++reaped;
        }
        ended.clear();
        // Without the starter no end is ever told: the sessions are no
        // longer the server's to wait for.
        if (!following) {
            reaped += _lstRpcSess.size();
            _sessionPeers.clear();
            _sessionOrder.clear();
            _lstRpcSess.clear();
        }
        if (!wait || _lstRpcSess.empty())
            break;
        following = SessionStarter().TakeEnded(ended, true);
    }
    Stats().Set(idx_RpcActive, _lstRpcSess.size());
    return reaped;
}

void CNUVDRpcSrv::ProcessBroadcastMessage()
{
    INUVStatProvider& stats = Stats();
    sockaddr_in from{};
    try {
        char buffer[kBroadcastDatagramLimit];
        socklen_t fromSize = sizeof from;
        // With MSG_TRUNC the size is the datagram's, also when it did not
        // fit: such a datagram is refused, never taken in part.
        const ssize_t size = recvfrom(m_udp->sd(), buffer, sizeof buffer, MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        stats.Inc(idx_BroadcastRequests);
        if (size < 0)
            throw sockerr(errno, "recvfrom");
        const nuv_broadcast message = DecodeBroadcast(buffer, static_cast<size_t>(size));

        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        const int port = ntohs(from.sin_port);
        nuv_rpc_request request;
        request.header = message.header;
        request.name = message.name;
        if (message.hasArgument)
            request.addArg(message.name, message.argument);
        request.addArg("peeraddr", address);
        request.addArg("peerport", std::to_string(port));
        NUV_LOG(llDebug, "Process broadcast message '%s' from %s:%d.",
                LoggedText(message.body).c_str(), address, port);
        stats.Inc(idx_BroadcastProcessed);

        // Every host takes these from anybody: the text goes to the log
        // only escaped and cut.
        if (!m_core.TriggerAction("BroadcastMessage", message.name, nullptr, &request))
            throw ENUVError(NUV_FMT(_("Error processing broadcast message '%s'."),
                                    LoggedText(message.body).c_str()),
                            "");
        const std::string reply = request.resByName(message.name);
        if (reply.empty())
            return;
        NUV_LOG(llDebug, "Send broadcast response '%s' to %s:%d.", reply.c_str(), address, port);
        const std::string datagram = BroadcastReply(message.header, reply);
        if (sendto(m_udp->sd(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&from), fromSize) < 0)
            throw sockerr(errno, "sendto");
    } catch (...) {
        // Anybody may send datagrams, under any sender's address: counted
        // each, logged once a minute per sender.
        stats.Inc(idx_BroadcastErrors);
        LogLimited(_refusedDatagrams, AddressText(from.sin_addr.s_addr), llWarning,
                   CaughtByKind(UnexpectedErrorText(NUV_SITE)));
    }
}

void CNUVDRpcSrv::Fini()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    m_running = false;
    try {
        m_core.TriggerAction("RpcServerStop", "client", nullptr, nullptr);
        if (!IsNUVDRpcChild()) {
            // Not through the streams: a socket that never connected
            // refuses the shutdown, which must not stop the rest.
            for (const auto* listener : {m_tcp.get(), m_udp.get()})
                if (listener != nullptr)
                    shutdown(listener->sd(), SHUT_RDWR);
            if (m_unix)
                shutdown(m_unix->sd(), SHUT_RDWR);
            // A server that failed does not wait for its sessions: the end
            // of their starter tells each of them to end, as a stop does,
            // and each does within seconds. One that was stopped waits for
            // them.
            if (m_result != 0)
                SessionStarter().Stop();
            m_localSession.Release();
            ServerSwitch().Stop();
            if (!m_socketPath.empty())
                unlink(m_socketPath.c_str());
            CheckSessions(true);
            SessionStarter().Stop();
            // No thread sends to the starter any more.
            SessionStarter().Close();
        } else if (!m_session) {
            // A session process that served nothing still has to be reaped.
            eventfd_write(_evSessions, 1);
        }
        m_core.UnregisterTrigger("BroadcastMessage", kBroadcastHandler, BroadcastMessage);
        _mapRpcCmds.clear();
        _mapLocalCmds.clear();
    } catch (...) {
        LogCaughtByKind(llError, UnexpectedErrorText(NUV_SITE));
    }
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

} // namespace NUV

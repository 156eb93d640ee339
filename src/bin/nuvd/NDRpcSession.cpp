// The daemon's side of one RPC connection, served in its session process.
#include "NDRpcSrv.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "NDSessionLog.h"
#include "NDSessionStarter.h"
#include "NUVConvert.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLinuxCaps.h"
#include "NUVLogProvider.h"
#include "NUVService.h"
#include "NUVStats.h"
#include "NUVUser.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The body is read in growing pieces, the first of this size, so a peer
// that announces a long body and sends little costs no more than it sent.
constexpr size_t kBodyPiece = 65536;
// What one read for a header takes in: a short request's body comes with
// its header, in one system call.
constexpr size_t kHeaderRead = 8192;

// Before authentication a peer has a purpose only for the handshake and
// "rpc-auth", whose AP-REQ is a small string: a larger body is refused
// before anything of it is read or decoded.
constexpr uint64_t kUnauthenticatedBodyLimit = 16384 + 1024;
// And it has this long to authenticate; then the connection goes. A
// client authenticates with its second request: one that has been refused
// this many requests before does not mean to, and goes at once.
constexpr unsigned kAuthenticationSeconds = 30;
constexpr unsigned kRefusedBeforeAuthentication = 8;
// A session told to end (its peer late, SIGTERM) has this long to end on
// its own, its lines logged; then the process ends wherever it is: it may
// be blocked where no closed connection reaches it (a name look-up, a
// library's set-up).
constexpr unsigned kEndingSeconds = 3;
// The exit status of a session process ended that way.
constexpr int kCutShortExit = 2;

volatile sig_atomic_t _unauthenticatedFd = -1;
volatile sig_atomic_t _sessionFd = -1;
volatile sig_atomic_t _authenticationLate = 0;
volatile sig_atomic_t _ending = 0;
bool _deadlineStarted = false;
struct sigaction _termination[NSIG];

void EndSoon(int fd, int how)
{
    if (_ending != 0)
        return;
    _ending = 1;
    if (fd >= 0)
        shutdown(fd, how);
    alarm(kEndingSeconds);
}

void OnAlarm(int)
{
    if (_ending != 0)
        _exit(kCutShortExit);
    const int saved = errno;
    const int fd = _unauthenticatedFd;
    if (fd >= 0) {
        _authenticationLate = 1;
        EndSoon(fd, SHUT_RDWR);
    }
    errno = saved;
}

// The request being served is answered; the session ends at the next.
void OnTermination(int signo)
{
    const int saved = errno;
    const struct sigaction& before = _termination[signo];
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL &&
        before.sa_handler != SIG_IGN)
        before.sa_handler(signo);
    EndSoon(_sessionFd, SHUT_RD);
    errno = saved;
}

void StopAuthenticationDeadline()
{
    // A signal already on its way then finds no connection to close.
    _unauthenticatedFd = -1;
    if (_ending == 0)
        alarm(0);
}

[[noreturn]] void ThrowProtocolError() { throw ENUVError(NUV_CORE_TEXT("RPC Protocol error."), ""); }

void Count(unsigned long index)
{
    if (INUVStatProvider* stats = INUVStatProvider::GetStatProvider())
        stats->Inc(index);
}

// The address and port of one end of the socket.
void EndOf(int fd, bool peer, std::string& host, int& port)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int done = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                          : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (done != 0 || address.sin_family != AF_INET)
        return;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    host = text;
    port = ntohs(address.sin_port);
}

} // namespace

void StartAuthenticationDeadline(int fd)
{
    if (_deadlineStarted)
        return;
    _deadlineStarted = true;
    struct sigaction handler {};
    handler.sa_handler = OnAlarm;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGALRM, &handler, nullptr);
    // The core's flag is still set: the libraries that look at it stop too;
    // and the request being served runs on to its answer.
    handler.sa_handler = OnTermination;
    handler.sa_flags = SA_RESTART;
    sigaddset(&handler.sa_mask, SIGALRM);
    for (const int signo : {SIGTERM, SIGQUIT})
        sigaction(signo, &handler, &_termination[signo]);
    _sessionFd = fd;
    _unauthenticatedFd = fd;
    alarm(kAuthenticationSeconds);
}

CNUVRpcSessionHandle::~CNUVRpcSessionHandle() { conn.reset(); }

CNUVRpcSession::CNUVRpcSession(INUVCore& core, iosockinet* stream) : m_core(core), m_stream(stream)
{
}

CNUVRpcSession::~CNUVRpcSession()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    Fini();
    WipeAndClear(m_request);
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

int CNUVRpcSession::fd() const { return m_stream ? (*m_stream)->sd() : -1; }

void CNUVRpcSession::Execute()
{
    if (!Init())
        return;
    m_krb5.Init(m_core.SettingsValue("NUVD_USER"), m_core.hostName(), "");
    Log("started", llNotice,
        NUV_FMT(_("RPC session started for %s:%d"), m_handle->peerhost.c_str(), m_handle->peerport));
    StartAuthenticationDeadline(fd());
    // What each request may cost the log. Until the peer has authenticated
    // every line passes SessionLog(): a line a minute for each kind of line
    // and peer, the number left out written with the next, whatever the
    // peer sends and however many connections it makes ("RPC session
    // started for %s:%d", "Processed %s: %s", "Maintenance mode
    // requested.", "RPC error: %s", "RPC session completed for %s:%d", the
    // peer's deadline and its refused requests, the session's own failures
    // to start or end; a request's name makes a kind of its own only when
    // it names a command); and a connection goes after
    // kRefusedBeforeAuthentication refused requests. Once it has
    // authenticated each of its lines is written. Either way the peer's
    // text in a line (a name, an error text built from one, a principal)
    // takes at most kLoggedTextLimit bytes, its control characters escaped.
    try {
        while (WaitRequest()) {
            try {
                GetRequest();
                ProcessRFlags();
                ExecuteRequest();
                ClearRFlags();
                SendResponse();
            } catch (const ENUVKrb5ServerError& e) {
                ClearRFlags();
                // The library's details (key versions, replays) are for the
                // log, not for the peer.
                SendError(e.msg(), e.what());
            } catch (const std::exception& e) {
                ClearRFlags();
                SendError(e.what());
            }
            GiveBackLargeBody(m_body);
            if (m_endAfterReply)
                break;
        }
    } catch (...) {
        NUV_LOG(llDebug, "CNUVRpcSession::Execute error");
    }
    StopAuthenticationDeadline();
    if (_authenticationLate != 0 && m_handle)
        Log("late", llWarning,
            NUV_FMT(_("RPC peer %s:%d did not authenticate within %d seconds."),
                    m_handle->peerhost.c_str(), m_handle->peerport,
                    static_cast<int>(kAuthenticationSeconds)));
    if (m_handle)
        Log("completed", llNotice,
            NUV_FMT(_("RPC session completed for %s:%d"), m_handle->peerhost.c_str(),
                    m_handle->peerport));
    Fini();
}

bool CNUVRpcSession::Init()
{
    try {
        m_handle = std::make_unique<CNUVRpcSessionHandle>();
        const int on = 1;
        setsockopt(fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        EndOf(fd(), false, m_handle->localhost, m_handle->localport);
        EndOf(fd(), true, m_handle->peerhost, m_handle->peerport);
        // The server's session process has named it already: finding out
        // costs a listing of the host's addresses.
        if (!SessionLog().HasPeer())
            SessionLog().SetPeer(PeerGroupOf(fd()));
        m_handle->conn = std::make_shared<CNUVConnection>(m_core, NUVAuthCCache, ncLdap | ncKadmin);
        return true;
    } catch (const std::exception& e) {
        Log("failed", llError, e.what());
        m_handle.reset();
        return false;
    }
}

void CNUVRpcSession::Fini()
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_handle) {
        m_user.reset();
        m_svc.reset();
        try {
            m_krb5.Destroy();
            m_handle.reset();
            m_stream.reset();
        } catch (const std::exception& e) {
            Log("failed", llError, e.what());
            m_handle.reset();
            static_cast<void>(m_stream.release());
        }
    }
    m_stream.reset();
    eventfd_write(_evSessions, 1);
}

bool CNUVRpcSession::WaitRequest()
{
    // The last request's arguments may hold a password ("pw").
    WipeAndClear(m_request);
    while (m_ahead.size() < sizeof m_request.header) {
        char bytes[kHeaderRead];
        const ssize_t n = read(fd(), bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        m_ahead.append(bytes, static_cast<size_t>(n));
    }
    std::memcpy(&m_request.header, m_ahead.data(), sizeof m_request.header);
    m_ahead.erase(0, sizeof m_request.header);
    Count(idx_RpcRequests);
    // A body longer than either side ever sends is not read at all: the
    // stream cannot be followed past it.
    if (!m_request.header.isValid() || m_request.header.length > NUV_RPC_BODY_LIMIT ||
        (m_privKind == 0 && m_request.header.length > kUnauthenticatedBodyLimit)) {
        SendError(NUV_CORE_TEXT("RPC Protocol error."));
        return false;
    }
    return true;
}

bool CNUVRpcSession::ReadBody(uint64_t length)
{
    // What came with the header first.
    uint64_t at = std::min<uint64_t>(length, m_ahead.size());
    if (m_body.size() < at)
        m_body.resize(static_cast<size_t>(at));
    m_ahead.copy(&m_body[0], static_cast<size_t>(at));
    m_ahead.erase(0, static_cast<size_t>(at));
    while (at < length) {
        // The buffer doubles at most, so a long body is moved once over.
        const size_t piece =
            static_cast<size_t>(std::min<uint64_t>(length - at, std::max<uint64_t>(at, kBodyPiece)));
        if (m_body.size() < at + piece)
            m_body.resize(at + piece);
        if (_nread(fd(), &m_body[at], static_cast<int>(piece)) < 0)
            return false;
        at += piece;
    }
    return true;
}

void CNUVRpcSession::GetRequest()
{
    const nuv_rpc_header& header = m_request.header;
    // Without a body the call would still carry the previous request's name.
    if (header.length == 0)
        ThrowProtocolError();
    if (!ReadBody(header.length)) {
        m_endAfterReply = true;
        ThrowProtocolError();
    }
    NUV_LOG(llDebug, "Received request, msg %d, size %d", header.type, static_cast<int>(header.length));
    const char* body = m_body.data();
    size_t size = static_cast<size_t>(header.length);
    CNUVKrb5Bytes opened;
    if (header.type == rmSecRequest && m_krb5.isSecured()) {
        m_krb5.decode(body, size, opened);
        body = opened.data();
        size = opened.size();
    } else if (header.type != rmRequest && header.type != rmSecRequest) {
        ThrowProtocolError();
    } else if (header.type == rmRequest && m_krb5.isSecured()) {
        // Plain requests end with securing: none gets into a session that
        // the peer's key protects.
        ThrowProtocolError();
    }
    m_request.name.clear();
    DecodeRpcBody(body, size, m_request.name, m_request.args);
    m_request.state = rsSent;
}

void CNUVRpcSession::ProcessRFlags()
{
    m_rflags = m_request.argByName("rflags");
    NUV_LOG(llDebug, "rflags = %s", LoggedText(m_rflags).c_str());
    if (m_rflags.find('m') != std::string::npos) {
        if (CNUVCore* own = dynamic_cast<CNUVCore*>(&m_core))
            own->SetMaintenanceMode(true);
        Log("maintenance", llNotice, _("Maintenance mode requested."));
    }
}

void CNUVRpcSession::ClearRFlags()
{
    if (CNUVCore* own = dynamic_cast<CNUVCore*>(&m_core))
        own->SetMaintenanceMode(false);
}

void CNUVRpcSession::ExecuteRequest()
{
    Log(LineKind("processed", m_request.name, _mapRpcCmds), llNotice,
        NUV_FMT(NUV_KEPT_TEXT("Processed %s: %s"), rpcmsgtype2str(m_request.header.type),
                LoggedText(m_request.name).c_str()));
    const auto found = _mapRpcCmds.find(m_request.name);
    if (found == _mapRpcCmds.end())
        throw ENUVError(NUV_FMT(_("Unknown RPC command '%s'"), m_request.name.c_str()), "");
    const std::shared_ptr<CNUVRpcCommand> command = found->second;
    NUV_LOG(llDebug, "RPC Command PrivKind %d, RPC session PrivKind %d", command->kind(),
            static_cast<int>(m_privKind));
    CheckCommandAllowed(*this, m_request.name, *command);
    // Until "rpc-creds" has found the peer's account in the directory and
    // the process has taken its ids, a user's session runs only what the
    // unauthenticated run, under the daemon's account.
    if (m_accountPending && command->kind() != 0 && m_request.name != "rpc-creds")
        throw ENUVPermError(_("The user isn't allowed to use RPC"), "");
    Count(idx_RpcProcessed);
    if (m_request.header.type == rmSecRequest)
        Count(idx_RpcEncrypted);
    command->Run(m_request, this, &handle().conn);
}

void CNUVRpcSession::SendResponse()
{
    if (!m_request.good()) {
        SendError(m_request.error);
        return;
    }
    const bool encrypt = m_request.header.type == rmSecRequest && m_krb5.isSecured();
    const std::string body = EncodeRpcBody(m_request.name, m_request.results);
    CNUVKrb5Bytes sealed;
    if (encrypt)
        m_krb5.encode(body.data(), body.size(), sealed);
    const char* data = encrypt ? sealed.data() : body.data();
    const size_t size = encrypt ? sealed.size() : body.size();
    m_request.header.type = encrypt ? rmSecResponse : rmResponse;
    m_request.header.length = size;
    NUV_LOG(llDebug, "Send response, msg %d, size %d", m_request.header.type,
            static_cast<int>(size));
    Write(m_request.header, data, size);
}

void CNUVRpcSession::SendError(const std::string& text, const std::string& logged)
{
    Log(LineKind("error", m_request.name, _mapRpcCmds), llWarning,
        NUV_FMT(_("RPC error: %s"), LoggedText(logged.empty() ? text : logged).c_str()));
    Count(idx_RpcErrors);
    if (m_privKind == 0 && ++m_refused == kRefusedBeforeAuthentication && m_handle) {
        m_endAfterReply = true;
        Log("refused", llWarning,
            NUV_FMT(_("RPC peer %s:%d was refused %d requests without authenticating: the "
                      "connection is closed."),
                    m_handle->peerhost.c_str(), m_handle->peerport, static_cast<int>(m_refused)));
    }
    Write(nuv_rpc_header::make(rmError, text.size()), text.data(), text.size());
}

void CNUVRpcSession::Log(const std::string& kind, NUVLogLevel level, const std::string& text)
{
    if (m_privKind == 0)
        SessionLog().Unauthenticated(kind, level, text);
    else
        SessionLog().Put(level, text);
}

void CNUVRpcSession::Write(const nuv_rpc_header& header, const char* body, size_t size)
{
    if (!WriteRpcFrame(fd(), header, body, size))
        throw ENUVError(NUV_FMT("%s", strerror(errno)), "");
}

void CNUVRpcSession::Authenticate()
{
    const std::string principal = m_krb5.Authenticate(m_request.argByName("AP-REQ"));
    m_krb5.SetupAuthConn(fd());
    m_privKind = 1;
    SessionLog().Authenticated();
    SessionLog().Put(llNotice, NUV_FMT(_("Authentication completed for '%s'."),
                                       LoggedText(principal).c_str()));
    StopAuthenticationDeadline();
    NoteSessionAuthenticated();
    m_service = m_core.ValidateValue("ServiceName", &principal, nullptr, nullptr, nullptr);
    if (m_service)
        return;
    try {
        m_accountPending = LocalAccountOf(userId()) != nullptr;
    } catch (...) {
        // A peer without an account here has nothing to be served as.
        m_endAfterReply = true;
        throw;
    }
}

const passwd* CNUVRpcSession::LocalAccountOf(const std::string& name)
{
    const std::string logged = LoggedText(name);
    const passwd* account = getpwnam(name.c_str());
    if (account == nullptr)
        throw ENUVError(NUV_FMT(_("User '%s' not found."), name.c_str()), "");
    // A principal named like a system account (root, the daemon's own)
    // gains none of its rights: the session stays under the daemon's.
    unsigned minimum = 1000;
    str2u(m_core.SettingsValue("MINIMUM_UID"), minimum);
    if (account->pw_uid < minimum || account->pw_uid == getuid()) {
        NUV_LOG(llWarning, _("User '%s' (%d) is a system account: the session keeps the daemon's account."),
                logged.c_str(), static_cast<int>(account->pw_uid));
        return nullptr;
    }
    return account;
}

void CNUVRpcSession::SwitchToUser()
{
    const std::string name = userId();
    const std::string logged = LoggedText(name);
    NUV_LOG(llDebug, "Switch to user '%s'", logged.c_str());
    const passwd* account = LocalAccountOf(name);
    if (account == nullptr) {
        m_accountPending = false;
        return;
    }
    // The process takes the ids of the account the directory names; the
    // name service (whose entry also brings the groups) may have taken
    // another entry of the name, one that any member host's root could
    // write: then the session serves nothing.
    const uid_t uid = m_user->uid();
    const gid_t gid = m_user->gid();
    if (account->pw_uid != uid || account->pw_gid != gid)
        throw ENUVError(NUV_FMT(_("The system's account of user '%s' (uid %u, gid %u) is not the "
                                  "directory's (uid %u, gid %u)."),
                                name.c_str(), static_cast<unsigned>(account->pw_uid),
                                static_cast<unsigned>(account->pw_gid), static_cast<unsigned>(uid),
                                static_cast<unsigned>(gid)),
                        "");
    LinuxCapMod(CAP_SETUID, lcEffective | lcPermitted, CAP_SET);
    LinuxCapMod(CAP_SETGID, lcEffective | lcPermitted, CAP_SET);
    NUV_LOG(llNotice, _("Switch to user '%s' (%d)."), logged.c_str(), static_cast<int>(uid));
    // The account's own groups replace the daemon's.
    if (initgroups(name.c_str(), gid) != 0)
        throw ENUVError(NUV_FMT(_("Failed to initgroups(%s): %m."), name.c_str()), "");
    if (setgid(gid) != 0)
        throw ENUVError(NUV_FMT(_("Failed to setgid(%d): %m."), static_cast<int>(gid)), "");
    if (prctl(PR_SET_KEEPCAPS, 1) != 0)
        throw ENUVError(_("Failed to prctl(PR_SET_KEEPCAPS)"), "");
    if (setuid(uid) != 0)
        throw ENUVError(NUV_FMT(_("Failed to setuid(%d): %m."), static_cast<int>(uid)), "");
    LinuxCapsClear(lcEffective | lcPermitted | lcInheritable);
    m_accountPending = false;
    // The kernel forgets the signal of the parent's end with the ids.
    SessionStarter().EndWithStarter();
}

void CNUVRpcSession::Authorize()
{
    EnsureConnection();
    const std::string principal = userId();
    if (principal == "admin/admin") {
        m_privKind = 4;
    } else if (m_service) {
        m_svc = std::make_shared<CNUVService>(handle().conn);
        if (!m_svc->Get(principal, 0, true))
            throw ENUVError(
                NUV_FMT(_("Service '%s' is not found or is not a domain service."), principal.c_str()),
                "");
        m_privKind = 2;
    } else {
        m_user = std::make_shared<CNUVUser>(handle().conn);
        if (!m_user->Get(principal, 3, true)) {
            // The quiet read does not say that two entries hold the name.
            if (m_user->Ambiguous())
                throw ENUVError(
                    NUV_FMT(NUV_CORE_TEXT("Multiple users with the same name or uid '%s'."),
                            principal.c_str()),
                    "");
            throw ENUVError(
                NUV_FMT(_("User '%s' is not found or is not a domain user."), principal.c_str()), "");
        }
        if (m_accountPending) {
            try {
                SwitchToUser();
            } catch (...) {
                // Under the daemon's account, or half the peer's (its uid
                // without its groups), the session has nothing to serve.
                m_endAfterReply = true;
                throw;
            }
        }
        if (m_user->IsLocked())
            throw ENUVError(
                NUV_FMT(_("Insufficient access. User '%s' has locked."), principal.c_str()), "");
        if (m_user->CanLogin())
            m_privKind = 2;
        if (m_user->IsAdm())
            m_privKind = 3;
    }
    NUV_LOG(llDebug, "User %s authorized for privkind %d", LoggedText(principal).c_str(),
            static_cast<int>(m_privKind));
}

void CNUVRpcSession::EnsureConnection()
{
    CNUVRpcSessionHandle& own = handle();
    if (own.conn->IsConnected())
        return;
    if (IsSuperuser()) {
        const std::string principal = m_core.SettingsValue("NUVD_USER") + "/" + m_core.hostName();
        NUV_LOG(llDebug, "RPC LoginAdmin S(%s)", principal.c_str());
        m_core.SetCCache(false);
        m_core.SetSecret(principal, m_core.SettingsValue("SERVER_KEYTAB"));
        m_core.LoginAdmin(principal, NUVAuthKeytab, true);
        own.conn->Connect(NUVAuthKeytab, 0);
        NUV_LOG(llDebug, "RPC LoginAdmin S(%s) OK", principal.c_str());
    } else if (m_krb5.isCredsValid()) {
        const std::string user = userId();
        NUV_LOG(llDebug, "RPC LoginAdmin(%s)", LoggedText(user).c_str());
        m_core.SetCCache(true);
        m_core.LoginAdmin(user, NUVAuthCCache, true);
        own.conn->Connect(NUVAuthCCache, 0);
        NUV_LOG(llDebug, "RPC LoginAdmin(%s) OK", LoggedText(user).c_str());
    }
}

std::shared_ptr<CNUVConnection> CNUVRpcSession::conn()
{
    EnsureConnection();
    return handle().conn;
}

CNUVRpcSessionHandle& CNUVRpcSession::handle()
{
    if (!m_handle)
        throw ENUVCheckError(_("RPC session is not constructed."), "");
    return *m_handle;
}

nuv_rpc_request& CNUVRpcSession::request()
{
    handle();
    return m_request;
}

bool CNUVRpcSession::IsAuthenticated() { return handle(), m_privKind >= 1; }
bool CNUVRpcSession::IsAuthorized() { return handle(), m_privKind >= 2; }
bool CNUVRpcSession::IsAdmin() { return handle(), m_privKind >= 3; }
bool CNUVRpcSession::IsSuperuser() { return handle(), m_privKind >= 4; }
bool CNUVRpcSession::IsService() { return handle(), m_service; }
std::string CNUVRpcSession::userId() { return handle(), m_krb5.userId(); }
std::string CNUVRpcSession::localhost() { return handle().localhost; }
int CNUVRpcSession::localport() { return handle().localport; }
std::string CNUVRpcSession::peerhost() { return handle().peerhost; }
int CNUVRpcSession::peerport() { return handle().peerport; }

NUVRpcCommandMap& CNUVRpcSession::commands(const std::string& kind) { return DaemonCommandMap(kind); }

NUVRpcCommandMap& DaemonCommandMap(const std::string& kind)
{
    if (kind == "RPC")
        return _mapRpcCmds;
    if (kind == "LPC")
        return _mapLocalCmds;
    throw ENUVError(NUV_FMT(_("Unknown command map '%s'."), kind.c_str()), "");
}

void CheckCommandAllowed(INUVRpcSession& session, const std::string& name,
                         const CNUVRpcCommand& command)
{
    const auto forbidden = [&] {
        return ENUVPermError(NUV_FMT(_("RPC command '%s' is forbidden"), name.c_str()), "");
    };
    if (std::find(_lstRestricted.begin(), _lstRestricted.end(), name) != _lstRestricted.end())
        throw forbidden();
    switch (command.kind()) {
    case 0:
        break;
    case 1:
        if (!session.IsAuthenticated())
            throw ENUVPermError(_("The user isn't allowed to use RPC"), "");
        break;
    case 2:
        if (!session.IsAuthorized())
            throw ENUVPermError(_("The user isn't allowed to use RPC"), "");
        break;
    case 3:
        if (!session.IsAdmin())
            throw ENUVPermError(
                NUV_CORE_TEXT("Insufficient access. The user should have administrator privilege."),
                "");
        break;
    case 4:
        if (!session.IsSuperuser())
            throw ENUVPermError(_("User must be superuser"), "");
        break;
    default:
        // A kind no session can hold is no kind that nobody needs.
        throw forbidden();
    }
}

} // namespace NUV

// The "nuv-rpc" interface object and its connections to the daemons.
#include "NUVRpcConnection.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "INUVCore.h"
#include "NUVConsole.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVRpcUtils.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Written with a grave accent, as the daemon's tools have always shown it.
std::string NotConnectedText() { return _("RPC connection isn`t established."); }

std::string ProtocolErrorText() { return NUV_CORE_TEXT("RPC Protocol error."); }

// A failure of the socket layer, turned into the connection's error by
// Connect.
struct SocketFailure {
    int code;
    std::string text;
};

} // namespace

CNUVRpcWrapper::CNUVRpcWrapper(INUVCore& core) : INUVRpcWrapper(core) {}

CNUVRpcWrapper::~CNUVRpcWrapper() = default;

namespace {

constexpr size_t kBroadcastLimit = 16383;
constexpr size_t kReplyBuffer = 16384;
constexpr int kInterfaceBuffer = 4096;
constexpr int kMaxBroadcastNets = 20;

[[noreturn]] void ThrowSocketFailure()
{
    const int code = errno;
    throw SocketFailure{code, strerror(code)};
}

// The port the daemons listen on for broadcasts.
int BroadcastPort(INUVCore& core)
{
    const std::string text = core.SettingsValue("RPC_PORT");
    unsigned int port = 0;
    if (!str2uFitting(text, port) || port == 0 || port > 65535)
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Configuration parameter '%s' has invalid value '%s'."),
                                "RPC_PORT", text.c_str()),
                        "");
    return static_cast<int>(port);
}

// Takes one answer apart: a datagram of no more than a header is passed
// over; anything else must be a broadcast reply whose declared body is
// exactly what came after its header, or the answer is refused.
void TakeReply(const char* data, size_t size, std::list<std::string>& replies)
{
    if (size <= sizeof(nuv_rpc_header))
        return;
    nuv_rpc_header header;
    std::memcpy(&header, data, sizeof header);
    if (std::memcmp(header.magic, NUV_RPC_MAGIC, sizeof header.magic) != 0 ||
        header.type != rmBroadcastReply || header.length == 0 ||
        header.length != size - sizeof header)
        throw ENUVError(_("Invalid broadcast response."), "");
    replies.emplace_back(data + sizeof header, size - sizeof header);
}

} // namespace

int getBroadcastNets(uint32_t* addresses, int socket, ifreq* buffer, int bufferSize,
                     int maxAddresses)
{
    std::memset(buffer, 0, static_cast<size_t>(bufferSize));
    ifconf config{};
    config.ifc_len = bufferSize;
    config.ifc_req = buffer;
    if (ioctl(socket, SIOCGIFCONF, &config) < 0) {
        // "%m" stands for the system's text, as printf would write it.
        std::string reason = _("Failed to obtain network interfaces info:%m");
        const size_t mark = reason.find("%m");
        if (mark != std::string::npos)
            reason.replace(mark, 2, strerror(errno));
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Incorrect setup of name resolution system.\n%s"),
                                reason.c_str()),
                        "");
    }
    const int records = config.ifc_len / static_cast<int>(sizeof(ifreq));
    int found = 0;
    for (int i = 0; i < records && found < maxAddresses; ++i) {
        ifreq request = buffer[i];
        if (ioctl(socket, SIOCGIFFLAGS, &request) < 0) {
            NUV_LOG(llWarning, "%s", _("broadcast: ioctl (get interface flags)"));
            continue;
        }
        if ((request.ifr_flags & IFF_BROADCAST) == 0 || (request.ifr_flags & IFF_UP) == 0 ||
            buffer[i].ifr_addr.sa_family != AF_INET)
            continue;
        request = buffer[i];
        uint32_t address = 0;
        if (ioctl(socket, SIOCGIFBRDADDR, &request) == 0) {
            sockaddr_in broadcast;
            std::memcpy(&broadcast, &request.ifr_broadaddr, sizeof broadcast);
            address = broadcast.sin_addr.s_addr;
        }
        addresses[found++] = address;
    }
    return found;
}

int CNUVRpcWrapper::SendBroadcastMessage(const std::string& message,
                                         std::list<std::string>* replies, int timeout)
{
    if (message.size() + sizeof(nuv_rpc_header) > kBroadcastLimit)
        throw ENUVCheckError(NUV_CORE_TEXT("RPC string limit exceeded."), "");
    std::string reason;
    try {
        CFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (sock.get() < 0)
            ThrowSocketFailure();
        const int on = 1;
        if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
            ThrowSocketFailure();
        const int port = BroadcastPort(m_core);
        const nuv_rpc_header header = nuv_rpc_header::make(rmBroadcast, message.size());
        std::string datagram(reinterpret_cast<const char*>(&header), sizeof header);
        datagram += message;

        std::vector<ifreq> interfaces(kInterfaceBuffer / sizeof(ifreq));
        uint32_t nets[kMaxBroadcastNets];
        const int count = getBroadcastNets(nets, sock.get(), interfaces.data(),
                                           static_cast<int>(interfaces.size() * sizeof(ifreq)),
                                           kMaxBroadcastNets);
        std::vector<char> answer(kReplyBuffer);
        for (int i = 0; i < count; ++i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = nets[i];
            if (sendto(sock.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
                ThrowSocketFailure();
            if (replies == nullptr)
                continue;
            timeval wait{timeout > 0 ? timeout : 1, 0};
            if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
                ThrowSocketFailure();
            do {
                const ssize_t got = recv(sock.get(), answer.data(), answer.size(), 0);
                if (got < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
                        return static_cast<int>(replies->size());
                    if (errno == EINTR)
                        continue;
                    ThrowSocketFailure();
                }
                TakeReply(answer.data(), static_cast<size_t>(got), *replies);
            } while (timeout != 0);
        }
        return replies != nullptr ? static_cast<int>(replies->size()) : 0;
    } catch (const SocketFailure& failure) {
        reason = failure.text;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (int code) {
        reason = strerror(code);
    } catch (...) {
        NUV_LOG(llDebug, "SendBroadcastMessage 6");
        reason = "...";
    }
    throw ENUVError(NUV_FMT(_("Failed to send broadcast message '%s': %s"), message.c_str(),
                            reason.c_str()),
                    "");
}

std::shared_ptr<INUVRpcConnection> CNUVRpcWrapper::getConnection()
{
    return std::make_shared<CNUVRpcConnection>(m_core);
}

CNUVRpcConnection::CNUVRpcConnection(INUVCore& core) : m_core(&core) {}

CNUVRpcConnection::~CNUVRpcConnection()
{
    try {
        Disconnect();
    } catch (...) {
        NUV_LOG(llError, "%s", UnexpectedErrorText(NUV_SITE).c_str());
    }
    WipeAndFree(m_body);
    WipeAndFree(m_ahead);
}

NUVAuthType CNUVRpcConnection::AuthType() { return m_auth; }

int CNUVRpcConnection::getTimeout() const { return m_timeout; }

void CNUVRpcConnection::setTimeout(int seconds) { m_timeout = seconds; }

bool CNUVRpcConnection::IsConnected() { return m_connected; }

void CNUVRpcConnection::UseCredentialCache(const std::string& name) { m_cache = name; }

void CNUVRpcConnection::Open(const std::string& host)
{
    try {
        OpenSocket(host);
    } catch (const SocketFailure& failure) {
        throw ENUVRpcError(nullptr, NUV_FMT(_("Socket error(%d): %s"), failure.code,
                                            failure.text.c_str()));
    }
    m_connected = true;
    m_ended = false;
}

void CNUVRpcConnection::OpenSocket(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved =
        getaddrinfo(host.c_str(), std::to_string(kNuvRpcPort).c_str(), &hints, &found);
    if (resolved != 0)
        throw SocketFailure{resolved == EAI_SYSTEM ? errno : resolved,
                            resolved == EAI_SYSTEM ? strerror(errno) : gai_strerror(resolved)};
    int code = ECONNREFUSED;
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                              address->ai_protocol);
        if (fd < 0) {
            code = errno;
            continue;
        }
        if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            code = errno;
            close(fd);
            continue;
        }
        m_socket.Reset(fd);
        m_waitLimit = 0;
        WipeAndFree(m_ahead);
        break;
    }
    freeaddrinfo(found);
    if (m_socket.get() < 0)
        throw SocketFailure{code, strerror(code)};
}

bool CNUVRpcConnection::Connect(const std::string& host, NUVAuthType)
{
    if (host.empty())
        throw ENUVCheckError(NUV_FMT(NUV_CORE_TEXT("Argument is empty for '%s'."), "Connect"), "");
    if (m_connected)
        Disconnect();
    // A Kerberos half that secured an earlier session would wrap even the
    // plain handshake in that session's key: refused before anything is
    // sent, with the refusal of its second initialisation.
    if (m_krb.isSecured())
        m_krb.Init();
    try {
        OpenSocket(host);
        m_connected = true;
        m_ended = false;
        nuv_rpc_request handshake;
        handshake.name = "rpc-handshake";
        Call(handshake);
        Krb5Auth(host);
        ForwardCreds();
        return true;
    } catch (const SocketFailure& failure) {
        Disconnect();
        throw ENUVRpcError(nullptr, NUV_FMT(_("Socket error(%d): %s"), failure.code,
                                            failure.text.c_str()));
    } catch (const std::exception&) {
        Disconnect();
        throw;
    } catch (int) {
        const int code = errno;
        Disconnect();
        throw ENUVInternalError(strerror(code), "", NUV_SITE);
    } catch (...) {
        const std::string text = UnexpectedErrorText(NUV_SITE);
        Disconnect();
        throw ENUVInternalError(text, "");
    }
}

void CNUVRpcConnection::Krb5Auth(const std::string& host)
{
    if (!m_connected)
        throw ENUVCheckError(NotConnectedText(), "");
    m_krb.Init(m_cache);
    nuv_rpc_request auth;
    auth.name = "rpc-auth";
    auth.addArg("AP-REQ", m_krb.MakeAuthRequest("nuvd", host));
    Call(auth);
    m_krb.SetupAuthConn(m_socket.get());
    // "rpc-auth" answers nothing that proves who took the AP-REQ: only the
    // daemon's key opens the session key, so an answer that passes the
    // KRB-PRIV check is the proof, and the ticket is forwarded only after it.
    nuv_rpc_request proof;
    proof.name = "rpc-handshake";
    Call(proof);
    m_authenticated = true;
}

void CNUVRpcConnection::ForwardCreds()
{
    if (!m_connected)
        throw ENUVCheckError(NotConnectedText(), "");
    nuv_rpc_request creds;
    creds.name = "rpc-creds";
    creds.addArg("KRB-CRED", m_krb.ForwardCreds());
    Call(creds);
}

int CNUVRpcConnection::CallEx(nuv_rpc_request& request)
{
    if (!m_connected) {
        request.setError(NotConnectedText());
        return rsFailed;
    }
    if (request.argExists("rflags")) {
        request.setError(_("Invalid rflags argument."));
        return rsFailed;
    }
    std::string flags;
    if (m_core->MaintenanceMode())
        flags += "m";
    if (m_ended) {
        // Checked as a sendable request first: limits fail the same way.
        std::string body = EncodeRpcBody(request.name, request.args);
        WipeAndFree(body);
        request.setError(ProtocolErrorText());
        return rsFailed;
    }
    SendRequest(request, flags);
    try {
        GetResponse(request);
    } catch (const std::exception& e) {
        request.setError(e.what());
    } catch (int) {
        request.setError(strerror(errno));
    }
    return static_cast<int>(request.state);
}

void CNUVRpcConnection::Call(nuv_rpc_request& request)
{
    if (!m_connected)
        throw ENUVCheckError(NotConnectedText(), "");
    if (CallEx(request) != rsHandled)
        throw ENUVRpcError(&request, request.error);
}

void CNUVRpcConnection::SendRequest(nuv_rpc_request& request, const std::string& flags)
{
    if (!m_connected)
        throw ENUVCheckError(NotConnectedText(), "");
    NUV_LOG(llDebug, "RPC SendRequest %s", request.name.c_str());
    std::string body;
    const CSecretGuard wipe(body);
    if (flags.empty()) {
        body = EncodeRpcBody(request.name, request.args);
    } else {
        // Added to the caller's arguments for the encoding only: a copy of
        // them would be one more copy of their secrets.
        const auto added = request.args.emplace("rflags", flags);
        try {
            body = EncodeRpcBody(request.name, request.args);
        } catch (...) {
            request.args.erase(added);
            throw;
        }
        request.args.erase(added);
    }
    const bool secured = m_krb.isSecured();
    CNUVKrb5Bytes sealed;
    if (secured)
        m_krb.encode(body.data(), body.size(), sealed);
    const char* data = secured ? sealed.data() : body.data();
    const size_t size = secured ? sealed.size() : body.size();
    m_header = nuv_rpc_header::make(secured ? rmSecRequest : rmRequest, size);
    // A write that fails shows when the response is read.
    if (!WriteRpcFrame(m_socket.get(), m_header, data, size))
        NUV_LOG(llDebug, "RPC SendRequest %s: %s", request.name.c_str(), strerror(errno));
    request.state = rsSent;
}

bool CNUVRpcConnection::WaitLimitSet()
{
    if (m_timeout <= 0)
        return false;
    if (m_waitLimit != m_timeout) {
        const timeval limit{m_timeout, 0};
        if (setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
            return false;
        m_waitLimit = m_timeout;
    }
    return true;
}

long CNUVRpcConnection::Receive(void* buffer, size_t most, bool& wait)
{
    // With the time-out kept on the socket one recv waits and reads: a wait
    // of its own before each read made every answer cost a system call
    // more, and a second trip through the socket's wait queue.
    if (WaitLimitSet()) {
        const ssize_t got = recv(m_socket.get(), buffer, most, 0);
        if (got > 0)
            return got;
        return got < 0 && errno == EINTR ? 0 : -1;
    }
    if (wait) {
        pollfd ready{m_socket.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, m_timeout * 1000);
        if (polled < 0 && errno == EINTR)
            return 0;
        if (polled <= 0)
            return -1;
    }
    // What has arrived is taken at once; only an empty socket is waited
    // for, so a body that came with its header costs no wait.
    const ssize_t got = recv(m_socket.get(), buffer, most, MSG_DONTWAIT);
    if (got == 0)
        return -1;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return -1;
    wait = got < 0 && errno != EINTR;
    return got > 0 ? got : 0;
}

bool CNUVRpcConnection::ReadExactly(void* buffer, size_t size, bool wait)
{
    char* at = static_cast<char*>(buffer);
    while (size > 0) {
        const long got = Receive(at, size, wait);
        if (got < 0)
            return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool CNUVRpcConnection::ReadAhead(size_t size)
{
    bool wait = true;
    while (m_ahead.size() < size) {
        char bytes[8192];
        const long got = Receive(bytes, sizeof bytes, wait);
        if (got < 0)
            return false;
        m_ahead.append(bytes, static_cast<size_t>(got));
    }
    return true;
}

void CNUVRpcConnection::Ended(nuv_rpc_request& request)
{
    m_ended = true;
    request.setError(ProtocolErrorText());
}

void CNUVRpcConnection::GetResponse(nuv_rpc_request& request)
{
    if (!m_connected)
        throw ENUVCheckError(NotConnectedText(), "");
    nuv_rpc_header header{};
    if (m_ended || !ReadAhead(sizeof header))
        return Ended(request);
    std::memcpy(&header, m_ahead.data(), sizeof header);
    m_ahead.erase(0, sizeof header);
    request.header = header;
    // The version is not checked: only the magic marks the frame.
    if (std::memcmp(header.magic, NUV_RPC_MAGIC, sizeof header.magic) != 0)
        return Ended(request);
    // Refused before anything is allocated for it; what follows it cannot
    // be found any more.
    if (header.length > NUV_RPC_BODY_LIMIT)
        return Ended(request);
    // Every answer names its command, so an empty one answers nothing.
    if (header.length == 0)
        return request.setError(ProtocolErrorText());
    const size_t length = static_cast<size_t>(header.length);
    // A long body's buffer goes once the answer is taken, however it ends.
    const std::unique_ptr<std::string, void (*)(std::string*)> giveBack(
        &m_body, [](std::string* body) { GiveBackLargeBody(*body); });
    if (m_body.size() < length) {
        // Grown without copying what it held into the new block.
        WipeAndFree(m_body);
        m_body.resize(length);
    }
    // What came with the header first.
    const size_t had = std::min(length, m_ahead.size());
    m_ahead.copy(&m_body[0], had);
    m_ahead.erase(0, had);
    if (length > had && !ReadExactly(&m_body[had], length - had, false))
        return Ended(request);
    NUV_LOG(llDebug, "Received response, msg %d, size %d", static_cast<int>(header.type),
            static_cast<int>(length));
    const char* body = m_body.data();
    size_t size = length;
    CNUVKrb5Bytes opened;
    switch (header.type) {
    case rmError:
        return request.setError(std::string(body, size));
    case rmResponse:
        // Once secured, only a protected answer comes from the daemon.
        if (m_krb.isSecured())
            return request.setError(ProtocolErrorText());
        break;
    case rmSecResponse:
        if (m_krb.isSecured()) {
            m_krb.decode(body, size, opened);
            body = opened.data();
            size = opened.size();
        }
        break;
    default:
        return request.setError(ProtocolErrorText());
    }
    std::string name;
    nuv_rpc_request::values results;
    try {
        DecodeRpcBody(body, size, name, results);
    } catch (const std::exception& e) {
        NUV_LOG(llDebug, "%s", e.what());
        return request.setError(ProtocolErrorText());
    }
    // KRB-PRIV carries no sequence number: the name is all that ties the
    // answer to the request, and an answer to another one leaves the
    // stream out of step.
    if (name != request.name)
        return Ended(request);
    request.results = std::move(results);
    request.state = rsHandled;
}

void CNUVRpcConnection::Disconnect()
{
    if (m_socket.get() >= 0) {
        if (shutdown(m_socket.get(), SHUT_RDWR) != 0 && errno != ENOTCONN)
            NUV_LOG(llDebug, "shutdown: %s", strerror(errno));
        m_socket.Reset();
    }
    m_connected = false;
    m_authenticated = false;
}

} // namespace NUV

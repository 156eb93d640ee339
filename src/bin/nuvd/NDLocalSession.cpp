// The local-call thread of the RPC server process: its queue of calls, the
// serving of one call, and the directory connection that its commands use.
#include "NDRpcSrv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include "INUVCore.h"
#include "NDFrames.h"
#include "NUVCoreUtils.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVStats.h"
#include "nuvd.h"

namespace NUV {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLocalPollMs = 5000;
// Seconds without a call after which the connection goes, and after a
// failed check before the next.
constexpr time_t kIdleSeconds = 29;
// What one caller may take of the thread to send its request and take its
// answer: the calls behind it wait no longer for a silent or slow one.
constexpr auto kCallDeadline = std::chrono::seconds(2);

void CloseEvent(int& fd)
{
    if (fd > 0)
        close(fd);
    fd = -1;
}

void Count(unsigned long index) { INUVStatProvider::GetStatProvider()->Inc(index); }
void SetQueued(size_t queued) { INUVStatProvider::GetStatProvider()->Set(idx_LocalQueued, queued); }

// Waits until the socket is ready for `events`; false once the deadline
// has passed (errno ETIMEDOUT).
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{fd, events, 0};
        const int got = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
        if (got > 0)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            errno = ETIMEDOUT;
        return false;
    }
}

// Exactly `length` bytes from the socket before the deadline; false when
// the caller ended, failed or kept them back too long.
bool ReadWithin(int fd, char* data, size_t length, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t got = recv(fd, data + done, length - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0) {
            errno = ECONNRESET;
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(fd, POLLIN, deadline))
                return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The whole text to the socket before the deadline (tried once at least);
// throws the socket's error otherwise.
void WriteWithin(int fd, const std::string& text, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent =
            send(fd, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            done += static_cast<size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(fd, POLLOUT, deadline))
                throw sockerr(errno, "send");
        } else if (errno != EINTR) {
            throw sockerr(errno, "send");
        }
    }
}

} // namespace

CNUVLocalSession::CNUVLocalSession(INUVCore& core) : m_core(core)
{
    m_queueEvent = eventfd(0, EFD_CLOEXEC);
    m_terminateEvent = eventfd(0, EFD_CLOEXEC);
}

CNUVLocalSession::~CNUVLocalSession()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    Release();
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

void CNUVLocalSession::QueueCall(iosockunix* stream)
{
    if (stream == nullptr)
        return;
    nuv_local_call call{std::unique_ptr<iosockunix>(stream)};
    // Nothing serves it any more: the caller learns so at once.
    if (IsTerminated())
        return;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_calls.push(std::move(call));
        queued = m_calls.size();
    }
    SetQueued(queued);
    eventfd_write(m_queueEvent, 1);
}

void CNUVLocalSession::Execute()
{
    NUV_LOG(llNotice, _("Local session ready."));
    pollfd fds[] = {
        {m_queueEvent, POLLIN | POLLERR, 0},
        {m_terminateEvent, POLLIN | POLLERR, 0},
    };
    time_t lastServed = 0;
    time_t lastFailed = -1; // never checked
    bool bad = false;
    m_conn = std::make_shared<CNUVConnection>(m_core, NUVAuthKeytab,
                                              ncLdap | ncAuthenticated | ncLazy);
    const auto disconnect = [this] {
        std::lock_guard<std::mutex> guard(nuvdcoremtx());
        m_conn->Disconnect();
    };
    while (!IsTerminated()) {
        NUV_TRACE("LocalSession poll for %d ms", kLocalPollMs);
        const int ready = poll(fds, 2, kLocalPollMs);
        NUV_TRACE("LocalSession poll ended");
        eventfd_t count = 0;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            NUV_LOG(llDebug, "LocalSession terminate event raised");
            eventfd_read(m_terminateEvent, &count);
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            eventfd_read(m_queueEvent, &count);
            const time_t now = time(nullptr);
            NUV_LOG(llDebug, "lostconn %d, time %d, %d", static_cast<int>(lastFailed),
                    static_cast<int>(now), static_cast<int>(now - lastFailed));
            if (lastFailed != 0 && now - lastFailed > kIdleSeconds)
                CheckConnection(bad);
            if (bad) {
                lastFailed = now;
                disconnect();
            } else {
                lastFailed = 0;
            }
            NUV_LOG(llDebug, "Check queue");
            nuv_local_call call;
            bool more = false;
            {
                std::lock_guard<std::mutex> guard(m_queueLock);
                if (!m_calls.empty()) {
                    call = std::move(m_calls.front());
                    m_calls.pop();
                    SetQueued(m_calls.size());
                }
                more = !m_calls.empty();
            }
            if (call.stream) {
                lastServed = now;
                ProcessLocalCall(call);
            }
            if (more)
                eventfd_write(m_queueEvent, count);
        }
        if (lastServed != 0 && time(nullptr) - lastServed > kIdleSeconds) {
            disconnect();
            lastServed = 0;
            lastFailed = -1;
        }
    }

    // Calls that came before the stop are answered while the directory is
    // within reach; otherwise their callers are let go at once.
    const bool answer = CheckConnectionState(m_core);
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (answer && !m_calls.empty()) {
            CheckConnection(bad);
            if (bad)
                disconnect();
            while (!m_calls.empty()) {
                nuv_local_call call = std::move(m_calls.front());
                m_calls.pop();
                SetQueued(m_calls.size());
                ProcessLocalCall(call);
            }
        }
        DropQueued();
    }
    m_conn.reset();
    NUV_LOG(llNotice, _("Local session completed."));
}

void CNUVLocalSession::CheckConnection(bool& bad)
{
    std::lock_guard<std::mutex> guard(nuvdcoremtx());
    try {
        EnsureConnection();
        bad = !m_conn->Check(0, 0);
    } catch (...) {
        LogCaught(llError, NUV_SITE);
        bad = true;
    }
}

void CNUVLocalSession::EnsureConnection()
{
    NUV_LOG(llDebug, "EnsureConnection");
    if (m_conn->IsConnected())
        return;
    const std::string principal = m_core.SettingsValue("NUVD_USER") + "/" + m_core.hostName();
    m_core.SetSecret(principal, m_core.SettingsValue("SERVER_KEYTAB"));
    m_core.LoginAdmin(principal, NUVAuthKeytab, false);
    m_conn->Connect(principal, NUVAuthKeytab, ncLdap | ncKadmin | ncAuthenticated | ncLazy);
}

bool CNUVLocalSession::Authorize(nuv_local_call& call)
{
    m_peer = ucred{};
    m_userName.clear();
    m_userLooked = false;
    m_authenticated = false;
    socklen_t size = sizeof m_peer;
    ucred peer{};
    if (getsockopt((*call.stream)->sd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        size == sizeof peer) {
        m_peer = peer;
        m_authenticated = true;
    }
    return m_authenticated;
}

void CNUVLocalSession::ProcessLocalCall(nuv_local_call& call)
{
    Count(idx_LocalRequests);
    try {
        Authorize(call);
        // Nothing of the previous caller's call may answer this one.
        m_request.clear();
        m_request.name.clear();
        m_request.error.clear();
        m_request.state = rsSent;
        m_request.header = nuv_rpc_header{};
        const int fd = (*call.stream)->sd();
        const Clock::time_point deadline = Clock::now() + kCallDeadline;
        try {
            nuv_rpc_header& header = m_request.header;
            const bool whole = ReadWithin(fd, reinterpret_cast<char*>(&header), sizeof header, deadline);
            // A declared length is acted on only below the bound.
            if (!whole || !IsLocalRequest(header))
                throw ENUVError(_("Invalid local request."), "");
            std::string body(header.length, '\0');
            if (!ReadWithin(fd, &body[0], body.size(), deadline))
                throw ENUVError(_("Invalid local request."), "");
            nuv_named_text parts = SplitAtColon(body);
            m_request.name.swap(parts.name);
            if (parts.hasArgument)
                m_request.addArg(m_request.name, parts.argument);
            // The loop reloads the settings and logs the core out before a
            // fork under this lock; the caller's bytes are in by now.
            std::lock_guard<std::mutex> guard(nuvdcoremtx());
            ExecuteRequest();
        } catch (const std::exception& e) {
            NUV_LOG(llError, "%s", e.what());
            m_request.setError(e.what());
        }
        nuv_rpc_header header = m_request.header;
        // A header of another protocol gets one of this.
        if (!header.isValid())
            header = nuv_rpc_header::make(rmError, 0);
        const bool good = m_request.good();
        if (!good)
            Count(idx_LocalErrors);
        const std::string text = good ? m_request.resByName(m_request.name) : m_request.error;
        WriteWithin(fd, LocalAnswer(header, good, text), deadline);
    } catch (...) {
        LogCaughtByKind(llWarning, _("Unexpected error in local call."));
    }
    call.stream.reset();
}

void CNUVLocalSession::ExecuteRequest()
{
    NUV_LOG(llNotice, _("Processed %s: %s"), rpcmsgtype2str(m_request.header.type),
            m_request.name.c_str());
    // Only the local map: RPC commands cannot be called locally.
    const auto found = _mapLocalCmds.find(m_request.name);
    if (found == _mapLocalCmds.end())
        throw ENUVError(NUV_FMT(_("Unknown LPC command '%s'"), m_request.name.c_str()), "");
    const std::shared_ptr<CNUVRpcCommand> command = found->second;
    CheckCommandAllowed(*this, m_request.name, *command);
    Count(idx_LocalProcessed);
    command->Run(m_request, this, &m_conn);
}

std::string CNUVLocalSession::userId()
{
    if (!m_authenticated)
        return "";
    if (!m_userLooked) {
        m_userLooked = true;
        if (!UserName(m_peer.uid, m_userName))
            m_userName.clear();
    }
    return m_userName;
}

std::string CNUVLocalSession::localhost() { return m_core.hostName(); }
std::string CNUVLocalSession::peerhost() { return m_core.hostName(); }

NUVRpcCommandMap& CNUVLocalSession::commands(const std::string& kind)
{
    return DaemonCommandMap(kind);
}

void CNUVLocalSession::DoTerminate()
{
    NUV_LOG(llDebug, "CNUVLocalSession::DoTerminate()");
    eventfd_write(m_terminateEvent, 1);
}

void CNUVLocalSession::Release()
{
    NUV_LOG(llDebug, "CNUVLocalSession::Release()");
    if (IsNUVDRpcChild()) {
        // A copy made by a session fork: the thread runs only in the RPC
        // server process, and a lock its thread held at the fork would be
        // held here for ever. Closing its copies of the calls' descriptors
        // leaves the callers' connections to the server.
        AbandonAfterFork();
        new (&m_queueLock) std::mutex;
        DropQueued();
    } else {
        if (!IsTerminated())
            Terminate(true);
        std::lock_guard<std::mutex> guard(m_queueLock);
        DropQueued();
    }
    CloseEvent(m_queueEvent);
    NUV_LOG(llDebug, "CNUVLocalSession::close()");
    CloseEvent(m_terminateEvent);
    m_conn.reset();
}

void CNUVLocalSession::DropQueued()
{
    while (!m_calls.empty())
        m_calls.pop();
}

} // namespace NUV

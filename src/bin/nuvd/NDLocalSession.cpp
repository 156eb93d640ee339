// The local-call thread of the RPC server process: its queue of calls, the
// serving of one call, and the directory connection that its commands use.
#include "NDRpcSrv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

#include "INUVCore.h"
#include "NDFrames.h"
#include "NDLogLimit.h"
#include "NUVConvert.h"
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
// What one caller has, from its connection on, to send its request and
// take its answer. The thread waits for no caller: it serves the requests
// as they become whole, so a silent or slow caller holds up nobody.
constexpr auto kCallDeadline = std::chrono::seconds(2);

// What callers other than root make the thread log (each call, their
// refused calls, their failed ones, the answers they did not wait for)
// comes once a minute for each kind of line and uid, with the number left
// out since. Root's calls are the host's own: each of their lines is
// written.
CNDLogLimit _refusedCalls;
CNDLogLimit _callerLines;

void LogForCaller(uid_t uid, const std::string& kind, NUVLogLevel level, const std::string& text)
{
    // The text is written as it stands, not formatted again.
    if (uid != 0)
        LogLimited(_callerLines, std::to_string(uid) + "/" + kind, level, text);
    else if (LogWanted(level))
        LogText(level, lfPid, text);
}

void CloseEvent(int& fd)
{
    if (fd > 0)
        close(fd);
    fd = -1;
}

// The bound of the waiting calls of callers other than root, for the
// descriptors this process has.
size_t OthersBound()
{
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        descriptors.rlim_cur = 1024;
    return CNDWaitingCalls::OthersFor(descriptors.rlim_cur);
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

CNUVLocalSession::CNUVLocalSession(INUVCore& core) : m_core(core), m_waiting(OthersBound())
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
    nuv_local_call call;
    call.stream.reset(stream);
    Queue(std::move(call));
}

void CNUVLocalSession::QueueCall(int fd)
{
    if (fd < 0)
        return;
    nuv_local_call call;
    call.socket.Reset(fd);
    Queue(std::move(call));
}

void CNUVLocalSession::Queue(nuv_local_call call)
{
    call.deadline = Clock::now() + kCallDeadline;
    // Nothing serves it any more: the caller learns so at once.
    if (IsTerminated())
        return;
    socklen_t size = sizeof call.peer;
    if (getsockopt(call.fd(), SOL_SOCKET, SO_PEERCRED, &call.peer, &size) == 0 &&
        size == sizeof call.peer) {
        call.uid = call.peer.uid;
        call.identified = true;
    } else {
        call.peer = ucred{};
    }
    const uid_t uid = call.uid;
    size_t queued = 0;
    CNDWaitingCalls::Taken taken;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        taken = m_waiting.Take(uid, ++m_lastSerial);
        if (taken.verdict == CNDWaitingCalls::Verdict::kTaken) {
            call.serial = m_lastSerial;
            queued = m_waiting.Held();
            m_calls.push(std::move(call));
        }
    }
    // Refused, the call is closed as it goes; the caller learns at once.
    const int others = static_cast<int>(m_waiting.others());
    if (taken.verdict == CNDWaitingCalls::Verdict::kRefusedForUid) {
        LogLimited(_refusedCalls, std::to_string(uid), llWarning,
                   NUV_FMT(_("Local caller uid %d has too many calls waiting: refused."),
                           static_cast<int>(uid)));
        return;
    }
    // What callers with many uids cause comes as one line a minute.
    if (taken.verdict == CNDWaitingCalls::Verdict::kRefusedForAll) {
        LogLimited(_refusedCalls, "others/refused", llWarning,
                   NUV_FMT(_("Local callers other than root have %d calls waiting, as many as "
                             "they may: a call of uid %d is refused."),
                           others, static_cast<int>(uid)));
        return;
    }
    if (taken.dropped != 0)
        LogLimited(_refusedCalls, "others/dropped", llWarning,
                   NUV_FMT(_("Local callers other than root have %d calls waiting, as many as "
                             "they may: the oldest call of uid %d, which has the most, is closed "
                             "for one of uid %d."),
                           others, static_cast<int>(taken.droppedUid), static_cast<int>(uid)));
    SetQueued(queued);
    eventfd_write(m_queueEvent, 1);
}

void CNUVLocalSession::CloseDropped()
{
    // The thread's own: the calls given up for others, closed at once.
    std::vector<nuv_local_call> dropped;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_waiting.AnyDropped())
            return;
        for (auto call = m_pending.begin(); call != m_pending.end();) {
            if (!m_waiting.Dropped(call->serial)) {
                ++call;
                continue;
            }
            m_waiting.Leave(call->uid, call->serial);
            call->serial = 0;
            dropped.push_back(std::move(*call));
            call = m_pending.erase(call);
        }
        queued = m_waiting.Held();
    }
    dropped.clear();
    SetQueued(queued);
}

bool CNUVLocalSession::ReadyToServe(nuv_local_call& call, Clock::time_point now)
{
    const int fd = call.fd();
    for (;;) {
        size_t want = sizeof(nuv_rpc_header);
        if (call.received.size() >= want) {
            nuv_rpc_header header;
            std::memcpy(&header, call.received.data(), sizeof header);
            // A header the session refuses is answered at once.
            if (!IsLocalRequest(header))
                return true;
            want += header.length;
        }
        if (call.received.size() >= want)
            return true;
        char data[4096];
        // The header and a short request come in one read: the caller sends
        // one request, and anything after it is never looked at.
        const size_t room = call.received.size() < sizeof(nuv_rpc_header)
                                ? sizeof data
                                : std::min(sizeof data, want - call.received.size());
        const ssize_t got = recv(fd, data, room, MSG_DONTWAIT);
        if (got > 0)
            call.received.append(data, static_cast<size_t>(got));
        else if (got < 0 && errno == EINTR)
            continue;
        else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return now >= call.deadline;
        else
            return true; // gone, or failed: refused without waiting
    }
}

void CNUVLocalSession::Finish(nuv_local_call& call)
{
    call.Close();
    Uncount(call);
}

void CNUVLocalSession::Uncount(nuv_local_call& call)
{
    if (call.serial == 0)
        return;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_waiting.Leave(call.uid, call.serial);
        queued = m_waiting.Held();
    }
    call.serial = 0;
    SetQueued(queued);
}

void CNUVLocalSession::Execute()
{
    NUV_LOG(llNotice, _("Local session ready."));
    // A member, not the thread's own: a session process forked meanwhile
    // has no copy of this thread's stack to reach it from.
    std::vector<pollfd>& fds = m_pollFds;
    time_t lastServed = 0;
    time_t lastFailed = -1; // never checked
    bool bad = false;
    m_conn = std::make_shared<CNUVConnection>(m_core, NUVAuthKeytab,
                                              ncLdap | ncAuthenticated | ncLazy);
    const auto disconnect = [this] {
        std::lock_guard<std::mutex> guard(nuvdcoremtx());
        m_conn->Disconnect();
    };
    // The directory connection is checked before a call is served as it
    // was before the calls were polled: after a failure, at most once in
    // the idle interval.
    const auto beforeServing = [&] {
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
        lastServed = now;
    };
    while (!IsTerminated()) {
        fds.assign({{m_queueEvent, POLLIN | POLLERR, 0}, {m_terminateEvent, POLLIN | POLLERR, 0}});
        int timeout = kLocalPollMs;
        const Clock::time_point started = Clock::now();
        for (const nuv_local_call& call : m_pending) {
            fds.push_back({call.fd(), POLLIN, 0});
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(call.deadline - started).count();
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(timeout, left)));
        }
        NUV_TRACE("LocalSession poll for %d ms", timeout);
        const int ready = poll(fds.data(), fds.size(), timeout);
        NUV_TRACE("LocalSession poll ended");
        eventfd_t count = 0;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            NUV_LOG(llDebug, "LocalSession terminate event raised");
            eventfd_read(m_terminateEvent, &count);
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            eventfd_read(m_queueEvent, &count);
            NUV_LOG(llDebug, "Check queue");
            bool dropped = false;
            {
                std::lock_guard<std::mutex> guard(m_queueLock);
                while (!m_calls.empty()) {
                    m_pending.push_back(std::move(m_calls.front()));
                    m_calls.pop();
                }
                dropped = m_waiting.AnyDropped();
            }
            // Looked at with the queue, not under the lock a second time.
            if (dropped)
                CloseDropped();
        }
        // In arrival order, every call whose request is whole (or whose
        // caller went, or ran out of time) is served; the rest wait on.
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < m_pending.size() && !IsTerminated();) {
            if (!ReadyToServe(m_pending[i], now)) {
                ++i;
                continue;
            }
            nuv_local_call call = std::move(m_pending[i]);
            m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
            beforeServing();
            ProcessLocalCall(call);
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
        std::unique_lock<std::mutex> guard(m_queueLock);
        while (!m_calls.empty()) {
            m_pending.push_back(std::move(m_calls.front()));
            m_calls.pop();
        }
        guard.unlock();
        if (answer && !m_pending.empty()) {
            CheckConnection(bad);
            if (bad)
                disconnect();
            for (nuv_local_call& call : m_pending)
                ProcessLocalCall(call);
        }
        guard.lock();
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
    m_userName.clear();
    m_userLooked = false;
    // Read from the socket when the call was queued.
    m_peer = call.identified ? call.peer : ucred{};
    m_authenticated = call.identified;
    return m_authenticated;
}

void CNUVLocalSession::ProcessLocalCall(nuv_local_call& call)
{
    Count(idx_LocalRequests);
    m_callerUid = call.uid;
    try {
        Authorize(call);
        // Nothing of the previous caller's call may answer this one.
        m_request.clear();
        m_request.name.clear();
        m_request.error.clear();
        m_request.state = rsSent;
        m_request.header = nuv_rpc_header{};
        const int fd = call.fd();
        const Clock::time_point deadline = call.deadline;
        try {
            // What the thread took in while polling comes first; only calls
            // served at the stop may still have to wait for the rest.
            std::string& received = call.received;
            const auto take = [&](size_t length) {
                const size_t had = received.size();
                if (had >= length)
                    return true;
                received.resize(length);
                const bool whole = ReadWithin(fd, &received[had], length - had, deadline);
                if (!whole)
                    received.resize(had);
                return whole;
            };
            nuv_rpc_header& header = m_request.header;
            const bool whole = take(sizeof header);
            std::memcpy(&header, received.data(), std::min(received.size(), sizeof header));
            // A declared length is acted on only below the bound.
            if (!whole || !IsLocalRequest(header))
                throw ENUVError(_("Invalid local request."), "");
            if (!take(sizeof header + header.length))
                throw ENUVError(_("Invalid local request."), "");
            nuv_named_text parts =
                SplitAtColon(std::string_view(received).substr(sizeof header, header.length));
            m_request.name.swap(parts.name);
            if (parts.hasArgument)
                m_request.addArg(m_request.name, parts.argument);
            // The loop reloads the settings under this lock; the caller's
            // bytes are in by now.
            std::lock_guard<std::mutex> guard(nuvdcoremtx());
            ExecuteRequest();
        } catch (const std::exception& e) {
            LogForCaller(call.uid, LineKind("error", m_request.name, _mapLocalCmds), llError,
                         LoggedText(e.what()));
            m_request.setError(e.what());
        }
        nuv_rpc_header header = m_request.header;
        // The caller gets its own header back, whatever its version; one of
        // another protocol (or none at all) gets one of this.
        if (std::memcmp(header.magic, NUV_RPC_MAGIC, sizeof header.magic) != 0)
            header = nuv_rpc_header::make(rmError, 0);
        const bool good = m_request.good();
        if (!good)
            Count(idx_LocalErrors);
        const std::string text = good ? m_request.resByName(m_request.name) : m_request.error;
        // The call waits no more once it is answered: a caller that makes
        // its next call on the answer finds its place free, not still
        // taken until the stream is closed.
        Uncount(call);
        WriteWithin(fd, LocalAnswer(header, good, text), deadline);
    } catch (...) {
        LogForCaller(call.uid, "failed", llWarning,
                     LoggedText(CaughtByKind(_("Unexpected error in local call."))));
    }
    Finish(call);
}

void CNUVLocalSession::ExecuteRequest()
{
    // What a call may cost the log: for a caller other than root, a line a
    // minute for each kind of line ("Processed %s: %s", the error of the
    // call, a failure to answer it) and uid, the number left out written
    // with the next (a name makes a kind of its own only when it names a
    // command); each of root's. The caller's text in a line takes at most
    // kLoggedTextLimit bytes, its control characters escaped.
    // Root's lines are written one by one: they are of no kind. A daemon
    // whose level leaves the line out makes none of it.
    if (LogWanted(llNotice)) {
        const std::string kind = m_callerUid != 0
                                     ? LineKind("processed", m_request.name, _mapLocalCmds)
                                     : std::string();
        LogForCaller(m_callerUid, kind, llNotice,
                     NUV_FMT(NUV_KEPT_TEXT("Processed %s: %s"),
                             rpcmsgtype2str(m_request.header.type),
                             LoggedText(m_request.name).c_str()));
    }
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
        // A copy in the session starter or a session: the thread runs only
        // in the RPC server process. Closing its copies of the calls'
        // descriptors leaves the callers' connections to the server.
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
    // A start that never served (a check of the settings, one stopped
    // while it waited for the lock) has no statistics block to count in.
    const bool held = m_waiting.Held() != 0 || !m_calls.empty() || !m_pending.empty();
    while (!m_calls.empty())
        m_calls.pop();
    m_pending.clear();
    m_waiting.Clear();
    if (held)
        SetQueued(0);
}

} // namespace NUV

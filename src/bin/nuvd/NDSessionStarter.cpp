// The session starter: its process, its loop and the server's side of the
// socket between them.
#include "NDSessionStarter.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "INUVCore.h"
#include "NDKrb5Server.h"
#include "NDServerSwitch.h"
#include "NUVApplication.h"
#include "NUVCoreUtils.h"
#include "nuvd.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// What travels between the server and the starter: one message per packet,
// so that the server switch's worker and the loop's thread may both send.
enum : char {
    kConnection = 'C', // to the starter, with the connection's descriptor
    kKill = 'K',       // value: the session's pid
    kReload = 'R',
    kServer = 'V',     // text: the new "SERVER"
    kStarted = 'S',    // to the server; value: the session's pid
    kFailed = 'F',     // value: errno of the failed fork
    kEnded = 'E',      // value: the pid; status: its wait status
    kReady = 'Y',      // from a session process forked ahead: it waits
};

constexpr size_t kTextLimit = 1024;

// The session processes kept forked ahead: each connection takes one and
// one is forked in its place, so their number never grows past this.
constexpr size_t kAhead = 2;

} // namespace

CNDSessionStarter::~CNDSessionStarter()
{
    // A copy in a forked process leaves the starter to the server.
    if (m_starter > 0 && m_channel >= 0)
        Stop();
    Close();
}

bool CNDSessionStarter::Start(INUVCore& core, const std::function<void()>& leave,
                              const std::function<void()>& ahead, int& connection)
{
    m_ahead = ahead;
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        errno = error;
        return false;
    }
    if (pid > 0) {
        close(ends[1]);
        m_channel = ends[0];
        m_following = true;
        m_starter = pid;
        return false;
    }
    close(ends[0]);
    m_channel = ends[1];
    m_following = true;
    m_starter = -1;
    leave();
    connection = Serve(core);
    return true;
}

int CNDSessionStarter::Serve(INUVCore& core)
{
    // The server blocked SIGCHLD before it forked the starter; here it is
    // read where the loop waits.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    m_ends = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    // Ends the server has not taken yet: the starter never waits for the
    // server to read, since the server may be sending to it meanwhile.
    std::vector<Ended> untold;
    if (const int connection = ForkSpares(core); connection >= 0)
        return connection;
    for (;;) {
        pollfd fds[] = {{m_channel, static_cast<short>(POLLIN | (untold.empty() ? 0 : POLLOUT)), 0},
                        {m_ends, POLLIN, 0}};
        if (poll(fds, m_ends >= 0 ? 2 : 1, m_ends >= 0 ? -1 : 100) < 0 && errno != EINTR)
            _exit(1);
        signalfd_siginfo info;
        while (m_ends >= 0 && read(m_ends, &info, sizeof info) > 0) {
        }
        Ended end;
        while ((end.pid = waitpid(-1, &end.status, WNOHANG)) > 0) {
            // One forked ahead that ended without a connection was nobody's
            // session; another is forked with the next connection.
            DropSpares([&](const Spare& spare) { return spare.pid == end.pid; }, false);
            if (m_living.erase(end.pid) != 0)
                untold.push_back(end);
        }
        size_t told = 0;
        while (told < untold.size() &&
               Send(kEnded, untold[told].pid, untold[told].status, "", -1, MSG_DONTWAIT))
            ++told;
        untold.erase(untold.begin(), untold.begin() + static_cast<std::ptrdiff_t>(told));
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        Message message;
        std::string text;
        int fd = -1;
        // The server has gone: the sessions go on without the starter.
        if (!Receive(message, text, fd, false)) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            _exit(0);
        }
        const int value = message.value;
        switch (message.kind) {
        case kConnection: {
            // The descriptor did not come across (the starter is out of
            // them): the server still waits for an answer.
            if (fd < 0) {
                Send(kFailed, EMFILE);
                break;
            }
            pid_t session = HandToSpare(fd);
            if (session < 0) {
                // A session process starts without an administration session.
                NUV_LOG(llDebug, "Sanity logout");
                Logout(core, false);
                std::fflush(nullptr);
                const pid_t starter = getpid();
                session = fork();
                if (session == 0) {
                    LeaveStarter();
                    m_parent = starter;
                    return fd;
                }
            }
            const int error = errno;
            close(fd);
            if (session < 0) {
                Send(kFailed, error);
            } else {
                m_living.insert(session);
                Send(kStarted, session);
            }
            if (const int connection = ForkSpares(core); connection >= 0)
                return connection;
            break;
        }
        case kKill:
            // Only a child not yet reaped: its pid cannot be another's.
            if (m_living.count(value) != 0)
                kill(value, SIGKILL);
            break;
        case kReload:
        case kServer:
            // The sessions' settings follow the server's: a change that
            // fails here leaves them as they were, and the starter serves on.
            if (message.kind == kReload) {
                if (!ReloadSettings(core))
                    break;
            } else {
                try {
                    TakeServer(core, text);
                } catch (...) {
                    LogCaught(llError, NUV_SITE);
                }
            }
            // The ones forked ahead have the settings from before.
            DropSpares([](const Spare&) { return true; }, true);
            if (const int connection = ForkSpares(core); connection >= 0)
                return connection;
            break;
        default:
            if (fd >= 0)
                close(fd);
            break;
        }
    }
}

int CNDSessionStarter::ForkSpares(INUVCore& core)
{
    while (m_spares.size() < kAhead) {
        const size_t had = m_spares.size();
        if (const int connection = ForkSpare(core); connection >= 0)
            return connection;
        // Not forked: the next connection tries again.
        if (m_spares.size() == had)
            break;
    }
    return -1;
}

int CNDSessionStarter::ForkSpare(INUVCore& core)
{
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    NUV_LOG(llDebug, "Sanity logout");
    Logout(core, false);
    std::fflush(nullptr);
    // Before the fork: a change after it, even one the process forked ahead
    // has read, makes it stale.
    std::string krb5Config = CNDKrb5Server::ConfigStamp();
    const pid_t starter = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        LeaveStarter();
        m_parent = starter;
        // Until it has a connection it is nobody's session: it ends with
        // the starter, even while stuck in what it makes ahead.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != starter)
            _exit(0);
        if (CNUVApplication* application = getApplication())
            application->SetProcTitle("RPC waiting");
        try {
            if (m_ahead)
                m_ahead();
        } catch (...) {
            // What could not be made ahead is made with the connection.
        }
        Message message;
        std::string text;
        int fd = -1;
        // Without a connection the starter has gone, and the server with it.
        if (!SendOn(ends[1], Message{kReady, 0, 0}, "", -1, 0) ||
            !ReceiveOn(ends[1], message, text, fd, true) || message.kind != kConnection || fd < 0)
            _exit(0);
        prctl(PR_SET_PDEATHSIG, 0);
        close(ends[1]);
        if (CNUVApplication* application = getApplication())
            application->SetProcTitle(application->name(true));
        return fd;
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return -1;
    }
    m_spares.push_back(Spare{pid, ends[0], false, std::move(krb5Config)});
    return -1;
}

pid_t CNDSessionStarter::HandToSpare(int fd)
{
    // Their Kerberos set-up follows krb5.conf as it was when they were
    // forked: after a change (another realm for this host, other KDCs) they
    // are replaced, and the connection gets a fork of its own.
    const std::string krb5Config = CNDKrb5Server::ConfigStamp();
    DropSpares([&](const Spare& spare) { return spare.krb5Config != krb5Config; }, true);
    for (Spare& spare : m_spares) {
        if (!Ready(spare))
            continue;
        const pid_t pid = spare.pid;
        const bool handed = SendOn(spare.channel, Message{kConnection, 0, 0}, "", fd, 0);
        DropSpares([pid](const Spare& one) { return one.pid == pid; }, !handed);
        return handed ? pid : -1;
    }
    return -1;
}

bool CNDSessionStarter::Ready(Spare& spare)
{
    // One still making what it makes ahead may never be done: the
    // connection does not wait for it, and it stays for a later one.
    if (!spare.ready) {
        Message message;
        std::string text;
        int passed = -1;
        spare.ready = ReceiveOn(spare.channel, message, text, passed, false) &&
                      message.kind == kReady;
        if (passed >= 0)
            close(passed);
    }
    return spare.ready;
}

void CNDSessionStarter::DropSpares(const std::function<bool(const Spare&)>& drop, bool end)
{
    for (auto spare = m_spares.begin(); spare != m_spares.end();) {
        if (!drop(*spare)) {
            ++spare;
            continue;
        }
        // Not reaped yet, so the pid is still the one forked ahead.
        if (end)
            kill(spare->pid, SIGKILL);
        close(spare->channel);
        spare = m_spares.erase(spare);
    }
}

void CNDSessionStarter::LeaveStarter()
{
    close(m_channel);
    m_channel = -1;
    m_following = false;
    if (m_ends >= 0)
        close(m_ends);
    m_ends = -1;
    for (const Spare& spare : m_spares)
        close(spare.channel);
    m_spares.clear();
    m_living.clear();
}

bool CNDSessionStarter::Send(char kind, int value, int status, const std::string& text, int fd,
                             int flags)
{
    return SendOn(m_channel, Message{kind, value, status}, text, fd, flags);
}

bool CNDSessionStarter::SendOn(int channel, const Message& sent, const std::string& text, int fd,
                               int flags)
{
    if (channel < 0) {
        errno = EPIPE;
        return false;
    }
    Message header = sent;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(text.data()), text.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    }
    ssize_t count = -1;
    do
        count = sendmsg(channel, &message, MSG_NOSIGNAL | flags);
    while (count < 0 && errno == EINTR);
    return count >= 0;
}

bool CNDSessionStarter::Receive(Message& header, std::string& text, int& fd, bool wait)
{
    return ReceiveOn(m_channel, header, text, fd, wait);
}

bool CNDSessionStarter::ReceiveOn(int channel, Message& header, std::string& text, int& fd,
                                  bool wait)
{
    fd = -1;
    if (channel < 0) {
        errno = EPIPE;
        return false;
    }
    char body[kTextLimit];
    iovec parts[2] = {{&header, sizeof header}, {body, sizeof body}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do
        got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    while (got < 0 && errno == EINTR);
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); got > 0 && part != nullptr;
         part = CMSG_NXTHDR(&message, part))
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
    if (got < static_cast<ssize_t>(sizeof header)) {
        if (fd >= 0)
            close(fd);
        fd = -1;
        if (got >= 0)
            errno = EPIPE;
        return false;
    }
    text.assign(body, static_cast<size_t>(got) - sizeof header);
    return true;
}

pid_t CNDSessionStarter::StartSession(int fd)
{
    if (!Send(kConnection, 0, 0, "", fd))
        return -1;
    for (;;) {
        Message message;
        std::string text;
        int passed = -1;
        if (!Receive(message, text, passed, true)) {
            errno = EPIPE;
            return -1;
        }
        if (passed >= 0)
            close(passed);
        if (message.kind == kStarted)
            return message.value;
        if (message.kind == kFailed) {
            errno = message.value;
            return -1;
        }
        if (message.kind == kEnded)
            m_ended.push_back({message.value, message.status});
    }
}

void CNDSessionStarter::Kill(pid_t pid) { Send(kKill, pid); }
void CNDSessionStarter::Reload() { Send(kReload, 0); }
void CNDSessionStarter::SetServer(const std::string& server) { Send(kServer, 0, 0, server); }

bool CNDSessionStarter::TakeEnded(std::vector<Ended>& ended, bool wait)
{
    ended.insert(ended.end(), m_ended.begin(), m_ended.end());
    const bool had = !m_ended.empty();
    m_ended.clear();
    for (bool first = true;; first = false) {
        Message message;
        std::string text;
        int passed = -1;
        if (!Receive(message, text, passed, wait && first && !had)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            m_following = false;
            return false;
        }
        if (passed >= 0)
            close(passed);
        if (message.kind == kEnded)
            ended.push_back({message.value, message.status});
    }
}

void CNDSessionStarter::Stop()
{
    if (m_starter <= 0)
        return;
    // Its end of the channel reads the end of the server's, and the starter
    // ends.
    if (m_channel >= 0)
        shutdown(m_channel, SHUT_RDWR);
    m_following = false;
    int status = 0;
    while (waitpid(m_starter, &status, 0) < 0 && errno == EINTR) {
    }
    m_starter = -1;
}

void CNDSessionStarter::Close()
{
    if (m_channel >= 0)
        close(m_channel);
    m_channel = -1;
    m_following = false;
}

void CNDSessionStarter::EndWithStarter() const
{
    if (m_parent <= 0)
        return;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != m_parent)
        raise(SIGTERM);
}

CNDSessionStarter& SessionStarter()
{
    static CNDSessionStarter instance;
    return instance;
}

} // namespace NUV

/*
 * Collects datagrams sent to /dev/log. The constructor binds a Unix datagram socket there and
 * starts a reader thread, which moves each datagram into a mutex-guarded queue and notifies a
 * condition variable. Next takes one datagram from the front of that queue. Drain sends the socket
 * a numbered marker, waits until the reader has queued it, then parses and empties the whole
 * queue. The destructor stops the reader through a pipe before it closes any descriptor.
 */
#include "TestSysLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "TestUtils.h"

namespace nuvtest {

SysLogSink::SysLogSink()
{
    // A socket file left by an earlier sink would make bind fail with the address in use.
    unlink("/dev/log");
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
    m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Without a stop pipe no reader starts: the socket stays bound but unread, and Drain sends no
    // marker.
    if (pipe2(m_stop, O_CLOEXEC) == 0)
        m_reader = std::thread([this] { Read(); });
}

SysLogSink::~SysLogSink()
{
    if (m_reader.joinable()) {
        (void)!write(m_stop[1], "x", 1);
        m_reader.join();
    }
    for (int fd : {m_stop[0], m_stop[1], m_fd})
        if (fd >= 0)
            close(fd);
    unlink("/dev/log");
}

void SysLogSink::Read()
{
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    char buf[8192];
    while (poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
        // MSG_DONTWAIT keeps a wakeup with nothing to receive from blocking the thread where it
        // could not see the stop byte.
        const ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> hold(m_lock);
        m_datagrams.emplace_back(buf, static_cast<size_t>(n));
        m_arrived.notify_all();
    }
}

std::string SysLogSink::Next()
{
    std::unique_lock<std::mutex> hold(m_lock);
    // The wait is 200 ms times the test time factor, e.g. 400 ms with a factor of 2.
    if (!m_arrived.wait_for(hold, Scaled(std::chrono::milliseconds(200)),
                            [this] { return !m_datagrams.empty(); }))
        return "";
    std::string datagram = m_datagrams.front();
    m_datagrams.pop_front();
    return datagram;
}

std::vector<SysLogSink::Line> SysLogSink::Drain()
{
    // What was sent before this call waits in the socket ahead of a marker
    // sent now: once the reader has taken the marker, it has taken them all.
    // (A pause for the reader to catch up missed lines on a busy machine.)
    // An earlier call's marker that came after its wait gave up is no line
    // either.
    static const std::string kMarker = "<nuvtest drain ";
    // The third call sends "<nuvtest drain 3>", so a late marker from an earlier call never ends
    // this wait.
    const std::string marker = kMarker + std::to_string(++m_drains) + ">";
    const bool marked = m_bound && m_reader.joinable() && SendToSelf(marker);
    std::unique_lock<std::mutex> hold(m_lock);
    if (marked)
        m_arrived.wait_for(hold, Scaled(std::chrono::milliseconds(10000)), [&] {
            return std::find(m_datagrams.begin(), m_datagrams.end(), marker) !=
                   m_datagrams.end();
        });
    std::vector<Line> lines;
    for (const std::string& datagram : m_datagrams) {
        if (datagram.compare(0, kMarker.size(), kMarker) == 0)
            continue;
        Line line{-1, datagram};
        // "<38>su: failed" gives priority 38, severity 38 & 7 = 6, facility 38 & ~7 = 32 and text
        // "su: failed". Without a leading '<' the line keeps severity and facility -1 and the
        // whole datagram.
        if (datagram.size() > 2 && datagram[0] == '<') {
            const size_t end = datagram.find('>');
            const int priority = std::atoi(datagram.substr(1, end - 1).c_str());
            line.severity = priority & 7;
            line.facility = priority & ~7;
            line.text = datagram.substr(end + 1);
        }
        lines.push_back(line);
    }
    // A later Drain or Next sees only what arrives after this.
    m_datagrams.clear();
    return lines;
}

bool SysLogSink::SendToSelf(const std::string& datagram) const
{
    sockaddr_un self{};
    socklen_t length = sizeof self;
    // The marker goes to the address the reader's socket is bound to, sent from a separate unbound
    // socket.
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &length) != 0)
        return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool sent = sendto(fd, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<sockaddr*>(&self), length) ==
                      static_cast<ssize_t>(datagram.size());
    close(fd);
    return sent;
}

bool SysLogSink::Has(const std::vector<Line>& lines, int severity, const std::string& text)
{
    for (const Line& line : lines)
        if (line.severity == severity && line.text.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace nuvtest

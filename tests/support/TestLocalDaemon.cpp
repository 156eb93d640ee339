// The scripted stand-in on the daemon's local-call socket, and RPC frames for tests.
#include "TestLocalDaemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "TestUtils.h"

namespace nuvtest {

const char* const kLocalSocketPath = "/var/run/nuv/nuvd.sock";

namespace {

// Eight bytes of magic, two of version, two of type, four reserved and eight of body length:
// 8+2+2+4+8 = 24, the layout RpcHeader writes.
constexpr size_t kHeaderSize = 24;

// Loops because a read on a stream socket may return fewer bytes than asked; false when the peer
// closes or a read fails before `length` bytes have come.
bool ReadExactly(int fd, std::string& into, size_t length)
{
    into.resize(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = read(fd, &into[done], length - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

template <typename T>
T FieldAt(const std::string& header, size_t offset)
{
    T value{};
    // Copied rather than cast, so an offset that is not aligned for T is still read correctly, in
    // host byte order as RpcHeader wrote it.
    std::memcpy(&value, header.data() + offset, sizeof value);
    return value;
}

} // namespace

std::string RpcHeader(uint16_t type, uint64_t length, const char* magic, uint16_t version)
{
    std::string header(magic, 8);
    // Each field is appended in host byte order, as its bytes lie in memory.
    header.append(reinterpret_cast<const char*>(&version), 2);
    header.append(reinterpret_cast<const char*>(&type), 2);
    header.append(4, '\0');
    header.append(reinterpret_cast<const char*>(&length), 8);
    return header;
}

std::string RpcFrame(uint16_t type, const std::string& body)
{
    return RpcHeader(type, body.size()) + body;
}

TestLocalDaemon::TestLocalDaemon(std::string answer, Mode mode)
    : m_answer(std::move(answer)), m_mode(mode)
{
    // A failing mkdir, say because the directory exists, is ignored; the unlink removes a stale
    // socket that would make bind fail.
    mkdir("/var/run/nuv", 0755);
    unlink(kLocalSocketPath);
    m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kLocalSocketPath);
    // Any failing step leaves m_ready false and starts no thread; the stop pipe exists before the
    // thread can poll it.
    m_ready = m_listener >= 0 && pipe(m_stop) == 0 &&
              bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(m_listener, 4) == 0;
    if (m_ready)
        m_thread = std::thread([this] { Serve(); });
}

TestLocalDaemon::~TestLocalDaemon()
{
    if (m_thread.joinable()) {
        (void)!write(m_stop[1], "x", 1);
        m_thread.join();
    }
    close(m_stop[0]);
    close(m_stop[1]);
    close(m_listener);
    unlink(kLocalSocketPath);
}

std::string TestLocalDaemon::received()
{
    // Joining first makes m_received safe to read; in Silent mode this blocks until the wait for
    // the stop signal ends.
    if (m_thread.joinable())
        m_thread.join();
    return m_received;
}

// Waits for `fd` or the stop signal, at most kBusyMachineSeconds (scaled):
// a caller on a busy machine may take long to come, and one that comes
// after the wait would find nobody reading.
bool TestLocalDaemon::WaitFor(int fd)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    // The stop pipe becoming readable, or the time running out, gives false.
    return poll(fds, 2, ScaledSeconds(kBusyMachineSeconds) * 1000) > 0 &&
           (fds[0].revents & POLLIN) != 0;
}

void TestLocalDaemon::Serve()
{
    if (!WaitFor(m_listener))
        return;
    // Only one connection is ever accepted per object.
    const int conn = accept(m_listener, nullptr, nullptr);
    if (conn < 0)
        return;
    ServeOne(conn);
    close(conn);
}

bool TestLocalDaemon::ServeOne(int conn)
{
    std::string header, body;
    // In HangUp mode the header is read and then Serve closes the connection.
    if (!ReadExactly(conn, header, kHeaderSize) || m_mode == HangUp)
        return false;
    // The body length is the eight bytes at offset 16 of the header.
    if (!ReadExactly(conn, body, FieldAt<uint64_t>(header, 16)))
        return false;
    m_received = header + body;
    if (m_mode == Silent) {
        WaitFor(m_stop[0]);
        return true;
    }
    // The client may hang up without reading everything.
    (void)!send(conn, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
    return true;
}

} // namespace nuvtest

/*
 * Sends raw IPv4 UDP datagrams and collects what comes back to the sending port. ExchangeDatagram
 * sends one datagram and gathers each reply until a scaled deadline. FloodDatagrams sends at a
 * fixed rate from a non-blocking socket and only counts sends and replies. The TestHost overload
 * runs the plain exchange in a child inside the host and ships the replies back as text, one
 * "address hex" line each.
 */
#include "TestDatagram.h"

#include "TestUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nuvtest {

namespace {

// Two lowercase digits per byte, high nibble first: the bytes 0x0a 0xff give "0aff", so newlines
// and spaces in a payload cannot break the line format.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return hex;
}

// Reads pairs of digits; a trailing odd digit is dropped, so "0af" gives the single byte 0x0a.
std::string Unhex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

} // namespace

std::vector<Datagram> ExchangeDatagram(const std::string& address, int port,
                                       const std::string& bytes, int waitMs)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("datagram: no socket");
    const int on = 1;
    // Without SO_BROADCAST the kernel refuses sendto to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        throw std::runtime_error("datagram: cannot send to " + address);
    }

    std::vector<Datagram> replies;
    // One deadline covers the whole wait, so each reply shortens the next poll rather than
    // restarting the clock.
    const auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(waitMs));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // Stops on the deadline, on a poll timeout (0) or on a poll error (negative).
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        // 65536 bytes hold any UDP payload, so no reply is cut short.
        char buffer[65536];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
        if (got < 0)
            break;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        replies.push_back({text, std::string(buffer, static_cast<size_t>(got))});
    }
    close(fd);
    return replies;
}
Flood FloodDatagrams(const std::string& address, int port, const std::string& bytes,
                     std::chrono::milliseconds every, std::chrono::milliseconds length, int waitMs)
{
    // Non-blocking so that drain can empty the queue without waiting: recv fails once nothing is
    // left.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error("datagram: no socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        close(fd);
        throw std::runtime_error("datagram: no address " + address);
    }
    Flood flood;
    char buffer[65536];
    // Counts replies without keeping them. It runs after every send so that the receive queue is
    // emptied throughout a long flood.
    const auto drain = [&] {
        while (recv(fd, buffer, sizeof buffer, 0) >= 0)
            ++flood.replies;
    };
    const auto begun = std::chrono::steady_clock::now();
    // Sends are due at fixed offsets from begun, so a late send does not push later ones back. For
    // example, every 10ms for 100ms gives sends at 0, 10, ... 90ms, ten in all.
    for (auto next = begun; next < begun + length; next += every) {
        std::this_thread::sleep_until(next);
        if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(bytes.size()))
            ++flood.sent;
        drain();
    }
    const auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(waitMs));
    for (pollfd ready{fd, POLLIN, 0}; std::chrono::steady_clock::now() < end;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The timeout is at least 1ms: with under a millisecond left, a zero timeout would make
        // poll return at once and the loop spin until the deadline.
        if (poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 1))) > 0)
            drain();
    }
    close(fd);
    return flood;
}

// The child can only return text, so its replies come back as "address hex" lines and are parsed
// again here.
std::vector<Datagram> ExchangeDatagram(const TestHost& host, const std::string& address, int port,
                                       const std::string& bytes, int waitMs)
{
    const std::string out = host.Output([&] {
        std::ostringstream lines;
        for (const Datagram& reply : ExchangeDatagram(address, port, bytes, waitMs))
            lines << reply.from << " " << Hex(reply.bytes) << "\n";
        return lines.str();
    });
    std::vector<Datagram> replies;
    std::istringstream lines(out);
    std::string from, hex;
    while (lines >> from >> hex)
        replies.push_back({from, Unhex(hex)});
    return replies;
}

} // namespace nuvtest

// Raw UDP datagrams for tests of the daemons' broadcast handling: one
// datagram out, and every datagram that comes back within a time limit.
// Sent with broadcast permission, so the address may be a subnet's
// broadcast address. Loopback has no broadcast: hosts linked by veths
// (TestHost::Link) serve.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "TestHost.h"

namespace nuvtest {

struct Datagram {
    std::string from; // the sender's IPv4 address
    std::string bytes;
};

// Sends `bytes` to `address`:`port` from an unused port and collects the
// datagrams that reach that port until `waitMs` milliseconds (scaled, as
// every bound of the tests) have passed.
std::vector<Datagram> ExchangeDatagram(const std::string& address, int port,
                                       const std::string& bytes, int waitMs);
// A flood: `bytes` sent to `address`:`port` from one port, one datagram
// every `every`, for `length` (not scaled: a flood's rate is the test's
// point); the datagrams sent and those that came back to that port until
// `waitMs` milliseconds (scaled) after the last.
struct Flood {
    int sent = 0;
    int replies = 0;
};
Flood FloodDatagrams(const std::string& address, int port, const std::string& bytes,
                     std::chrono::milliseconds every, std::chrono::milliseconds length, int waitMs);

// The same from inside the test host.
std::vector<Datagram> ExchangeDatagram(const TestHost& host, const std::string& address, int port,
                                       const std::string& bytes, int waitMs);

} // namespace nuvtest

// A private system bus for tests: a dbus-daemon with a configuration of type
// system whose socket lies in the test's private /tmp, with a permissive
// policy and no service directories. While it exists the process's
// DBUS_SYSTEM_BUS_ADDRESS points at it, so libdbus code under test, and
// test services forked after it starts, use it as "the" system bus.
// A test host's own bus listens where the host's programs look for the
// system bus by default, and leaves the process's variable alone.
#pragma once

#include <sys/types.h>

#include <string>

#include "TestHost.h"
#include "TestUtils.h"

namespace nuvtest {

class TestSystemBus {
public:
    // Starts the daemon; throws std::runtime_error when it does not come up.
    TestSystemBus();
    // The system bus of `host`, at `socket` as the host names it (its
    // directory is made); the daemon runs inside the host.
    TestSystemBus(const TestHost& host, const std::string& socket);
    // Stops the daemon and restores the variable's previous value.
    ~TestSystemBus();
    TestSystemBus(const TestSystemBus&) = delete;
    TestSystemBus& operator=(const TestSystemBus&) = delete;

    // Stops the daemon and starts a new one on the same socket, as a restart
    // of the system's bus does: connections to the old one are lost.
    void Restart();
    const std::string& address() const { return m_address; }
    pid_t pid() const { return m_daemon; }

private:
    void Start();
    void Stop();

    const TestHost* m_host = nullptr;
    TempDir m_dir;
    std::string m_socket;
    std::string m_address;
    pid_t m_daemon = -1;
    bool m_hadAddress = false;
    std::string m_previousAddress;
};

} // namespace nuvtest

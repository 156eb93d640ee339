/*
 * Runs a dbus-daemon from a generated system-type configuration that listens on one Unix socket
 * and allows every user, name and message. Start gives a helper starter a body that, in the forked
 * child, removes any stale socket, keeps the ready pipe open across exec and execs the daemon,
 * which writes its address to that pipe once it listens. Stop sends SIGTERM and forgets the pid.
 */
#include "TestSystemBus.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace nuvtest {

namespace {

constexpr const char* kAddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";

std::string Config(const std::string& socket)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" +
           socket +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace

// m_dir is declared before m_socket, so the directory exists when the socket path is built from
// it.
TestSystemBus::TestSystemBus() : m_socket(m_dir / "system_bus_socket")
{
    WriteFile(m_dir / "system.conf", Config(m_socket));
    m_address = "unix:path=" + m_socket;
    // An unset variable is recorded as unset, so the destructor removes it instead of leaving an
    // empty value.
    if (const char* previous = std::getenv(kAddressVariable)) {
        m_hadAddress = true;
        m_previousAddress = previous;
    }
    setenv(kAddressVariable, m_address.c_str(), 1);
    Start();
}

TestSystemBus::TestSystemBus(const TestHost& host, const std::string& socket)
    : m_host(&host), m_socket(socket), m_address("unix:path=" + socket)
{
    Start();
}

TestSystemBus::~TestSystemBus()
{
    Stop();
    // A host's bus never set the variable, so there is nothing to restore.
    if (m_host != nullptr)
        return;
    if (m_hadAddress)
        setenv(kAddressVariable, m_previousAddress.c_str(), 1);
    else
        unsetenv(kAddressVariable);
}

void TestSystemBus::Restart()
{
    Stop();
    Start();
}

void TestSystemBus::Start()
{
    const std::string config = "--config-file=" + (m_dir / "system.conf");
    // The daemon prints its address once it listens.
    const auto daemon = [&](int ready) {
        // A stale socket from the daemon before would make the new one refuse it.
        unlink(m_socket.c_str());
        if (m_host != nullptr) {
            // Inside the host: the configuration goes where the host sees it.
            std::filesystem::create_directories(std::filesystem::path(m_socket).parent_path());
            WriteFile(m_socket + ".conf", Config(m_socket));
        }
        const std::string file = m_host != nullptr ? "--config-file=" + m_socket + ".conf" : config;
        // The ready pipe is close-on-exec; clearing the flag lets the daemon inherit it as the
        // descriptor named by --print-address.
        fcntl(ready, F_SETFD, 0);
        const std::string print = "--print-address=" + std::to_string(ready);
        const char* argv[] = {"dbus-daemon", file.c_str(), "--nofork", print.c_str(), nullptr};
        execvp(argv[0], const_cast<char* const*>(argv));
    };
    m_daemon = m_host != nullptr ? m_host->StartHelper(daemon) : StartHelper(daemon);
}

void TestSystemBus::Stop()
{
    if (m_daemon > 0)
        StopHelper(m_daemon, SIGTERM);
    // Reset even when no daemon ran, so Restart and the destructor can both call Stop.
    m_daemon = -1;
}

} // namespace nuvtest

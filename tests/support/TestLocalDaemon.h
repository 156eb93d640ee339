// A scripted stand-in for the local-call service of this host's daemon, on
// its fixed socket "/var/run/nuv/nuvd.sock": it takes one call and answers
// it with given bytes, keeps silent or hangs up halfway, for the answers and
// failures that the real daemon does not give (ForegroundDaemon.h runs the
// real one). Needs the test sandbox.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace nuvtest {

// The daemon's fixed socket.
extern const char* const kLocalSocketPath;

// An RPC frame header: magic, version, message type, reserved bytes, body
// length.
std::string RpcHeader(uint16_t type, uint64_t length, const char* magic = "NUVRPC01",
                      uint16_t version = 100);
// A whole message: the header and its body.
std::string RpcFrame(uint16_t type, const std::string& body);

class TestLocalDaemon {
public:
    enum Mode {
        Answer,   // takes one call and answers it with the scripted bytes
        Silent,   // takes one call and never answers
        HangUp,   // hangs up once it has the header of one call
    };

    // Listens on the fixed socket, replacing whatever was there; the socket
    // goes with the object.
    explicit TestLocalDaemon(std::string answer, Mode mode = Answer);
    ~TestLocalDaemon();
    TestLocalDaemon(const TestLocalDaemon&) = delete;
    TestLocalDaemon& operator=(const TestLocalDaemon&) = delete;

    bool ready() const { return m_ready; }
    // The message the client sent, once the call has been taken.
    std::string received();

private:
    bool WaitFor(int fd);
    void Serve();
    // Reads one call from the connection and answers it; false when the
    // connection gave no whole call.
    bool ServeOne(int conn);

    std::string m_answer;
    Mode m_mode;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    bool m_ready = false;
    std::string m_received;
    std::thread m_thread;
};

} // namespace nuvtest

// A stand-in for the local-call service of this host's daemon, on its fixed
// socket "/var/run/nuv/nuvd.sock", until the daemon exists: it answers one
// call with scripted bytes, or keeps named counters as the daemon's counter
// commands do. Needs the test sandbox.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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
        Counters, // serves calls one at a time until it goes
    };

    // Listens on the fixed socket, replacing whatever was there; the socket
    // goes with the object. In Counters mode `answer` is not used.
    explicit TestLocalDaemon(std::string answer, Mode mode = Answer);
    // The counters' daemon: "lpc-get-counter:<name>" (a new counter reads 0),
    // "lpc-set-counter:<name>:<value>" and "lpc-inc-counter:<name>:<delta>"
    // answer the value; a value or delta that is no number is refused with
    // the daemon's texts, other requests with "Invalid local request.".
    TestLocalDaemon() : TestLocalDaemon("", Counters) {}
    ~TestLocalDaemon();
    TestLocalDaemon(const TestLocalDaemon&) = delete;
    TestLocalDaemon& operator=(const TestLocalDaemon&) = delete;

    bool ready() const { return m_ready; }
    // The messages the clients sent, in order. In the modes of one call it
    // waits until that call has been taken.
    std::string received();

private:
    bool WaitFor(int fd);
    void Serve();
    // Reads one call from the connection and answers it; false when the
    // connection gave no whole call.
    bool ServeOne(int conn);
    // The counters' answer: its message type and body.
    std::pair<uint16_t, std::string> CounterAnswer(const std::string& body);

    std::string m_answer;
    Mode m_mode;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    bool m_ready = false;
    std::mutex m_lock; // guards m_received against the serving thread
    std::string m_received;
    std::map<std::string, int> m_counters;
    std::thread m_thread;
};

} // namespace nuvtest

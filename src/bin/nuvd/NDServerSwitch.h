// The move of a member host to a new domain controller after "bc-dc-changed".
// The search and the kadmin check take seconds; they run on one worker
// thread of the RPC server process, so that a datagram from anybody cannot
// stop the loop that serves connections, broadcasts and local calls.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace NUV {

class INUVCore;

class CNDServerSwitch {
public:
    CNDServerSwitch() = default;
    ~CNDServerSwitch();
    CNDServerSwitch(const CNDServerSwitch&) = delete;
    CNDServerSwitch& operator=(const CNDServerSwitch&) = delete;

    // Hands one switch to the worker; false, with a Debug line, while a
    // switch is still running (the request is dropped).
    bool Request(INUVCore& core);
    // Waits for a running switch (its command ends by its own time limit)
    // and ends the worker. Only the process that started the worker waits
    // for it; a forked copy leaves it alone.
    void Stop();
    // Whether a switch is running.
    bool Busy();

private:
    void Work();

    std::mutex m_lock;
    std::condition_variable m_wake;
    INUVCore* m_core = nullptr; // the pending switch's core
    bool m_busy = false;
    bool m_stop = false;
    pid_t m_owner = -1;
    std::unique_ptr<std::thread> m_worker;
};

// The switch of this process's RPC server.
CNDServerSwitch& ServerSwitch();

// Held while a switch searches the network: the search reads settings
// outside nuvdcoremtx() (holding that for seconds would stall local calls),
// so a settings reload waits until it gets this lock.
std::mutex& ServerSearchLock();

// One switch: asks the network for the domain's active server and, when it
// is another one than "SERVER" and kadmin accepts this host's principal on
// it, takes it as the server in memory, rebuilds the template variables and
// wakes the task thread to reconfigure the host.
void SwitchServer(INUVCore& core);

// Takes `server` as "SERVER" in memory and rebuilds the template variables.
void TakeServer(INUVCore& core, const std::string& server);

} // namespace NUV

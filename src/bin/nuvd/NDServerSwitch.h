// The move of a member host to a new domain controller after "bc-dc-changed".
// The search and the kadmin check take seconds; they run on one worker
// thread of the RPC server process, so that a datagram from anybody cannot
// stop the loop that serves connections, broadcasts and local calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace NUV {

class INUVCore;

// One switch: asks the network for the domain's active server and, when it
// is another one than "SERVER" and kadmin accepts this host's principal on
// it, takes it as the server in memory, rebuilds the template variables and
// wakes the task thread to reconfigure the host. A server that kadmin
// refuses is logged through a limiter of its own.
void SwitchServer(INUVCore& core);

class CNDServerSwitch {
public:
    using Clock = std::chrono::steady_clock;
    // What one switch does: SwitchServer, or a test's stand-in.
    using Work = std::function<void(INUVCore&)>;

    // Anybody may announce a new controller, as often as it likes: each
    // switch asks the whole network and may run kadmin with this host's key,
    // so switches begin at most once an interval.
    static constexpr Clock::duration kInterval = std::chrono::seconds(60);

    explicit CNDServerSwitch(Clock::duration interval = kInterval, Work work = SwitchServer);
    ~CNDServerSwitch();
    CNDServerSwitch(const CNDServerSwitch&) = delete;
    CNDServerSwitch& operator=(const CNDServerSwitch&) = delete;

    // Asks the worker for a switch: it begins at once when none began within
    // the interval, else when the interval since the last one began has
    // passed. Requests meanwhile make that one switch; they cost a flag.
    // False, the request forgotten, once the worker is stopping.
    bool Request(INUVCore& core);
    // Waits for a running switch (its command ends by its own time limit)
    // and ends the worker; a switch asked for and not begun is dropped.
    // Only the process that started the worker waits for it; a forked copy
    // leaves it alone.
    void Stop();
    // Whether a switch is running or asked for.
    bool Busy();

private:
    void Serve();

    const Clock::duration m_interval;
    const Work m_work;
    std::mutex m_lock;
    std::condition_variable m_wake;
    INUVCore* m_core = nullptr; // the core of the switch asked for
    bool m_asked = false;
    bool m_busy = false;
    bool m_stop = false;
    bool m_began = false;
    Clock::time_point m_lastBegan{};
    pid_t m_owner = -1;
    std::unique_ptr<std::thread> m_worker;
};

// The switch of this process's RPC server.
CNDServerSwitch& ServerSwitch();

// Held while a switch searches the network: the search reads settings
// outside nuvdcoremtx() (holding that for seconds would stall local calls),
// so a settings reload waits until it gets this lock.
std::mutex& ServerSearchLock();

// Takes `server` as "SERVER" in memory and rebuilds the template variables.
void TakeServer(INUVCore& core, const std::string& server);

} // namespace NUV

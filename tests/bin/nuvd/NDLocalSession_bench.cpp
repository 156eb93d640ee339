// What a local call to the daemon costs next to the raw unix-socket round
// trip beneath it, in one lab run against the real daemon (nuvd in the
// foreground with the client plug-in): "lpc-get-counter" through
// nuv_lpc_call, against its floor: a connect, the same request bytes, the
// same answer bytes and a close, served by a bare server in a process of
// its own, started once and kept for the run as the daemon is, whose
// accepting thread hands each connection through a queue and an eventfd
// to a second thread, as the daemon's loop hands it to its local session
// (goal: at most 1.5x); beside it the same round trip served by the
// accepting thread of another such server itself, which shows what the
// hand-over costs. Measured twice: as the scheduler places the processes,
// and with the daemon, the bare servers and the callers on one CPU, where
// a hand-over between threads costs no wake-up of another CPU (which
// dominates the first figure on a virtual machine).
// The daemon's calls and the raw round trips run in short alternating
// blocks, so that a change of load on the machine reaches both alike; the
// figures are the medians of the blocks, the ratios the medians of the
// blocks' ratios. Prints the figures and the ratios (a floor that costs
// more than its figure says so); fails only when it cannot measure.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "DirectoryLab.h"
#include "ForegroundDaemon.h"
#include "LabCore.h"
#include "NUVLogProvider.h"
#include "NUVRpcUtils.h"
#include "Sandbox.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;

namespace {

namespace fs = std::filesystem;

const int kCalls = 2000;
const int kBlock = 200; // calls of each kind per block
const char* const kRequest = "lpc-get-counter:bench";
const double kGoal = 1.5; // to the floor with the hand-over

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A bare server at `path`: each connection gets the request read and
// `answer` written back, then it is closed. With `handOff` the accepting
// thread passes each connection through a queue and an eventfd to a second
// thread that serves it, as the daemon's loop passes it to its local
// session: the floor of that design.
class BareServer {
public:
    BareServer(const std::string& path, size_t request, std::string answer, bool handOff)
        : m_request(request), m_answer(std::move(answer))
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = AddressOf(path);
        if (bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 128) != 0)
            throw std::runtime_error("the bare server cannot listen");
        if (handOff) {
            m_event = eventfd(0, EFD_CLOEXEC);
            m_server = std::thread([this] {
                for (;;) {
                    pollfd ready{m_event, POLLIN, 0};
                    if (poll(&ready, 1, -1) < 0)
                        continue;
                    eventfd_t count = 0;
                    eventfd_read(m_event, &count);
                    for (;;) {
                        int fd = -1;
                        {
                            std::lock_guard<std::mutex> guard(m_lock);
                            if (m_queue.empty())
                                break;
                            fd = m_queue.front();
                            m_queue.pop();
                        }
                        if (fd < 0)
                            return;
                        Serve(fd);
                    }
                }
            });
        }
        m_thread = std::thread([this, handOff] {
            for (;;) {
                const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (!handOff && fd < 0)
                    return;
                if (!handOff) {
                    Serve(fd);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_queue.push(fd);
                }
                eventfd_write(m_event, 1);
                if (fd < 0)
                    return;
            }
        });
    }
    ~BareServer()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        if (m_server.joinable())
            m_server.join();
        if (m_event >= 0)
            close(m_event);
        close(m_listener);
    }

private:
    void Serve(int fd)
    {
        std::string in(m_request, '\0');
        if (_nread(fd, &in[0], static_cast<int>(m_request)) >= 0)
            _nwrite(fd, m_answer.data(), static_cast<int>(m_answer.size()));
        close(fd);
    }

    size_t m_request;
    std::string m_answer;
    int m_listener = -1;
    int m_event = -1;
    std::mutex m_lock;
    std::queue<int> m_queue;
    std::thread m_thread;
    std::thread m_server;
};

// One round trip to `path`: connect, the request, the whole answer, close.
bool RoundTrip(const sockaddr_un& address, const std::string& request, std::string& answer)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    _nwrite(fd, request.data(), static_cast<int>(request.size())) >= 0 &&
                    _nread(fd, &answer[0], static_cast<int>(answer.size())) >= 0;
    close(fd);
    return ok;
}

// A bare server at `path` in a process of its own, forked from this one
// once and kept for the run, as the daemon is a process apart from its
// callers that serves every call of the run: a wake-up that crosses to
// another process costs more than one between the threads of the caller's
// own, and a process or thread started anew costs its first touches.
class BareProcess {
public:
    BareProcess(const std::string& path, size_t request, const std::string& answer, bool handOff)
        : m_address(AddressOf(path)), m_path(path)
    {
        // The server tells it listens by a byte on `ready`, and ends once
        // the other end of `done` is closed.
        int ready[2] = {-1, -1};
        int done[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for the bare server");
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(done[1]);
            char byte = 0;
            {
                BareServer bare(path, request, answer, handOff);
                if (write(ready[1], &byte, 1) == 1)
                    while (read(done[0], &byte, 1) < 0 && errno == EINTR) {
                    }
            }
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        m_done = done[1];
        char byte = 0;
        const bool listening = m_pid > 0 && _nread(ready[0], &byte, 1) >= 0;
        close(ready[0]);
        if (!listening) {
            Stop();
            throw std::runtime_error("the bare server does not listen");
        }
    }
    ~BareProcess() { Stop(); }
    BareProcess(const BareProcess&) = delete;
    BareProcess& operator=(const BareProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // The seconds of `kBlock` round trips.
    double Calls(const std::string& request, std::string& answer, bool& ok) const
    {
        return Seconds([&] {
            for (int i = 0; i < kBlock; ++i)
                ok &= RoundTrip(m_address, request, answer);
        });
    }

private:
    void Stop()
    {
        if (m_done >= 0)
            close(m_done);
        m_done = -1;
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        unlink(m_path.c_str());
    }

    sockaddr_un m_address;
    std::string m_path;
    pid_t m_pid = -1;
    int m_done = -1;
};

// Puts this thread and every thread of the process `pid` on one CPU.
void PinToOneCpu(pid_t pid)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        sched_setaffinity(std::stoi(task.path().filename().string()), sizeof one, &one);
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    std::unique_ptr<ForegroundDaemon> daemon;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        setenv("KRB5_KTNAME", DirectoryLab::kDaemonKeytab, 1);
        StartLabCore(lab).reset();
        daemon = std::make_unique<ForegroundDaemon>(std::vector<std::string>{kClientPlugin},
                                                    ForegroundDaemon::SharedNetwork);
        if (!daemon->answers())
            throw std::runtime_error("the daemon does not answer local calls");
        char reply[64];
        const auto call = [&] { return nuv_lpc_call(kRequest, reply, sizeof reply, nullptr); };

        // The bytes of the daemon's exchange.
        const std::string request = RpcHeader(rmLocalRequest, std::strlen(kRequest)) + kRequest;
        std::string answer = RpcHeader(rmLocalResponse, 1) + "0";
        bool ok = true;
        // Beside the daemon's socket: a caller's connect walks the same path
        // to a bare server as to the daemon (the sandbox's own /var/run).
        const BareProcess bare("/var/run/nuv/bench-bare.sock", request.size(), answer, false);
        const BareProcess handing("/var/run/nuv/bench-handing.sock", request.size(), answer,
                                  true);
        for (const bool pinned : {false, true}) {
            if (pinned)
                for (const pid_t pid : {daemon->pid(), bare.pid(), handing.pid()})
                    PinToOneCpu(pid);
            // Per block: microseconds per call of each kind.
            std::vector<double> ours, raw, handed, ratios, rawRatios;
            for (int block = 0; block < kCalls / kBlock; ++block) {
                const double daemonBlock = Seconds([&] {
                    for (int i = 0; i < kBlock; ++i)
                        ok &= call() == 1;
                });
                const double rawBlock = bare.Calls(request, answer, ok);
                const double handedBlock = handing.Calls(request, answer, ok);
                ours.push_back(daemonBlock * 1e6 / kBlock);
                raw.push_back(rawBlock * 1e6 / kBlock);
                handed.push_back(handedBlock * 1e6 / kBlock);
                ratios.push_back(daemonBlock / handedBlock);
                rawRatios.push_back(daemonBlock / rawBlock);
            }
            const double ratio = Median(ratios);
            std::printf("%s\"lpc-get-counter\" through nuv_lpc_call: %.1f us; raw unix-socket "
                        "round trip of the same bytes with the daemon's hand-over between two "
                        "threads: %.1f us; ratio (goal: at most %.1f): %.2f%s (to the raw round "
                        "trip without it, %.1f us: %.2f)\n",
                        pinned ? "On one CPU: " : "\n", Median(ours), Median(handed), kGoal, ratio,
                        OverFloor(ratio, kGoal).c_str(), Median(raw), Median(rawRatios));
            // Where the time goes: the hand-over between the accepting and
            // the serving thread, and what the daemon adds on top of it.
            std::printf("  of which the hand-over between two threads (raw with it: %.1f us): "
                        "%.1f us; the daemon's own work: %.1f us\n",
                        Median(handed), Median(handed) - Median(raw),
                        Median(ours) - Median(handed));
        }
        if (!ok) {
            std::printf("No figure: a call failed\n");
            status = EXIT_FAILURE;
        }
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: the daemon's figures are "
                    "inflated more than the raw operations'.\n");
#endif
    } catch (const std::exception& e) {
        std::printf("No figure: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    daemon.reset();
    return status;
}

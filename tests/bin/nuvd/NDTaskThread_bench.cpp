// What the task process keeps from pass to pass, and what a flood of
// "bc-do-tasks" makes it do, in one lab run. First the task thread
// in-process on the lab host, woken pass after pass as the datagram wakes
// it (without the pause between wake-ups, which would make this run for
// hours): the bytes its heap holds after 1,000 passes and after 10,000 more,
// each once the thread waits again, per pass (goal: under 16), beside the
// change over a wait as long without a pass (the baseline). Then nuvd as a daemon on the lab
// host: the passes that 2,000 datagrams sent over 10 s make (goal: at most
// 15), beside those of 10 s without a datagram (the baseline: the polling
// period is far off). Prints the figures; fails only when it cannot
// measure.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchFigures.h"
#include "DirectoryLab.h"
#include "HeapInUse.h"
#include "LabCore.h"
#include "NDTaskThread.h"
#include "NUVLogProvider.h"
#include "NUVRpcRequest.h"
#include "Sandbox.h"
#include "TaskProcessLab.h"
#include "TestDaemonHost.h"
#include "TestDatagram.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
// The sanitizer build only shows that the figures can be taken, and runs
// alone in the whole suite's run: as few passes as show it.
const int kWarmUp = 20;
const int kPasses = 100;
#else
const int kWarmUp = 1000;
const int kPasses = 10000;
#endif
const int kDatagrams = 2000;
const auto kFlood = 10s;
const std::string kDaemonLog = "/var/log/nuv/nuvd.log";

// The passes the thread ends, counted through "TaskProcessing".
std::mutex g_mutex;
std::condition_variable g_changed;
long g_passes = 0;

bool CountPass(INUVCore*, const std::string&, const std::string&, CNUVCommand*, void*)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_passes;
    }
    g_changed.notify_all();
    return true;
}

// `count` passes, each woken when the one before has ended.
void WokenPasses(CNDTaskThread& thread, int count)
{
    for (int pass = 0; pass < count; ++pass) {
        std::unique_lock<std::mutex> lock(g_mutex);
        const long done = g_passes;
        lock.unlock();
        thread.DoProcessTasks();
        lock.lock();
        if (!g_changed.wait_for(lock, Scaled(60s), [&] { return g_passes > done; }))
            throw std::runtime_error("a pass did not end within a minute");
    }
}

// The passes nuvd's task process begins while `body` runs.
int DaemonPasses(const std::function<void()>& body)
{
    const size_t start = ReadFile(kDaemonLog).size();
    body();
    return Occurrences(ReadFile(kDaemonLog).substr(start), "Task Tread step");
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        std::ofstream("/etc/passwd", std::ios::app) << "nuvd:x:7001:7001::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream("/etc/group", std::ios::app) << "nuvd:x:7001:\n";
        PrepareTaskProcess();
        const std::map<std::string, std::string> settings = {
            {"NUVD_USER", "nuvd"},
            {"SERVER_KEYTAB", DirectoryLab::kDaemonKeytab},
            {"SERVER_POLLING_PERIOD", "600"}};

        {
            std::unique_ptr<TestCore> core = StartLabCore(lab, labAllModules, settings);
            core->RegisterTrigger("TaskProcessing", "bench:count", CountPass);
            CNDTaskThread thread(*core, -1, 0ms);
            thread.Start();
            // Each measure once the thread waits again: a pass's own
            // blocks, some of them large, are given back when it ends.
            const auto settled = [] {
                std::this_thread::sleep_for(2s);
                return HeapInUse();
            };
            WokenPasses(thread, kWarmUp);
            const size_t warm = settled();
            WokenPasses(thread, kPasses);
            const size_t after = settled();
            // The baseline: as long again without a pass.
            const size_t idle = settled();
            thread.Release();
            core->UnregisterTrigger("TaskProcessing", "bench:count", CountPass);
            const double kept =
                (static_cast<double>(after) - static_cast<double>(warm)) / kPasses;
            std::printf("\nTask thread, %d woken passes after %d: %.1f bytes kept per pass "
                        "(goal: under 16)%s; heap %zu bytes after the warm-up, %+ld after the "
                        "passes, %+ld after as long again without a pass (baseline)\n",
                        kPasses, kWarmUp, kept, nuvtest::Verdict(kept < 16).c_str(), warm,
                        static_cast<long>(after) - static_cast<long>(warm),
                        static_cast<long>(idle) - static_cast<long>(after));
        }

        StartLabCore(lab, labAllModules, settings).reset();
        auto daemon = DaemonRun::Here({"daemon", "--log-level=4"});
        if (daemon->WaitEnd(daemon->starter()) != 0)
            throw std::runtime_error("nuvd did not start: " + ReadFile(kDaemonLog));
        const DaemonRun::Processes set = daemon->Forked("/var/run/nuv/nuvd.pid");
        if (set.server < 0 || set.tasks < 0 ||
            !WaitUntil([] { return ReadFile("/var/log/nuv/nuvd-rpc.log").find("Local server listen on") !=
                                   std::string::npos; }, 30))
            throw std::runtime_error("nuvd does not serve: " + ReadFile(kDaemonLog));
        std::this_thread::sleep_for(2s); // its first pass
        const int quiet = DaemonPasses([] { std::this_thread::sleep_for(kFlood); });
        const std::string frame = RpcFrame(rmBroadcast, "bc-do-tasks");
        const auto each = std::chrono::duration_cast<std::chrono::microseconds>(kFlood) / kDatagrams;
        const int flooded = DaemonPasses([&] {
            const auto begun = Clock::now();
            for (int datagram = 0; datagram < kDatagrams; ++datagram) {
                std::this_thread::sleep_until(begun + datagram * each);
                ExchangeDatagram(DirectoryLab::kServerAddress, 17302, frame, 0);
            }
            std::this_thread::sleep_until(begun + kFlood);
        });
        std::printf("nuvd, %d datagrams \"bc-do-tasks\" over %ld s: %d passes (goal: at most 15)%s; "
                    "%d passes in as long without one (baseline)\n",
                    kDatagrams, static_cast<long>(std::chrono::seconds(kFlood).count()), flooded,
                    nuvtest::AtMost(flooded, 15).c_str(), quiet);
        for (const pid_t pid : {set.tasks, set.server})
            kill(pid, SIGTERM);
        daemon->WaitEnd(set.tasks);
        daemon->WaitEnd(set.server);
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: the figures of the heap are "
                    "the sanitizer's, over fewer passes.\n");
#endif
    } catch (const std::exception& e) {
        std::printf("No figure: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    return status;
}

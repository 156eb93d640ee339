// The whole domain on two test hosts, narrated (scripts/demo): the scenario
// of DomainScenario.h with a heading per step, what was done, a few lines of
// evidence and a summary. A failed expectation ends the run at that step
// with the logs that tell why, and a non-zero exit; Ctrl-C stops it the same
// way, and in every case the daemons, hosts and files go: also when the
// program is killed, since everything it starts lives in its own PID
// namespace (EnterPidNamespace).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "DirectoryLab.h"
#include "DomainScenario.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "ProcessTree.h"
#include "Sandbox.h"

using namespace nuvtest;

namespace {

struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Narrating : public ScenarioReport {
public:
    void Step(const std::string& title) override
    {
        m_step = title;
        std::printf("\n== %s\n", title.c_str());
    }
    void Did(const std::string& line) override { std::printf("   %s\n", line.c_str()); }
    void Evidence(const std::string& lines) override
    {
        std::string text = lines;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            std::printf("   | %s\n", text.substr(at, end - at).c_str());
            at = end == std::string::npos ? text.size() : end + 1;
        }
    }
    void Expect(bool holds, const std::string& what, const std::string& detail) override
    {
        if (holds) {
            std::printf("   ok: %s\n", what.c_str());
            ++m_passed;
            return;
        }
        throw StepFailed(m_step + ": " + what + "\n" + detail);
    }
    void Pending(const std::string& why) override
    {
        std::printf("   not yet: %s\n", why.c_str());
        m_pending.push_back(m_step);
    }
    int passed() const { return m_passed; }
    const std::vector<std::string>& pending() const { return m_pending; }

private:
    std::string m_step;
    int m_passed = 0;
    std::vector<std::string> m_pending;
};

volatile sig_atomic_t g_interrupted = 0;

} // namespace

int main()
{
    std::string why;
    if (!EnterPidNamespace(&why) || !EnterSandbox(&why) || !EnterLabHost(&why)) {
        std::fprintf(stderr, "nuv-demo-scenario: %s\n", why.c_str());
        return EXIT_FAILURE;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    NUV::CNUVLogProvider::GetLogProvider()->level = NUV::llWarning;
    // Ctrl-C ends the current step; the scenario's destructor still stops
    // what it started.
    signal(SIGINT, [](int) { g_interrupted = 1; });
    Narrating report;
    int status = EXIT_SUCCESS;
    {
        DomainScenario scenario(report);
        try {
            for (auto step : {&DomainScenario::SetUp, &DomainScenario::Join, &DomainScenario::Rpc,
                              &DomainScenario::Pam, &DomainScenario::Denials,
                              &DomainScenario::PlantedAccount,
                              &DomainScenario::EarlierSssdConfiguration, &DomainScenario::Unjoin,
                              &DomainScenario::TearDown}) {
                if (g_interrupted)
                    throw StepFailed("interrupted (Ctrl-C)");
                (scenario.*step)();
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "\nFAILED: %s\n", e.what());
            std::fprintf(stderr, "%s", scenario.LogTails().c_str());
            status = EXIT_FAILURE;
        }
    }
    std::printf("\n== Summary: %d expectations held", report.passed());
    if (!report.pending().empty())
        std::printf("; %zu steps wait for parts not built yet", report.pending().size());
    std::printf("; %s\n", status == EXIT_SUCCESS ? "every started process is stopped" : "FAILED");
    NUV::RestoreSignalHandlers();
    return status;
}

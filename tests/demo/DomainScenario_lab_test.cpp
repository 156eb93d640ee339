// The whole domain on two test hosts, asserted: the scenario of
// DomainScenario.h, one test per step in the scenario's order, sharing one
// run of it.
#include <gtest/gtest.h>

#include <memory>

#include "DirectoryLab.h"
#include "DomainScenario.h"

using namespace nuvtest;

namespace {

// Collects what the scenario reports for gtest: each Expect becomes a nonfatal failure tagged with
// the current step's title, Did and Evidence are dropped, and Pending keeps its reason so Run can
// turn the test into a skip.
class Asserting : public ScenarioReport {
public:
    // Clearing the pending reason at each step's start keeps one step's skip from carrying over
    // into the next test.
    void Step(const std::string& title) override { m_pending.clear(), m_step = title; }
    void Did(const std::string&) override {}
    void Evidence(const std::string&) override {}
    void Expect(bool holds, const std::string& what, const std::string& detail) override
    {
        EXPECT_TRUE(holds) << m_step << ": " << what << "\n" << detail;
    }
    void Pending(const std::string& why) override { m_pending = why; }
    const std::string& pending() const { return m_pending; }

private:
    std::string m_step;
    std::string m_pending;
};

class DomainScenarioTest : public testing::Test {
protected:
    // Runs once for the whole suite; outside the lab host nothing is built and s_scenario stays
    // null, so each test relies on SetUp's NUV_REQUIRE_LAB before Run touches it.
    static void SetUpTestSuite()
    {
        if (!InLabHost())
            return;
        // The scenario keeps a reference to the report, so the report is created first and
        // TearDownTestSuite deletes the scenario before it.
        s_report = new Asserting;
        s_scenario = new DomainScenario(*s_report);
        s_scenario->SetUp();
    }
    static void TearDownTestSuite()
    {
        delete s_scenario;
        delete s_report;
        s_scenario = nullptr;
        s_report = nullptr;
    }
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        ASSERT_FALSE(HasFailure());
    }
    // Runs the step; a step that waits for a missing part is skipped.
    void Run(void (DomainScenario::*step)())
    {
        (s_scenario->*step)();
        // Expectations checked before the step went pending still count; only the rest of the test
        // becomes a skip with the step's reason.
        if (!s_report->pending().empty())
            GTEST_SKIP() << s_report->pending();
    }

    static Asserting* s_report;
    static DomainScenario* s_scenario;
};

Asserting* DomainScenarioTest::s_report = nullptr;
DomainScenario* DomainScenarioTest::s_scenario = nullptr;

} // namespace

// The steps act on one shared scenario, each on the state the step before it left, and run in this
// declared order.
TEST_F(DomainScenarioTest, A_Join) { Run(&DomainScenario::Join); }
TEST_F(DomainScenarioTest, B_RpcBothEnds) { Run(&DomainScenario::Rpc); }
TEST_F(DomainScenarioTest, C_PamLogin) { Run(&DomainScenario::Pam); }
TEST_F(DomainScenarioTest, D_Denials) { Run(&DomainScenario::Denials); }
TEST_F(DomainScenarioTest, E_PlantedAccountIsNone) { Run(&DomainScenario::PlantedAccount); }
TEST_F(DomainScenarioTest, F_EarlierSssdConfiguration)
{
    Run(&DomainScenario::EarlierSssdConfiguration);
}
TEST_F(DomainScenarioTest, G_Unjoin) { Run(&DomainScenario::Unjoin); }
// The last step stops the daemons itself; the scenario's destructor in TearDownTestSuite then
// stops any it started that are still running.
TEST_F(DomainScenarioTest, H_EverythingStops) { Run(&DomainScenario::TearDown); }

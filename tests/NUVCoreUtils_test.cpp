#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVSignals.h"
#include "Sandbox.h"

using namespace NUV;

namespace {

class CoreLifeTest : public testing::Test {
protected:
    void TearDown() override { RestoreSignalHandlers(); }
};

TEST_F(CoreLifeTest, FreeCoreReleasesOnceAndClearsThePointer)
{
    INUVCore* core = AllocateCore();
    ASSERT_NE(dynamic_cast<CNUVCore*>(core), nullptr);
    FreeCore(core);
    EXPECT_EQ(core, nullptr);
    FreeCore(core); // a second release does nothing

    INUVCore* none = nullptr;
    FreeCore(none);
    EXPECT_EQ(none, nullptr);
}

// A core whose settings count as loaded; reading them is a unit of its own.
class SettledCore : public CNUVCore {
public:
    SettledCore() { m_settingsLoaded = true; }
};

TEST_F(CoreLifeTest, AnInitialisedCoreIsUsable)
{
    NUV_REQUIRE_SANDBOX(); // initialising loads the modules of the fixed directories
    INUVCore* core = new SettledCore();
    InitCore(*core);
    EXPECT_TRUE(core->RE_match("^host/", "host/a", 0, 0));
    FreeCore(core);
}

} // namespace

#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVSignals.h"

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

TEST_F(CoreLifeTest, AnInitialisedCoreIsUsable)
{
    INUVCore* core = AllocateCore();
    InitCore(*core);
    EXPECT_TRUE(core->RE_match("^host/", "host/a", 0, 0));
    FreeCore(core);
}

} // namespace

#include <cstdlib>

#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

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
    NUV_REQUIRE_SANDBOX();
    ASSERT_EQ(std::system("mkdir -p /etc/nuv"), 0);
    nuvtest::WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nDOMAIN=.example.org\n"
                                            "SERVER=dc1.example.org\nCLIENT_ON=1\n"
                                            "SERVER_ON=0\nNETWORK_FS_TYPE=local\n");
    INUVCore* core = AllocateCore();
    InitCore(*core);
    EXPECT_TRUE(core->RE_match("^host/", "host/a", 0, 0));
    EXPECT_TRUE(core->IfConfigured());
    EXPECT_EQ(core->SettingsValue("REALM"), "EXAMPLE.ORG");
    EXPECT_NO_THROW(core->GetValidator("PolicyLifeTime"));
    FreeCore(core);
}

TEST_F(CoreLifeTest, InitCoreFailsWithoutConfigurationFileAndTemplate)
{
    NUV_REQUIRE_SANDBOX();
    std::system("rm -rf /etc/nuv/nuv.conf /usr/share/nuv/config-templates/nuv.conf");
    INUVCore* core = AllocateCore();
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVError>([&] { InitCore(*core); }),
              "CAUTION! Configuration file template '/usr/share/nuv/config-templates/nuv.conf' "
              "was not found.\nReinstall NUV packages.");
    FreeCore(core);
}

} // namespace

// The NFS client configurator: the id mapper's file from its template and
// the daemons the NFS client starts.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NetHomeSandbox.h"
#include "Sandbox.h"

namespace nuvtest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// kIdmapd and kNfsCommon are the files the configurator writes; kInstalledTemplate is the copy
// that "install" places.
const char* const kIdmapd = "/etc/idmapd.conf";
const char* const kNfsCommon = "/etc/default/nfs-common";
const char* const kInstalledTemplate = "/etc/nuv/config-templates/idmapd.conf";
// A commented NEED_STATD, an empty NEED_IDMAPD and no NEED_GSSD line, so that configure's three
// ways of setting a value each show.
const char* const kOriginal = "# Do you want to start the statd daemon?\n"
                              "#NEED_STATD=yes\n"
                              "STATDOPTS=\n"
                              "NEED_IDMAPD=\n";

class CfgNfscTest : public NetHomeTest {
protected:
    void SetUp() override
    {
        NetHomeTest::SetUp();
        if (!InSandbox())
            return;
        // Removes both files and both marker kinds (the kept copy and the "no file before" mark),
        // so each test starts with none of them.
        for (const std::string& file : {std::string(kIdmapd), std::string(kNfsCommon)})
            for (const char* suffix : {"", ".before_nuv", ".no_file_before_nuv"})
                fs::remove(file + suffix);
        fs::remove(kInstalledTemplate);
        // WriteFile of /etc/default/nfs-common needs the directory.
        fs::create_directories("/etc/default");
        StartCore();
    }

    int Operation(const std::string& operation)
    {
        // Every operation here runs on the configurator's "client" part; 0 means success.
        return core->Configurator("nuv-cfg-nfsc")->OperationConfig("client", operation);
    }
};

TEST_F(CfgNfscTest, ConfigureWritesTheIdMapperAndTheClientsDaemons)
{
    WriteFile(kNfsCommon, kOriginal);
    ASSERT_EQ(Operation("configure"), 0);
    const std::string idmapd = ReadFile(kIdmapd);
    EXPECT_THAT(idmapd, HasSubstr("\nDomain = lab.test\n"));
    EXPECT_THAT(idmapd, HasSubstr("$ nuv-client commit-config"));
    EXPECT_EQ(ReadFile(std::string(kNfsCommon) + ".before_nuv"), kOriginal);
    // Each line whose value changes is kept, prefixed with "# --PRE-NUV-- ", and followed by the
    // new value between NUV_BEGIN and NUV_END. STATDOPTS stays as it is, and NEED_GSSD, which was
    // missing, is added at the end after a blank line.
    EXPECT_THAT(ReadFile(kNfsCommon),
                HasSubstr("# Do you want to start the statd daemon?\n"
                          "# --PRE-NUV-- #NEED_STATD=yes\n"
                          "# ---NUV_BEGIN---\nNEED_STATD=no\n# ----NUV_END----\n"
                          "STATDOPTS=\n"
                          "# --PRE-NUV-- NEED_IDMAPD=\n"
                          "# ---NUV_BEGIN---\nNEED_IDMAPD=yes\n# ----NUV_END----\n"
                          "\n# ---NUV_BEGIN---\nNEED_GSSD=yes\n# ----NUV_END----\n"));

    // Uninstall puts both files back as they were.
    ASSERT_EQ(Operation("uninstall"), 0);
    EXPECT_EQ(ReadFile(kNfsCommon), kOriginal);
    EXPECT_FALSE(Exists(std::string(kNfsCommon) + ".before_nuv"));
    // idmapd.conf did not exist before configure, and no "no file" mark is left once it is undone.
    EXPECT_FALSE(Exists(std::string(kIdmapd) + ".no_file_before_nuv"));
}

TEST_F(CfgNfscTest, ConfigureWithoutTheClientsDefaultsWritesOnlyTheIdMapper)
{
    ASSERT_EQ(Operation("configure"), 0);
    EXPECT_TRUE(Exists(kIdmapd));
    // Without nfs-common, configure neither makes the file nor marks that it was missing.
    EXPECT_FALSE(Exists(kNfsCommon));
    EXPECT_FALSE(Exists(std::string(kNfsCommon) + ".no_file_before_nuv"));
}

TEST_F(CfgNfscTest, InstallCopiesTheShippedTemplateOnAndOffDoNothing)
{
    WriteFile(kInstalledTemplate, "edited\n");
    ASSERT_EQ(Operation("install"), 0);
    // Install replaces the edited copy with the template shipped in NUV_TEMPLATE_DIR.
    EXPECT_EQ(ReadFile(kInstalledTemplate), ReadFile(NUV_TEMPLATE_DIR "/idmapd.conf"));
    WriteFile(kNfsCommon, kOriginal);
    for (const char* operation : {"on", "off"}) {
        EXPECT_EQ(Operation(operation), 0);
        EXPECT_EQ(ReadFile(kNfsCommon), kOriginal);
        // Neither "on" nor "off" writes nfs-common or makes idmapd.conf.
        EXPECT_FALSE(Exists(kIdmapd));
    }
}

} // namespace
} // namespace nuvtest

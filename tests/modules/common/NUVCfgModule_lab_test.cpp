// The module pattern of the configurator modules, through the core's loader
// with the real modules installed: records, the once flag per loaded module,
// the "client" mode and the dispatch of the operations.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfiguratorLab.h"
#include "NUVModuleEntry.h"
#include "TestModules.h"

namespace nuvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CfgModuleTest : public ConfiguratorLabTest {
protected:
    // The names come back in the core's order, which the tests compare with ElementsAre.
    nuv_string_list Registered()
    {
        nuv_string_list names;
        core->EnumerateConfigurators(names);
        return names;
    }
};

TEST_F(CfgModuleTest, TheRecordsNameTheConfigurators)
{
    // An empty mode loads the modules without initialising them, so only their records and load
    // state are checked.
    StartConfigurators({}, "");
    struct Module {
        const char* file;
        const char* name;
        const char* description;
    };
    const Module modules[] = {{"libnuv-cfg-ldapc.so", kLdapcName, "Openldap for client"},
                              {"libnuv-cfg-krb5c.so", kKrb5cName, "MIT Kerberos V5 for client"},
                              {"libnuv-cfg-nssc.so", kNsscName, "NSS"}};
    for (const auto& [file, name, description] : modules) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(core->IfModuleLoaded(name));
        const auto info =
            ConfiguratorEntry<NUV::nuv_get_module_info_fn>(file, "get_module_info");
        ASSERT_NE(info, nullptr);
        // A record of kind mkHost is the only kind the modules answer.
        NUV::NUVModuleInfo host = {NUV::NUV_API_VERSION, "test", "1", NUV::mkHost, "test"};
        const NUV::NUVModuleInfo* record = info(&host);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->api_version, 0x10725u);
        EXPECT_STREQ(record->name, name);
        EXPECT_STREQ(record->version, "1.7.37");
        EXPECT_EQ(record->kind, 2u);
        EXPECT_STREQ(record->description, description);
        // Only a host's record gets an answer.
        host.kind = 3;
        EXPECT_EQ(StderrOf([&] { record = info(&host); }), "Invalid host type 3.\n");
        EXPECT_EQ(record, nullptr);
    }
}

TEST_F(CfgModuleTest, OnlyClientModeRegistersOncePerLoadedModule)
{
    // In "server" mode no configurator registers, so the install below touches no client file and
    // no template.
    StartConfigurators({}, "server");
    EXPECT_THAT(Registered(), IsEmpty());
    // Nothing runs: no file changes.
    const auto before = ClientFiles();
    core->OperationConfig("client", "install");
    EXPECT_EQ(ClientFiles(), before);
    EXPECT_THAT(EntryNames(installedTemplates.path()), IsEmpty());

    core->UseConfigurators("client");
    EXPECT_THAT(Registered(), ElementsAre(kLdapcName, kKrb5cName, kNsscName));
    // A second call changes nothing and refuses nothing.
    EXPECT_EQ(LabLogOf([&] { core->UseConfigurators("client"); }), "");
    EXPECT_THAT(Registered(), ElementsAre(kLdapcName, kKrb5cName, kNsscName));

    const auto init =
        ConfiguratorEntry<NUV::nuv_module_init_fn>("libnuv-cfg-ldapc.so", "module_init");
    const auto done =
        ConfiguratorEntry<NUV::nuv_module_done_fn>("libnuv-cfg-ldapc.so", "module_done");
    ASSERT_NE(init, nullptr);
    ASSERT_NE(done, nullptr);
    // The module has already made its decision, so this call reports success even with "server"
    // and registers nothing twice.
    EXPECT_TRUE(init(core.get(), "server")); // decided already
    done(core.get());
    EXPECT_THAT(Registered(), ElementsAre(kKrb5cName, kNsscName));
    done(core.get()); // nothing left to remove
    // After module_done the decision is made afresh: "server" is refused, and only "client"
    // registers again.
    EXPECT_FALSE(init(core.get(), "server"));
    EXPECT_THAT(Registered(), ElementsAre(kKrb5cName, kNsscName));
    EXPECT_TRUE(init(core.get(), "client"));
    EXPECT_THAT(Registered(), ElementsAre(kLdapcName, kKrb5cName, kNsscName));
}

TEST_F(CfgModuleTest, OtherSubsystemsAndOperationsAreNotServed)
{
    StartConfigurators();
    const auto before = ClientFiles();
    // Subsystem and operation are compared case-sensitively, so "Client" and "ON" are refused like
    // "server" and "restart". Each refusal returns -10 and logs nothing.
    for (const char* name : {kLdapcName, kKrb5cName, kNsscName})
        for (const auto& [subsystem, operation] :
             std::vector<std::pair<std::string, std::string>>{{"server", "install"},
                                                              {"client", "restart"},
                                                              {"Client", "on"},
                                                              {"client", "ON"}}) {
            SCOPED_TRACE(std::string(name) + " " + subsystem + " " + operation);
            std::string log;
            EXPECT_EQ(Operation(name, operation, &log, subsystem), -10);
            EXPECT_EQ(log, "");
        }
    EXPECT_EQ(ClientFiles(), before);
    EXPECT_THAT(EntryNames(installedTemplates.path()), IsEmpty());
    EXPECT_THAT(pamAuthUpdate->Calls(), IsEmpty());
}

} // namespace
} // namespace nuvtest

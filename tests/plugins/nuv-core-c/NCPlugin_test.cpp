// The client plug-in loaded by the core's loader: its record, the modes its
// module_init takes, its client commands, the hand-over of its commands
// through "LoadRpcCommands", what module_done takes back, and several cores
// of one process.
#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCoreUtils.h"
#include "NUVModule.h"
#include "NUVRpcUtils.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestCore.h"
#include "TestUtils.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

using namespace NUV;

// A command of the daemon's own under one of the plug-in's names.
class DaemonsOwn : public CNUVRpcCommand {
public:
    explicit DaemonsOwn(INUVCore& core) : CNUVRpcCommand(core) { m_name = "lpc-get-counter"; }
    void Run(nuv_rpc_request& request, INUVRpcSession*, void*) override { request.state = rsHandled; }
};

// The client commands the plug-in brings, in name order.
const std::vector<std::string> kClientCommands = {
    "check-ldap-conn", "check-ns", "commit-config", "domain-get",       "join",
    "reset-config",    "restart",  "start",         "stop",             "uninstall-config",
    "unjoin",          "update-svc-keytab"};

std::vector<std::string> Names(const NUVRpcCommandMap& map)
{
    std::vector<std::string> names;
    for (const auto& entry : map)
        names.push_back(entry.first + " " + std::to_string(entry.second->kind()));
    return names;
}

// A command of the core's own under one of the plug-in's names.
class RegistryOwn : public CNUVCommand {
public:
    explicit RegistryOwn(INUVCore& core) : CNUVCommand(core)
    {
        m_section = "NUV Common API";
        m_name = "domain-get";
    }
    int Execute() override { return 0; }
    void ShowUsage() const override {}
};

class PluginTest : public testing::Test {
protected:
    // "LoadRpcCommands" as the daemon fires it; its result.
    bool Load(const std::string& kind, NUVRpcCommandMap& map)
    {
        NUVRpcCommandMap* address = &map;
        return core.TriggerAction("LoadRpcCommands", kind, nullptr, &address);
    }

    nuvtest::TestCore core;
};

TEST_F(PluginTest, ServerFace)
{
    CNUVModule module(core, NUV_CORE_C_PLUGIN);
    module.Load();
    EXPECT_EQ(module.module_name(), "CoreClientAPI");
    EXPECT_EQ(module.module_version(), "1.7.37");
    EXPECT_EQ(module.module_type(), 3);
    EXPECT_EQ(module.module_desc(), "NUV common client command API");
    const size_t commands = core.CLCommands()->Size();

    EXPECT_FALSE(module.Init("admin"));
    NUVRpcCommandMap rpc;
    EXPECT_TRUE(Load("RPC", rpc));
    EXPECT_THAT(rpc, IsEmpty()) << "a refused mode registers nothing";

    ASSERT_TRUE(module.Init("server"));
    EXPECT_TRUE(module.Init("client")) << "the first mode decides";
    EXPECT_EQ(core.CLCommands()->Size(), commands);

    const auto own = std::make_shared<DaemonsOwn>(core);
    NUVRpcCommandMap local = {{own->name(), own}};
    EXPECT_TRUE(Load("RPC", rpc));
    EXPECT_TRUE(Load("LPC", local));
    EXPECT_THAT(Names(rpc), ElementsAre("rpc-execute 4", "rpc-list 4", "rpc-status 2"));
    EXPECT_THAT(Names(local), ElementsAre("lpc-get-counter 3", "lpc-inc-counter 4",
                                          "lpc-set-counter 4", "lpc-user-spwd 1"));
    EXPECT_EQ(local["lpc-get-counter"], own) << "the daemon's command stays";
    EXPECT_EQ(rpc["rpc-list"]->desc(), "RPC command list ()->(cmd...)");

    for (const char* kind : {"rpc", "lpc", "Both", ""}) {
        SCOPED_TRACE(kind);
        NUVRpcCommandMap other;
        EXPECT_TRUE(Load(kind, other));
        EXPECT_THAT(other, IsEmpty());
    }
    EXPECT_FALSE(core.TriggerAction("LoadRpcCommands", "RPC", nullptr, nullptr))
        << "no map: the handler refuses";

    module.Done();
    EXPECT_THAT(rpc, IsEmpty());
    EXPECT_THAT(Names(local), ElementsAre("lpc-get-counter 3"));
    NUVRpcCommandMap after;
    Load("RPC", after);
    EXPECT_THAT(after, IsEmpty()) << "the handler is gone";

    // Once done, a new first call decides again.
    EXPECT_TRUE(module.Init("client"));
    EXPECT_EQ(core.CLCommands()->Size(), commands + kClientCommands.size());
    Load("RPC", after);
    EXPECT_THAT(after, IsEmpty()) << "the client face hands over nothing";
    module.Done();
}

// The registry's commands of the plug-in's section, which the common
// commands share; the cores of these tests have none of those.
std::vector<std::string> ClientCommandsOf(INUVCore& core)
{
    std::vector<std::string> names;
    CNUVCommands& registry = *core.CLCommands();
    registry.begin();
    while (const CNUVCommandPtr command = registry.next())
        if (command->section() == "NUV Common API")
            names.push_back(command->name());
    return names;
}

TEST_F(PluginTest, ClientFace)
{
    CNUVModule module(core, NUV_CORE_C_PLUGIN);
    module.Load();
    EXPECT_FALSE(module.Init("admin"));
    EXPECT_THAT(ClientCommandsOf(core), IsEmpty()) << "a refused mode registers nothing";

    ASSERT_TRUE(module.Init("client"));
    EXPECT_TRUE(module.Init("server")) << "the first mode decides";
    EXPECT_EQ(ClientCommandsOf(core), kClientCommands);
    NUVRpcCommandMap rpc;
    EXPECT_TRUE(Load("RPC", rpc));
    EXPECT_THAT(rpc, IsEmpty()) << "the server face stays out";

    // The descriptions that name a setting keep its value of the moment the
    // commands were made.
    core.SetSettingsValue("NUV_CFG_ROOT_DIR", "/srv/elsewhere");

    // What each command declares, options in their long form only, given
    // once and never required.
    const struct {
        const char* name;
        const char* description;
        std::vector<std::string> options;
        bool independent;
    } declared[] = {
        {"start", "Enables NUV client.", {"from-installer", "update-keytab"}, false},
        {"stop", "Disables NUV client.", {"from-installer"}, true},
        {"restart", "Restarts NUV client.", {"update-keytab"}, false},
        {"uninstall-config",
         "Restores original system configuration files (before NUV installation).",
         {"from-installer", "purge"},
         false},
        {"reset-config", "Creates/refreshes '/etc/nuv' configuration directory.", {"from-server"},
         true},
        {"commit-config",
         "Alters system configuration files according settings in '/etc/nuv/nuv.conf'.",
         {"update-keytab"},
         false},
        {"join", "Joins to the specified NUV domain.", {"hostname"}, true},
        {"unjoin", "Unjoins from NUV domain.", {"unconnected"}, false},
        {"domain-get", "Displays domain name.", {}, false},
        {"check-ldap-conn", "Checks LDAP connection.", {"retry-delay", "timeout"}, false},
        {"check-ns", "Checks host naming system sanity.", {}, false},
        {"update-svc-keytab", "Updates key for service in the keytab file.", {"ktfile", "remove"},
         false},
    };
    // The options that take an argument, and its type.
    const std::map<std::string, acArgumentType> arguments = {
        {"retry-delay", acDecimal}, {"timeout", acDecimal}, {"ktfile", acString},
        {"hostname", acString}};
    for (const auto& d : declared) {
        SCOPED_TRACE(d.name);
        const CNUVCommandPtr command = core.CLCommands()->CommandByName(d.name);
        ASSERT_TRUE(command);
        EXPECT_EQ(command->desc(), d.description);
        EXPECT_EQ(command->IsIndependent(), d.independent);
        std::vector<std::string> options;
        command->Options().begin();
        while (const CNUVCommandOptionPtr option = command->Options().next()) {
            options.push_back(option->name());
            EXPECT_EQ(option->ident(), 0);
            const auto argument = arguments.find(option->name());
            if (argument == arguments.end()) {
                EXPECT_EQ(option->hasArgument(), acNoArgument) << option->name();
            } else {
                EXPECT_EQ(option->hasArgument(), acRequiredArgument) << option->name();
                EXPECT_EQ(option->argumentType(), argument->second) << option->name();
            }
            EXPECT_FALSE(option->multiple());
            EXPECT_FALSE(option->mandatory());
        }
        EXPECT_EQ(options, d.options);
    }

    module.Done();
    EXPECT_THAT(ClientCommandsOf(core), IsEmpty());
    module.Done();
    EXPECT_TRUE(module.Init("client")) << "once done, a new first call decides again";
    EXPECT_EQ(ClientCommandsOf(core), kClientCommands);
    module.Done();
}

// A registry that holds one of the names refuses the plug-in; what it had
// handed over before is taken back, and a later call may still decide.
TEST_F(PluginTest, ARefusedNameLeavesNothingBehind)
{
    CNUVModule module(core, NUV_CORE_C_PLUGIN);
    module.Load();
    const auto own = std::make_shared<RegistryOwn>(core);
    core.CLCommands()->Add(own);

    EXPECT_EQ(nuvtest::ErrorOf([&] { module.Init("client"); }), "Command 'domain-get' already exists.");
    EXPECT_EQ(ClientCommandsOf(core), std::vector<std::string>{"domain-get"});
    EXPECT_EQ(core.CLCommands()->CommandByName("domain-get"), own);
    module.Done();
    EXPECT_EQ(core.CLCommands()->CommandByName("domain-get"), own);

    core.CLCommands()->Remove("domain-get");
    ASSERT_TRUE(module.Init("client"));
    EXPECT_EQ(ClientCommandsOf(core), kClientCommands);
    module.Done();
}

// Cores as the programs make them, each with its own handle on the plug-in
// installed in the plug-in directory. A process may hold several cores at
// once (pam_nuv makes one per login): each gets commands of its own, which
// act for it, and each core ends cleanly whichever ends first.
TEST(PluginCoresTest, EachCoreHoldsCommandsOfItsOwn)
{
    NUV_REQUIRE_SANDBOX();
    namespace fs = std::filesystem;
    fs::create_directories("/etc/nuv");
    nuvtest::WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nDOMAIN=.example.org\n"
                                            "SERVER=dc1.example.org\nCLIENT_ON=1\n"
                                            "SERVER_ON=0\nNETWORK_FS_TYPE=local\n");
    const std::string modules = "/usr/lib/x86_64-linux-gnu/nuv";
    fs::remove_all(modules);
    fs::create_directories(modules + "/plugins");
    fs::copy_file(NUV_CORE_C_PLUGIN, modules + "/plugins/libnuv-core-c.so");
    const nuvtest::AtScopeExit signals([] { RestoreSignalHandlers(); });
    // Ended by FreeCore, also when a check throws.
    const auto deleter = [](INUVCore* core) { FreeCore(core); };
    using Core = std::unique_ptr<INUVCore, decltype(deleter)>;
    const auto start = [&] {
        Core core(AllocateCore(), deleter);
        InitCore(*core);
        core->InitPlugins("client");
        return core;
    };

    for (const bool firstEndsFirst : {false, true}) {
        SCOPED_TRACE(firstEndsFirst ? "the first core ends first" : "the second core ends first");
        Core first = start();
        Core second = start();
        EXPECT_EQ(ClientCommandsOf(*first), kClientCommands);
        EXPECT_EQ(ClientCommandsOf(*second), kClientCommands);
        EXPECT_NE(first->CLCommands()->CommandByName("check-ns"),
                  second->CLCommands()->CommandByName("check-ns"));
        if (firstEndsFirst) {
            first.reset();
            EXPECT_EQ(ClientCommandsOf(*second), kClientCommands);
            Core third = start();
            EXPECT_EQ(ClientCommandsOf(*third), kClientCommands);
        } else {
            second.reset();
            // The plug-in's code is still there for the first core.
            testing::internal::CaptureStdout();
            first->CLCommands()->CommandByName("check-ns")->ShowUsage();
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "nuv-client check-ns\nChecks host naming system sanity.\n\n");
        }
    }
}

TEST_F(PluginTest, OnlyAHostGetsTheRecord)
{
    void* library = dlopen(NUV_CORE_C_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto info = reinterpret_cast<nuv_get_module_info_fn>(dlsym(library, "get_module_info"));
    ASSERT_NE(info, nullptr);
    const NUVModuleInfo plugin = {NUV_API_VERSION, "host", NUV_MODULE_VERSION, mkPlugin, nullptr};
    const NUVModuleInfo* record = nullptr;
    EXPECT_EQ(nuvtest::StderrOf([&] { record = info(&plugin); }), "Invalid host type 3.\n");
    EXPECT_EQ(record, nullptr);
    dlclose(library);
}

} // namespace

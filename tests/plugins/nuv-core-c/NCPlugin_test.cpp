// The client plug-in loaded by the core's loader: its record, the modes its
// module_init takes, the hand-over of its commands through
// "LoadRpcCommands" and what module_done takes back.
#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVModule.h"
#include "NUVRpcUtils.h"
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

std::vector<std::string> Names(const NUVRpcCommandMap& map)
{
    std::vector<std::string> names;
    for (const auto& entry : map)
        names.push_back(entry.first + " " + std::to_string(entry.second->kind()));
    return names;
}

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
    EXPECT_EQ(core.CLCommands()->Size(), commands);
    Load("RPC", after);
    EXPECT_THAT(after, IsEmpty()) << "the client face hands over nothing";
    module.Done();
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

// The client plug-in's entry points: its client commands for the client
// programs, and the hand-over of its commands to the daemon.
#include "NCPlugin.h"

#include <map>
#include <memory>

#include "INUVCore.h"
#include "NCCmdConfig.h"
#include "NCHostKeys.h"
#include "NCReadCmds.h"
#include "NCServiceCmds.h"
#include "NCServerCmds.h"
#include "NUVCommand.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVModuleEntry.h"
#include "NUVRpcUtils.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kTrigger = "LoadRpcCommands";
const char* const kHandler = "NUVCoreC:LoadRpcCommandsC";

NUVModuleInfo info = {NUV_API_VERSION, "CoreClientAPI", NUV_MODULE_VERSION, mkPlugin, nullptr};
std::string description;

// Set by the first module_init that acted, cleared by module_done.
bool initialised = false;
// The client commands that "client" mode registers with the core.
CNUVCommands clientCommands;
// The commands of the daemon's maps, and those maps once the daemon handed
// them over.
NUVRpcCommandMap localCommands;
NUVRpcCommandMap rpcCommands;
NUVRpcCommandMap* daemonLocal = nullptr;
NUVRpcCommandMap* daemonRpc = nullptr;

template <typename Command>
void Put(INUVCore& core, NUVRpcCommandMap& map)
{
    const std::shared_ptr<CNUVRpcCommand> command = std::make_shared<Command>(core);
    map[command->name()] = command;
}

void MakeServerCommands(INUVCore& core)
{
    Put<CNCSpwdLpcCmd>(core, localCommands);
    Put<CNCGetCounterLpcCmd>(core, localCommands);
    Put<CNCSetCounterLpcCmd>(core, localCommands);
    Put<CNCIncrementCounterLpcCmd>(core, localCommands);
    Put<CNDRpcStatusRpcCmd>(core, rpcCommands);
    Put<CNDRpcListRpcCmd>(core, rpcCommands);
    Put<CNDRpcExecRpcCmd>(core, rpcCommands);
}

// The client commands, in the order the family lists them.
void MakeClientCommands(INUVCore& core, CNUVCommands& commands)
{
    commands.Add(new CNCCmdStart(core));
    commands.Add(new CNCCmdStop(core));
    commands.Add(new CNCCmdRestart(core));
    commands.Add(new CNCCmdUninstallConfig(core));
    commands.Add(new CNCCmdResetConfig(core));
    commands.Add(new CNCCmdCommitConfig(core));
    commands.Add(new CNCCmdJoin(core));
    commands.Add(new CNCCmdUnjoin(core));
    commands.Add(new CNCCmdDomainGet(core));
    commands.Add(new CNCCmdCheckLdap(core));
    commands.Add(new CNCCmdCheckNS(core));
    commands.Add(new CNCCmdUpdateSvcKeytab(core));
}

// Makes the client commands into the plug-in's list and hands the list to
// the core's registry. When the registry refuses one, the commands handed
// over before it are taken back and the refusal passes on: nothing of the
// plug-in stays behind the failed call, and a later call may still decide.
void RegisterClientCommands(INUVCore& core)
{
    CNUVCommands& registry = *core.CLCommands();
    try {
        MakeClientCommands(core, clientCommands);
        registry.Add(clientCommands);
    } catch (...) {
        clientCommands.begin();
        while (const CNUVCommandPtr command = clientCommands.next())
            if (registry.CommandByName(command->name()) == command)
                registry.Remove(command->name());
        clientCommands.Clear();
        throw;
    }
}

// Takes the plug-in's commands out of the daemon's map and forgets its
// own; a command of the daemon's under one of the names stays.
void Withdraw(NUVRpcCommandMap& own, NUVRpcCommandMap* daemon)
{
    if (daemon != nullptr)
        for (const auto& entry : own) {
            const auto found = daemon->find(entry.first);
            if (found != daemon->end() && found->second == entry.second)
                daemon->erase(found);
        }
    own.clear();
}

} // namespace

bool LoadRpcCommandsC(INUVCore* core, const std::string&, const std::string& argument,
                      CNUVCommand*, void* data)
{
    if (core == nullptr || data == nullptr)
        throw ENUVCheckError(
            NUV_FMT(NUV_CORE_TEXT("Argument is empty for '%s'."), "LoadRpcCommandsC"), "");
    NUVRpcCommandMap* map = *static_cast<NUVRpcCommandMap**>(data);
    NUVRpcCommandMap* own = nullptr;
    if (argument == "LPC") {
        daemonLocal = map;
        own = &localCommands;
    } else if (argument == "RPC") {
        daemonRpc = map;
        own = &rpcCommands;
    }
    if (own != nullptr && map != nullptr)
        map->insert(own->begin(), own->end());
    return true;
}

} // namespace NUV

using namespace NUV;

extern "C" {

const NUVModuleInfo* get_module_info(const NUVModuleInfo* host)
{
    return ModuleRecordFor(host, info, description,
                           [] { return std::string(_("NUV common client command API")); });
}

bool module_init(INUVCore* core, const std::string& mode)
{
    if (initialised)
        return true;
    if (mode == "client") {
        RegisterClientCommands(*core);
    } else if (mode == "server") {
        MakeServerCommands(*core);
    } else {
        return false;
    }
    core->RegisterTrigger(kTrigger, kHandler, LoadRpcCommandsC);
    initialised = true;
    return true;
}

void module_done(INUVCore* core)
{
    if (!initialised)
        return;
    core->CLCommands()->RemoveCommands(clientCommands);
    core->UnregisterTrigger(kTrigger, kHandler, LoadRpcCommandsC);
    clientCommands.Clear();
    Withdraw(localCommands, daemonLocal);
    Withdraw(rpcCommands, daemonRpc);
    initialised = false;
}

} // extern "C"

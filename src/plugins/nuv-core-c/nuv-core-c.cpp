// The client plug-in's entry points: its client commands for the client
// programs, and the hand-over of its commands to the daemon.
#include "NCPlugin.h"

#include <map>
#include <memory>
#include <mutex>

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

// What module_init made for one core: the client commands that "client"
// mode registers with it; the commands of the daemon's maps, and those maps
// once the daemon handed them over.
struct CoreShare {
    CNUVCommands clientCommands;
    NUVRpcCommandMap localCommands;
    NUVRpcCommandMap rpcCommands;
    NUVRpcCommandMap* daemonLocal = nullptr;
    NUVRpcCommandMap* daemonRpc = nullptr;
};

// The share of each core that module_init acted for, made when it acts and
// dropped by module_done: a process may hold several cores (pam_nuv makes
// one per login), and each core's commands name that core.
std::mutex sharesLock;
std::map<const INUVCore*, CoreShare> shares;

template <typename Command>
void Put(INUVCore& core, NUVRpcCommandMap& map)
{
    const std::shared_ptr<CNUVRpcCommand> command = std::make_shared<Command>(core);
    map[command->name()] = command;
}

void MakeServerCommands(INUVCore& core, CoreShare& share)
{
    Put<CNCSpwdLpcCmd>(core, share.localCommands);
    Put<CNCGetCounterLpcCmd>(core, share.localCommands);
    Put<CNCSetCounterLpcCmd>(core, share.localCommands);
    Put<CNCIncrementCounterLpcCmd>(core, share.localCommands);
    Put<CNDRpcStatusRpcCmd>(core, share.rpcCommands);
    Put<CNDRpcListRpcCmd>(core, share.rpcCommands);
    Put<CNDRpcExecRpcCmd>(core, share.rpcCommands);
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
void RegisterClientCommands(INUVCore& core, CNUVCommands& clientCommands)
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
    std::lock_guard<std::mutex> lock(sharesLock);
    const auto found = shares.find(core);
    if (found == shares.end())
        return true;
    CoreShare& share = found->second;
    if (argument == "LPC") {
        share.daemonLocal = map;
        own = &share.localCommands;
    } else if (argument == "RPC") {
        share.daemonRpc = map;
        own = &share.rpcCommands;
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
    if (mode != "client" && mode != "server")
        return false;
    std::lock_guard<std::mutex> lock(sharesLock);
    if (shares.count(core) != 0)
        return true;
    CoreShare& share = shares[core];
    try {
        if (mode == "client")
            RegisterClientCommands(*core, share.clientCommands);
        else
            MakeServerCommands(*core, share);
        core->RegisterTrigger(kTrigger, kHandler, LoadRpcCommandsC);
    } catch (...) {
        // Nothing of the plug-in stays with the core, and a later call may
        // still decide.
        core->CLCommands()->RemoveCommands(share.clientCommands);
        shares.erase(core);
        throw;
    }
    return true;
}

void module_done(INUVCore* core)
{
    std::lock_guard<std::mutex> lock(sharesLock);
    const auto found = shares.find(core);
    if (found == shares.end())
        return;
    // Out of the map first: a later core may come to have this one's
    // address.
    auto node = shares.extract(found);
    CoreShare& share = node.mapped();
    core->CLCommands()->RemoveCommands(share.clientCommands);
    core->UnregisterTrigger(kTrigger, kHandler, LoadRpcCommandsC);
    share.clientCommands.Clear();
    Withdraw(share.localCommands, share.daemonLocal);
    Withdraw(share.rpcCommands, share.daemonRpc);
}

} // extern "C"

// The client plug-in's face towards the core: its command list for the
// client programs, and its RPC and local commands for the daemon, which it
// hands over through the trigger "LoadRpcCommands".
#pragma once

#include <string>

#include "NUVTypes.h"

namespace NUV {

class CNUVCommand;

// The handler of "LoadRpcCommands" ("NUVCoreC:LoadRpcCommandsC"): `data`
// points to a pointer to the daemon's map that `argument` names ("RPC" or
// "LPC"; any other changes nothing). The plug-in's commands go in under
// their names; a name the map holds keeps its command. A null core or data
// throws ENUVCheckError "Argument is empty for '%s'.".
bool LoadRpcCommandsC(INUVCore* core, const std::string& action, const std::string& argument,
                      CNUVCommand* command, void* data);

} // namespace NUV

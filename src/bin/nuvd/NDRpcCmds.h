// The daemon's own RPC commands: the three steps that set up a session
// ("rpc-handshake", "rpc-auth", "rpc-creds") and the statistics query of
// domain administrators ("rpc-statistics").
#pragma once

#include <string>

#include "NUVRpcUtils.h"

namespace NUV {

class CNDHandshakeRpcCmd : public CNUVRpcCommand {
public:
    explicit CNDHandshakeRpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& req, INUVRpcSession* session, void* data) override;
};

class CNDAuthRpcCmd : public CNUVRpcCommand {
public:
    explicit CNDAuthRpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& req, INUVRpcSession* session, void* data) override;
};

class CNDCredsRpcCmd : public CNUVRpcCommand {
public:
    explicit CNDCredsRpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& req, INUVRpcSession* session, void* data) override;
};

class CNDStatRpcCmd : public CNUVRpcCommand {
public:
    explicit CNDStatRpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& req, INUVRpcSession* session, void* data) override;
};

// Puts the four into the map, each under its name.
void AddDaemonRpcCommands(INUVCore& core, NUVRpcCommandMap& map);

// A CPU time in whole seconds as "%d:%.2d:%.2d": hours (any number),
// minutes and seconds.
std::string CpuTimeText(long seconds);

} // namespace NUV

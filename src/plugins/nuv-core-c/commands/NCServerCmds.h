// The plug-in's commands inside the daemon: the RPC commands "rpc-status",
// "rpc-list" and "rpc-execute", and the local commands "lpc-user-spwd" and
// the named counters that the network homes count their logins in.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "NUVRpcUtils.h"

namespace NUV {

// The named counters of the daemon's RPC server process: a name never set
// reads 0. Lost when the daemon ends.
extern std::map<std::string, int> _mapCounters;
extern std::mutex _mapMutex;

class CNDRpcStatusRpcCmd : public CNUVRpcCommand {
public:
    explicit CNDRpcStatusRpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) override;
};

class CNDRpcListRpcCmd : public CNUVRpcCommand {
public:
    explicit CNDRpcListRpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) override;
};

class CNDRpcExecRpcCmd : public CNUVRpcCommand {
public:
    explicit CNDRpcExecRpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) override;
};

class CNCSpwdLpcCmd : public CNUVRpcCommand {
public:
    explicit CNCSpwdLpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) override;
};

class CNCGetCounterLpcCmd : public CNUVRpcCommand {
public:
    explicit CNCGetCounterLpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) override;
};

class CNCSetCounterLpcCmd : public CNUVRpcCommand {
public:
    explicit CNCSetCounterLpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) override;
};

class CNCIncrementCounterLpcCmd : public CNUVRpcCommand {
public:
    explicit CNCIncrementCounterLpcCmd(INUVCore& core);
    void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) override;
};

} // namespace NUV

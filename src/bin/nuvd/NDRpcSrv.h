// The daemon's one command, "daemon": the RPC server that serves sessions,
// local calls and broadcast messages in the RPC server process (or in the
// foreground process).
#pragma once

#include "NUVCommand.h"

namespace NUV {

class CNUVDRpcSrv : public CNUVCommand {
public:
    explicit CNUVDRpcSrv(INUVCore& core);
    ~CNUVDRpcSrv() override;

    // Serves until the process is told to end.
    int Execute() override;
    void ShowUsage() const override;
};

} // namespace NUV

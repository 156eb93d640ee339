// Switching the domain client of a member host on and off: the main
// configuration's "CLIENT_ON", the configurators' services, the host's
// keys, SSSD, the daemon, the NFS client and the client mount point, with
// the client status file recording what was started.
#pragma once

#include "NCClientCmd.h"

namespace NUV {

// "start": a failed start is undone by a forced "stop".
class CNCCmdStart : public CNCClientCmd {
public:
    explicit CNCCmdStart(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

// "stop": whatever fails, the client ends disabled.
class CNCCmdStop : public CNCClientCmd {
public:
    explicit CNCCmdStop(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

// "restart": "stop" when the client is enabled, then "start".
class CNCCmdRestart : public CNCClientCmd {
public:
    explicit CNCCmdRestart(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

} // namespace NUV

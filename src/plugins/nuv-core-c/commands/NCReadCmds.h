// The client commands that only look: the domain this host belongs to,
// whether its directory server answers, whether its name resolution is
// sound. None needs root or asks anything.
#pragma once

#include "NCClientCmd.h"

namespace NUV {

// "domain-get": the domain with its leading period and its version.
class CNCCmdDomainGet : public CNCClientCmd {
public:
    explicit CNCCmdDomainGet(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

// "check-ldap-conn": waits up to "--timeout" seconds for the directory
// server, trying again every "--retry-delay" seconds; both 0 when absent.
class CNCCmdCheckLdap : public CNCClientCmd {
public:
    explicit CNCCmdCheckLdap(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

// "check-ns": the core's check of the server's and this host's names.
class CNCCmdCheckNS : public CNCClientCmd {
public:
    explicit CNCCmdCheckNS(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
};

} // namespace NUV

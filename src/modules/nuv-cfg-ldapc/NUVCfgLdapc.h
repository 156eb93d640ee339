// The LDAP client configurator: the host's "/etc/ldap/ldap.conf", with the
// domain's directory servers as its URIs.
#pragma once

#include <string>

#include "NUVConfigurator.h"

class CNUVCfgLdapc : public NUV::INUVConfigurator {
public:
    explicit CNUVCfgLdapc(NUV::INUVCore& core);
    ~CNUVCfgLdapc() override;

    int OperationConfig(const std::string& subsystem, const std::string& operation) override;

    int Install();
    int Uninstall();
    int Configure();
    // The URI list from the directory into the settings in memory and the
    // file.
    int On();
    int Off();
};

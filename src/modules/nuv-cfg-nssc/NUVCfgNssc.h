// The NSS client configurator: SSSD's configuration with the domain's
// servers.
#pragma once

#include <string>

#include "NUVConfigurator.h"

class CNUVCfgNssc : public NUV::INUVConfigurator {
public:
    explicit CNUVCfgNssc(NUV::INUVCore& core);
    ~CNUVCfgNssc() override;

    int OperationConfig(const std::string& subsystem, const std::string& operation) override;

    int Install();
    int Uninstall();
    int Configure();
    int On();
    int Off();
};

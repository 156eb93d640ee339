// The CIFS client configurator: the kernel's key requests for cifs.spnego.
// Its module also mounts network homes over CIFS.
#pragma once

#include <string>

#include "NUVConfigurator.h"

class CNUVCfgSmbc : public NUV::INUVConfigurator {
public:
    explicit CNUVCfgSmbc(NUV::INUVCore& core);
    ~CNUVCfgSmbc() override;

    int OperationConfig(const std::string& subsystem, const std::string& operation) override;

    int Install();
    int Uninstall();
    int Configure();
    int On();
    int Off();
};

// The NFS client configurator: id mapping and the NFS client's daemons.
// Its module also mounts network homes over NFS.
#pragma once

#include <string>

#include "NUVConfigurator.h"

class CNUVCfgNfsc : public NUV::INUVConfigurator {
public:
    explicit CNUVCfgNfsc(NUV::INUVCore& core);
    ~CNUVCfgNfsc() override;

    int OperationConfig(const std::string& subsystem, const std::string& operation) override;

    int Install();
    int Uninstall();
    int Configure();
    int On();
    int Off();
};

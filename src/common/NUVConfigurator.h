// A configurator of one of the host's client services. Defined here whole
// (nothing out of line), so each configurator module carries its own copy.
#pragma once

#include <string>

#include "NUVInterface.h"

namespace NUV {

class INUVConfigurator : public CNUVInterface {
public:
    INUVConfigurator(const std::string& name, INUVCore& core) : CNUVInterface(name, core) {}
    ~INUVConfigurator() override {}

    // Runs the operation ("install", "uninstall", "configure", "on", "off")
    // for the subsystem; 0 on success, -10 for an operation it does not know.
    virtual int OperationConfig(const std::string& subsystem, const std::string& operation) = 0;
};

} // namespace NUV

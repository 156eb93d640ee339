// Base of every object that a module registers with the core: an interface
// (registered under its name) or a configurator.
#pragma once

#include <string>

#include "NUVTypes.h"

namespace NUV {

class CNUVInterface {
public:
    CNUVInterface(const std::string& name, INUVCore& core);
    // Runs when the core's last shared pointer to the object goes.
    virtual ~CNUVInterface();

    // The key under which the core registers the object.
    const std::string& name() const { return m_name; }

protected:
    std::string m_name;
    INUVCore& m_core;
};

} // namespace NUV

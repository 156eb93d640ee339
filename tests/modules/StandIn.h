// What the stand-in modules share: the record of their events on standard
// error, which tests read with Events() (TestModules.h) beside the core's
// log, and an interface module's registration.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "INUVCore.h"

namespace nuvtest {

// Writes "tm: <module> <event>".
inline void RecordEvent(const char* module, const std::string& event)
{
    std::fprintf(stderr, "tm: %s %s\n", module, event.c_str());
}

// module_init of an interface module: registers a new Interface object
// unless the module's is registered already.
template <typename Interface>
bool RegisterInterface(NUV::INUVCore& core, bool& registered)
{
    if (!registered) {
        core.AddInterface(std::make_shared<Interface>(core));
        registered = true;
    }
    return true;
}

// module_done of an interface module: the object goes, so that a later
// module_init registers one again.
inline void UnregisterInterface(NUV::INUVCore& core, const char* name, bool& registered)
{
    if (!registered)
        return;
    registered = false;
    core.RemoveInterface(name);
}

} // namespace nuvtest

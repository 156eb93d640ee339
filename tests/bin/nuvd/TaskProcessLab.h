// What the daemon's starter gives its task process before the task thread
// starts, made once in a lab program that runs the thread in-process: the
// run directory, the reconfigure event and the statistics block.
#pragma once

#include <filesystem>

#include "NUVStats.h"
#include "nuvd.h"

namespace nuvtest {

inline void PrepareTaskProcess()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    std::filesystem::create_directories("/var/run/nuv");
    NUV::CreateEvReconf();
    NUV::INUVStatProvider::GetStatProvider()->Init("NUVD_STATISTICS");
}

} // namespace nuvtest

// The host that the tests of the common commands run on, inside the test
// sandbox: a configured "/etc/nuv/nuv.conf" and the configuration module in
// the interface module directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "INUVConfig.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVSignals.h"
#include "TestUtils.h"

namespace nuvtest {

// The settings file of the host, with `extra` lines appended.
inline void WriteHostSettings(const std::string& extra = "")
{
    std::filesystem::create_directories("/etc/nuv");
    WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nDOMAIN=.example.org\nSERVER=dc1.example.org\n"
                                   "CLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n" +
                                       extra);
}

inline void PrepareCommandHost()
{
    WriteHostSettings();
    const std::string modules = "/usr/lib/x86_64-linux-gnu/nuv";
    std::filesystem::remove_all(modules);
    std::filesystem::create_directories(modules);
    std::filesystem::copy_file(NUV_CONFIG_MODULE, modules + "/libnuv-config.so");
}

// The status files of `modes` as the parts save them when switched on:
// the host's settings of now, through its configuration module.
inline void SaveStatusFiles(const std::vector<std::string>& modes)
{
    NUV::CNUVCore core;
    NUV::InitCore(core);
    core.UseInterface("nuv-config", "client");
    for (const std::string& mode : modes)
        NUV::GetConfig(core)->SaveConfigStatus(mode);
    NUV::RestoreSignalHandlers();
}

} // namespace nuvtest

// The host that the tests of the common commands run on, inside the test
// sandbox: a configured "/etc/nuv/nuv.conf" and the stand-in of the
// configuration module in the interface module directory.
#pragma once

#include <filesystem>
#include <string>

#include "modules/TestModules.h"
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
    std::filesystem::copy_file(TestModule("tm-nuv-config"), modules + "/libnuv-config.so");
}

} // namespace nuvtest

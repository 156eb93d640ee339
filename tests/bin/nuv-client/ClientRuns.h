// The client tool as its tests run it: the build's modules installed in the
// three module directories, and one run of nuv-client.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"

namespace nuvtest {

// Empties the module directories and installs the build's interface
// modules, the client plug-in and the configurators.
inline void InstallClientModules()
{
    namespace fs = std::filesystem;
    const std::string root = "/usr/lib/x86_64-linux-gnu/nuv";
    const struct {
        const char* dir;
        const char* files;
    } sets[] = {{"", NUV_CLIENT_INTERFACES},
                {"/plugins", NUV_CLIENT_PLUGINS},
                {"/config-modules", NUV_CLIENT_CONFIGURATORS}};
    // Emptied, not removed: it may be a mount point.
    fs::create_directories(root);
    for (const auto& entry : fs::directory_iterator(root))
        fs::remove_all(entry.path());
    for (const auto& set : sets) {
        const std::string dir = root + set.dir;
        fs::create_directories(dir);
        std::istringstream files(set.files);
        std::string file;
        while (std::getline(files, file, ':'))
            fs::copy_file(file, dir + "/" + fs::path(file).filename().string());
    }
}

// nuv-client (or the build of it that `program` names) with `args`,
// `input` on its standard input and the variables of `env`.
inline ProgramResult RunClient(const std::vector<std::string>& args, const std::string& input = "",
                               const std::vector<std::string>& env = {},
                               const char* program = NUV_CLIENT_PROGRAM)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input, env);
}

} // namespace nuvtest

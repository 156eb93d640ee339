// What the tests of the module loader share: the built test modules, the
// events they write and whether a library is still mapped.
#pragma once

#include <dlfcn.h>

#include <sstream>
#include <string>
#include <vector>

namespace nuvtest {

// The file of a test module built by nuv_add_test_module.
inline std::string TestModule(const std::string& name)
{
    return std::string(NUV_TEST_MODULE_DIR) + "/" + name + ".so";
}

// The test modules' events in the order written: "<module> <event>".
inline std::vector<std::string> Events(const std::string& log)
{
    std::vector<std::string> events;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, 4, "tm: ") == 0)
            events.push_back(line.substr(4));
    return events;
}

// Whether the library file is mapped into the process.
inline bool IsLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

} // namespace nuvtest

// What the tests of the module loader and of the configurator modules
// share: the built test modules, the events they write, whether a library is
// still mapped, and the entry points of a loaded configurator module.
#pragma once

#include <dlfcn.h>

#include <sstream>
#include <string>
#include <vector>

namespace nuvtest {

#ifdef NUV_TEST_MODULE_DIR
// The file of a test module built by nuv_add_test_module.
inline std::string TestModule(const std::string& name)
{
    return std::string(NUV_TEST_MODULE_DIR) + "/" + name + ".so";
}
#endif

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

// An entry point of a configurator module that the core has loaded from
// its fixed directory; null when it is not loaded.
template <typename Fn>
Fn ConfiguratorEntry(const std::string& file, const char* symbol)
{
    void* handle = dlopen(("/usr/lib/x86_64-linux-gnu/nuv/config-modules/" + file).c_str(),
                          RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    auto* entry = reinterpret_cast<Fn>(dlsym(handle, symbol));
    dlclose(handle);
    return entry;
}

} // namespace nuvtest

// A managed file is another service's text and may hold anything: every edit
// and every template fill must end, a raw open and save with no edit must
// write back the very bytes it read, and a set parameter must read back.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "NUVConfigFile.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "Sandbox.h"

namespace {

// One core and one directory for the whole run; memory-backed where there
// is such a place, since every save syncs its file.
class CFixture {
public:
    CFixture()
    {
        NUV::CNUVLogProvider::GetLogProvider()->dest = 0;
        core = NUV::AllocateCore();
        struct stat st;
        std::string pattern =
            std::string(stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp") + "/nuvfuzz-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            abort();
        dir = pattern;
        path = dir + "/file.conf";
    }
    ~CFixture()
    {
        for (const char* suffix : {"", ".tmp", ".before_nuv", ".no_file_before_nuv"})
            unlink((path + suffix).c_str());
        rmdir(dir.c_str());
        NUV::FreeCore(core);
    }

    NUV::INUVCore* core = nullptr;
    std::string dir;
    std::string path;
};

CFixture& Fixture()
{
    static CFixture fixture;
    return fixture;
}

void Write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Read(const std::string& path)
{
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

// As root the core and its saves use the machine's fixed paths (the saves'
// locks below /run): the run takes place in the tests' sandbox, before the
// fuzzer starts any thread. Elsewhere it writes only its own directory.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string why;
    if (!nuvtest::EnterSandbox(&why) && geteuid() == 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFixture& fixture = Fixture();
    const std::string input(reinterpret_cast<const char*>(data), size);

    Write(fixture.path, input);
    {
        NUV::CNUVConfigFile file(*fixture.core);
        Check(file.Open(fixture.path, "", true));
        file.Save(true);
        Check(Read(fixture.path) == input);
    }

    NUV::CNUVConfigFile file(*fixture.core);
    Check(file.Open(fixture.path, "client", false));
    // Values that name themselves, grow or lead back to each other, and one
    // from the input, which may add lines and placeholders of its own.
    std::map<std::string, std::string> variables = {
        {"${a}", "x${a}"},     {"${b}", "${c}${c}"}, {"${c}", "[${b}]"},
        {"${d}", input.substr(0, 64)}, {"${realm}", "EXAMPLE.ORG"},
    };
    file.ApplyTemplates(variables);
    file.SetParamValue("KEY", "value");
    Check(file.GetParamValue("KEY") == "value");
    file.SetLine("^\\s*option", "option = 1");
    file.RestoreParamValue("KEY");
    file.RemoveNUVMarkers();
    Check(file.GetLine("^# ---NUV_BEGIN---").empty());
    file.Save(true);
    return 0;
}

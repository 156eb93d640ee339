// Principal and policy forms arrive from the network: no input may crash the
// reader, and whatever it accepts must write back to the bytes it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "NUVKrbRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        auto principal = NUV::str2princ("p", input);
        const std::string image = NUV::princ2str(principal);
        if (input.compare(0, image.size(), image) != 0)
            __builtin_trap();
    } catch (const NUV::ENUVError&) {
    }
    try {
        auto policy = NUV::str2policy("p", input);
        if (input.compare(0, 40, NUV::policy2str(policy)) != 0)
            __builtin_trap();
    } catch (const NUV::ENUVError&) {
    }
    return 0;
}

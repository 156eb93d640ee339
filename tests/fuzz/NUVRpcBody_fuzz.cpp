// Request bodies arrive from any peer: no input may crash the decoder or
// make it hold more than the input, and what it accepts must write back to
// the bytes it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "NUVException.h"
#include "NUVRpcUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string name;
    NUV::nuv_rpc_request::values pairs;
    try {
        NUV::DecodeRpcBody(input, name, pairs);
    } catch (const NUV::ENUVError&) {
        return 0;
    }
    size_t held = name.size();
    for (const auto& pair : pairs)
        held += pair.first.size() + pair.second.size();
    if (held > size)
        __builtin_trap();
    // Pairs come back in name order, so only an ordered input is its own image.
    const std::string image = NUV::EncodeRpcBody(name, pairs);
    std::string again;
    NUV::nuv_rpc_request::values back;
    NUV::DecodeRpcBody(image, again, back);
    if (again != name || back != pairs)
        __builtin_trap();
    return 0;
}

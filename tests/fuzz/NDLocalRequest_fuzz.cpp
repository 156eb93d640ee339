// Local requests come from any process of the host: no header may make the
// daemon take a body it did not bound, and what it takes apart and answers
// must be exactly the bytes that came.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "NDFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t headerSize = sizeof(NUV::nuv_rpc_header);
    if (size < headerSize)
        return 0;
    NUV::nuv_rpc_header header{};
    std::memcpy(&header, data, headerSize);
    if (!NUV::IsLocalRequest(header))
        return 0;
    if (header.length == 0 || header.length >= NUV::kLocalRequestLimit ||
        header.type != NUV::rmLocalRequest)
        __builtin_trap();
    // What a caller sent of the body; a short one is refused before this.
    const std::string body(reinterpret_cast<const char*>(data) + headerSize,
                           std::min<size_t>(size - headerSize, header.length));
    const NUV::nuv_named_text parts = NUV::SplitAtColon(body);
    const std::string joined = parts.hasArgument ? parts.name + ":" + parts.argument : parts.name;
    if (joined != body || parts.name.find(':') != std::string::npos)
        __builtin_trap();
    for (const bool good : {true, false}) {
        const std::string answer = NUV::LocalAnswer(header, good, parts.argument);
        NUV::nuv_rpc_header back{};
        std::memcpy(&back, answer.data(), headerSize);
        if (answer.size() != headerSize + parts.argument.size() ||
            back.length != parts.argument.size() ||
            back.type != (good ? NUV::rmLocalResponse : NUV::rmError) ||
            std::memcmp(back.magic, header.magic, sizeof back.magic) != 0 ||
            back.version != header.version ||
            std::memcmp(back.reserved, header.reserved, sizeof back.reserved) != 0 ||
            answer.compare(headerSize, std::string::npos, parts.argument) != 0)
            __builtin_trap();
    }
    return 0;
}

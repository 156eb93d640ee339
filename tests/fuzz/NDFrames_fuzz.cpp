// Broadcast datagrams come from anyone on the network: no datagram may crash
// the decoder, and what it accepts must be exactly the bytes that came.
#include <cstddef>
#include <cstdint>
#include <string>

#include "NDFrames.h"
#include "NUVConvert.h"
#include "NUVException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    NUV::nuv_broadcast message;
    // A datagram the decoder refuses with ENUVError passes; any other exception escapes and counts
    // as a crash.
    try {
        message = NUV::DecodeBroadcast(bytes, size);
    } catch (const NUV::ENUVError&) {
        return 0;
    }
    // An accepted datagram is exactly header plus body: the header's length must equal the bytes
    // after the header, and the body must be those bytes.
    const size_t headerSize = sizeof(NUV::nuv_rpc_header);
    if (message.header.length != size - headerSize ||
        message.body != std::string(bytes + headerSize, size - headerSize))
        __builtin_trap();
    // Name and argument must rejoin at one colon to the body, and the name must hold no colon.
    const std::string joined =
        message.hasArgument ? message.name + ":" + message.argument : message.name;
    if (joined != message.body || message.name.find(':') != std::string::npos)
        __builtin_trap();
    // The logged form may run at most 64 bytes past kLoggedTextLimit and holds no control byte
    // below 0x20 nor 0x7f.
    const std::string logged = NUV::LoggedText(message.body);
    if (logged.size() > NUV::kLoggedTextLimit + 64)
        __builtin_trap();
    for (const char c : logged)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            __builtin_trap();
    // Called only to catch a crash; its result is not checked.
    NUV::StatusSelects(message.argument, message.name);
    // The reply must keep the datagram's size and carry its body unchanged after the header.
    const std::string reply = NUV::BroadcastReply(message.header, message.body);
    if (reply.size() != size || reply.compare(headerSize, std::string::npos, message.body) != 0)
        __builtin_trap();
    return 0;
}

// The daemon's checks of received frames and the broadcast decoder.
#include "NDFrames.h"

#include <cstring>

#include "NUVException.h"
#include "NUVIntl.h"

namespace NUV {

bool IsFrameOf(const nuv_rpc_header& header, uint16_t type)
{
    return std::memcmp(header.magic, NUV_RPC_MAGIC, sizeof header.magic) == 0 &&
           header.type == type && header.length != 0;
}

nuv_broadcast DecodeBroadcast(const char* data, size_t size)
{
    const size_t headerSize = sizeof(nuv_rpc_header);
    nuv_broadcast message;
    if (data != nullptr && size >= headerSize)
        std::memcpy(&message.header, data, headerSize);
    // The body is what came after the header, and the header must say so:
    // a length that differs would read bytes that were never sent.
    if (data == nullptr || size < headerSize || size > kBroadcastDatagramLimit ||
        !IsFrameOf(message.header, rmBroadcast) || message.header.length != size - headerSize)
        throw ENUVError(_("Invalid broadcast request."), "");

    message.body.assign(data + headerSize, size - headerSize);
    nuv_named_text parts = SplitAtColon(message.body);
    message.name.swap(parts.name);
    message.argument.swap(parts.argument);
    message.hasArgument = parts.hasArgument;
    return message;
}

nuv_named_text SplitAtColon(std::string_view text)
{
    nuv_named_text parts;
    const size_t colon = text.find(':');
    parts.hasArgument = colon != std::string_view::npos;
    parts.name = text.substr(0, colon);
    if (parts.hasArgument)
        parts.argument = text.substr(colon + 1);
    return parts;
}

namespace {

// The header as received with the answer's type and length, then the text.
std::string AnswerFrame(const nuv_rpc_header& request, uint16_t type, const std::string& text)
{
    nuv_rpc_header header = request;
    header.type = type;
    header.length = text.size();
    // Put together in one piece of its size: a local call's answer.
    std::string frame;
    frame.reserve(sizeof header + text.size());
    frame.append(reinterpret_cast<const char*>(&header), sizeof header);
    return frame.append(text);
}

} // namespace

std::string BroadcastReply(const nuv_rpc_header& request, const std::string& reply)
{
    return AnswerFrame(request, rmBroadcastReply, reply);
}

bool IsLocalRequest(const nuv_rpc_header& header)
{
    return IsFrameOf(header, rmLocalRequest) && header.length < kLocalRequestLimit;
}

std::string LocalAnswer(const nuv_rpc_header& request, bool good, const std::string& text)
{
    return AnswerFrame(request, good ? rmLocalResponse : rmError, text);
}

bool StatusSelects(const std::string& pattern, const std::string& name)
{
    if (!pattern.empty() && pattern[0] == '^')
        return name.compare(0, pattern.size() - 1, pattern, 1, std::string::npos) == 0;
    return name.find(pattern) != std::string::npos;
}

} // namespace NUV

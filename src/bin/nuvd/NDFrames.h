// What the daemon makes of the frames it receives before any session or
// handler sees them: the check of a frame header, the decoder of a
// broadcast datagram with the reply that goes back to its sender, and the
// check and split of a local request with its answer. Kept
// apart from the sockets, so that fuzzers and unit tests drive them with
// raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "NUVRpcRequest.h"

namespace NUV {

// A datagram holds at most this many bytes; a longer one is refused whole.
constexpr size_t kBroadcastDatagramLimit = 16384;

// Whether the header begins a message of `type` of this protocol that
// carries a body: its magic, its type and a length other than 0. The
// version is not looked at.
bool IsFrameOf(const nuv_rpc_header& header, uint16_t type);

// A broadcast message as it arrived.
struct nuv_broadcast {
    nuv_rpc_header header{};
    // The whole body: the message name, optionally ":" and the argument.
    std::string body;
    std::string name;
    std::string argument;
    bool hasArgument = false;
};

// Takes the datagram `data` of `size` bytes (the size the socket reported,
// which may exceed what was read) apart. A datagram that is not a broadcast
// message of this protocol, or whose declared body length is not exactly
// the bytes after its header, is refused with ENUVError "Invalid broadcast
// request.".
nuv_broadcast DecodeBroadcast(const char* data, size_t size);

// The datagram that answers `request`: its header as received with the
// reply's type and length, then the reply text.
std::string BroadcastReply(const nuv_rpc_header& request, const std::string& reply);

// A local request's body is shorter than this: a header that announces
// more is refused before anything of the body is read.
constexpr uint64_t kLocalRequestLimit = 16384;

// Whether the header begins a local request the daemon takes: this
// protocol's magic, type 48 and a body of 1 to kLocalRequestLimit - 1
// bytes. The version is not looked at.
bool IsLocalRequest(const nuv_rpc_header& header);

// A text of a command or message name, optionally followed by ":" and an
// argument, split at its first ":" (the argument may hold more of them).
struct nuv_named_text {
    std::string name;
    std::string argument;
    bool hasArgument = false;
};
nuv_named_text SplitAtColon(std::string_view text);

// The answer to a local request: its header as received with the type 49
// (`good`) or 0 and the text's length, then the text.
std::string LocalAnswer(const nuv_rpc_header& request, bool good, const std::string& text);

// Whether "bc-get-status" with `pattern` selects the host `name`: the
// pattern is literal text found anywhere in the name, or at its start when
// it begins with "^"; the empty pattern selects every host.
bool StatusSelects(const std::string& pattern, const std::string& name);

} // namespace NUV

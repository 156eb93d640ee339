// RPC wire forms: the length-prefixed strings of message bodies, the display
// names of message types, the base of every RPC and local command handler,
// the sender of broadcast messages, and the client of the local daemon's
// unix socket.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "NUVRpcRequest.h"
#include "NUVTypes.h"

namespace NUV {

// An RPC string is its u64 length and its bytes; it must be shorter than
// 16384 bytes when `small`, else shorter than 1048576 bytes.
void send_str(std::ostream& out, const std::string& s, bool small);
// Throws on a length over the limit before reading the body, and on input
// that ends before the whole string is in.
void read_str(std::istream& in, std::string& s, bool small);
void send_size(std::ostream& out, unsigned long n);
// Leaves `n` as it was when the stream cannot deliver 8 bytes.
void read_size(std::istream& in, unsigned long& n);

const char* rpcmsgtype2str(unsigned short type);

// Base of every handler of an RPC or local command. The daemon's sessions
// share one object per command, so its fields do not change once made.
class CNUVRpcCommand {
public:
    explicit CNUVRpcCommand(INUVCore& core);
    // Fills the request's results and marks it handled, or records an error
    // on it. `data` points to the session's std::shared_ptr<CNUVConnection>.
    virtual void Run(nuv_rpc_request& request, INUVRpcSession* session, void* data) = 0;
    virtual ~CNUVRpcCommand();

    CNUVRpcCommand(const CNUVRpcCommand&) = delete;
    CNUVRpcCommand& operator=(const CNUVRpcCommand&) = delete;

    const std::string& name() const { return m_name; }
    const std::string& desc() const { return m_desc; }
    // The privilege a session must hold to run the command.
    int kind() const { return m_kind; }

protected:
    INUVCore* m_core;
    std::string m_name;
    std::string m_desc;
    int m_kind = 3; // administrator
};

// A body buffer kept from call to call spares bulk calls of many kilobytes
// their page faults; kept at the size of the largest body, it would pin that
// much for the rest of a session. Called after each call: a buffer above
// kKeptBodyBuffer bytes is wiped and given back.
constexpr size_t kKeptBodyBuffer = 1024 * 1024;
void GiveBackLargeBody(std::string& body);

// Gives a buffer's memory back wiped: a request's or a response's plaintext
// (passwords among the arguments) must not stay behind in the freed heap.
void WipeAndFree(std::string& buffer);
// Empties a request's arguments and results as clear() does, each name and
// value wiped before its memory is given back.
void WipeAndClear(nuv_rpc_request& request);

// The body of an RPC request (the command name and its arguments) or
// response (the name and the results): pairs in the order of the multimap.
// A string over its limit throws ENUVCheckError "RPC string limit
// exceeded." before anything is returned.
std::string EncodeRpcBody(const std::string& name, const nuv_rpc_request::values& pairs);
// Reads such a body into `name` and `pairs` (added to what they hold).
// Strings over their limits throw ENUVCheckError "RPC string limit
// exceeded."; a pair count that the rest of the body cannot hold throws
// ENUVError "RPC Protocol error.", a body that ends inside a string
// ENUVError "RPC string is truncated.".
// Bytes after the last pair are ignored.
void DecodeRpcBody(const std::string& body, std::string& name, nuv_rpc_request::values& pairs);
// The same for the `size` bytes at `body`.
void DecodeRpcBody(const char* body, size_t size, std::string& name,
                   nuv_rpc_request::values& pairs);

// Writes the frame header and then the body to the socket `fd` as one
// message; false (errno set) when the socket fails first.
bool WriteRpcFrame(int fd, const nuv_rpc_header& header, const std::string& body);
bool WriteRpcFrame(int fd, const nuv_rpc_header& header, const char* body, size_t size);

// Sends a message to the daemons of all hosts on the local networks through
// the "nuv-rpc" interface and, with a reply list, collects their replies
// (timeout: seconds per wait). False when the process has no such interface
// (nothing is sent) or the sending failed (the error is logged); never throws.
bool SendBroadcastMessage(INUVCore& core, const std::string& message, nuv_string_list* replies,
                          int timeout);

} // namespace NUV

extern "C" {

// Asks the daemon of this host over "/var/run/nuv/nuvd.sock" and waits at
// most 5 seconds for each read of its answer. Returns the number of reply
// bytes (not zero-terminated), or -1 with errno: EINVAL for a null request or
// reply, EMSGSIZE for an answer larger than `reply_size`, EIO when the daemon
// cannot be reached or goes silent, EPROTO for an error answer (its text in
// `*error_text`, from malloc) or an answer that is not of this protocol.
int nuv_lpc_call(const char* request, void* reply, size_t reply_size, char** error_text);

// Write or read exactly `len` bytes; -1 with errno EIO when that fails.
// Writing to a peer that has gone raises no SIGPIPE.
int _nwrite(int fd, const char* data, int len);
int _nread(int fd, void* buf, int len);

} // extern "C"

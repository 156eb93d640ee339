// The wire frame of every RPC, local and broadcast message and the record of
// one call. Every deliverable that speaks the protocol includes this header,
// so the definitions here are the protocol: change nothing of their layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace NUV {

// Message types of the frame header.
enum rmRpcMsgType : uint16_t {
    rmError = 0,           // body: the raw error text
    rmRequest = 16,
    rmSecRequest = 17,     // body wrapped as KRB-PRIV
    rmResponse = 32,
    rmSecResponse = 33,    // body wrapped as KRB-PRIV
    rmLocalRequest = 48,   // unix socket; body: "command:argument"
    rmLocalResponse = 49,  // body: the result text
    rmBroadcast = 64,      // UDP; body: "message[:arguments]"
    rmBroadcastReply = 65, // body: the reply text
};

constexpr char NUV_RPC_MAGIC[8] = {'N', 'U', 'V', 'R', 'P', 'C', '0', '1'};
constexpr uint16_t NUV_RPC_VERSION = 100;

// Limits of RPC strings: a length equal to the limit is refused already.
constexpr uint64_t NUV_RPC_SMALL_LIMIT = 16384;
constexpr uint64_t NUV_RPC_LARGE_LIMIT = 1048576;
// Longest body that either side takes: a frame that announces more is
// refused unread.
constexpr uint64_t NUV_RPC_BODY_LIMIT = 16 * 1024 * 1024;

// The 24 bytes before every message body, in host byte order.
struct nuv_rpc_header {
    char magic[8];
    uint16_t version;
    uint16_t type;
    uint8_t reserved[4];
    uint64_t length; // body bytes that follow

    // A header of this protocol for a body of `length` bytes.
    static nuv_rpc_header make(uint16_t type, uint64_t length)
    {
        nuv_rpc_header header{};
        std::memcpy(header.magic, NUV_RPC_MAGIC, sizeof header.magic);
        header.version = NUV_RPC_VERSION;
        header.type = type;
        header.length = length;
        return header;
    }

    // Magic and version are this protocol's.
    bool isValid() const
    {
        return std::memcmp(magic, NUV_RPC_MAGIC, sizeof magic) == 0 && version == NUV_RPC_VERSION;
    }
};
static_assert(sizeof(nuv_rpc_header) == 24, "the frame header is 24 bytes on the wire");
static_assert(offsetof(nuv_rpc_header, length) == 16, "the body length sits at offset 16");

// States of a call.
enum rsRequestState : uint32_t {
    rsHandled = 1, // the command succeeded, or the client got a good response
    rsSent = 2,    // sent by the client, or read from the wire by the daemon
    rsFailed = 3,  // setError
};


// One RPC or local call: the frame header of its last message, the command
// name, named arguments and results (several values per name, kept in the
// order they were added) and the outcome.
struct nuv_rpc_request {
    using values = std::multimap<std::string, std::string>;

    nuv_rpc_header header{};
    std::string name;
    values args;
    values results;
    uint32_t state = 0;
    std::string error;

    void addArg(const std::string& key, const std::string& value) { args.emplace(key, value); }
    void addRes(const std::string& key, const std::string& value) { results.emplace(key, value); }
    std::string argByName(const std::string& key) const { return first(args, key); }
    std::string resByName(const std::string& key) const { return first(results, key); }
    bool argExists(const std::string& key) const { return args.count(key) != 0; }
    bool resExists(const std::string& key) const { return results.count(key) != 0; }

    void setError(const std::string& text)
    {
        error = text;
        state = rsFailed;
    }
    bool good() const { return state == rsHandled; }
    // Empties arguments and results only.
    void clear()
    {
        args.clear();
        results.clear();
    }

private:
    // The value added first under `key`: find() may yield any of equal keys.
    static std::string first(const values& table, const std::string& key)
    {
        const auto it = table.lower_bound(key);
        return it != table.end() && it->first == key ? it->second : std::string();
    }
};

class CNUVRpcCommand;

// The daemon's RPC and local commands by name. The trigger
// "LoadRpcCommands" hands a plug-in the address of a pointer to such a map
// ("RPC" or "LPC") to add its commands to.
typedef std::map<std::string, std::shared_ptr<CNUVRpcCommand>> NUVRpcCommandMap;

// What a command sees of the session that runs it.
class INUVRpcSession {
public:
    virtual nuv_rpc_request& request() = 0;
    // Privilege kinds 1 (authenticated), 2 (authorized), 3 (administrator)
    // and 4 (superuser) or more.
    virtual bool IsAuthenticated() = 0;
    virtual bool IsAuthorized() = 0;
    virtual bool IsAdmin() = 0;
    virtual bool IsSuperuser() = 0;
    // The peer's principal has the form of a service principal.
    virtual bool IsService() = 0;
    virtual std::string userId() = 0;
    virtual std::string localhost() = 0;
    virtual int localport() = 0;
    virtual std::string peerhost() = 0;
    virtual int peerport() = 0;
    // "RPC" or "LPC".
    virtual NUVRpcCommandMap& commands(const std::string& kind) = 0;
    virtual ~INUVRpcSession() = default;
};

} // namespace NUV

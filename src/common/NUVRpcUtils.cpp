#include "NUVRpcUtils.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>

#include "INUVCore.h"
#include "INUVRpcWrapper.h"
#include "NUVConsole.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

static_assert(sizeof(unsigned long) == 8, "RPC sizes travel as 8 bytes");

namespace {

uint64_t Limit(bool small) { return small ? NUV_RPC_SMALL_LIMIT : NUV_RPC_LARGE_LIMIT; }

[[noreturn]] void ThrowLimit() { throw ENUVCheckError(_("RPC string limit exceeded."), ""); }

[[noreturn]] void ThrowTruncated() { throw ENUVError(_("RPC string is truncated."), ""); }

} // namespace

void send_str(std::ostream& out, const std::string& s, bool small)
{
    if (s.size() >= Limit(small))
        ThrowLimit();
    send_size(out, s.size());
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void read_str(std::istream& in, std::string& s, bool small)
{
    unsigned long length = 0;
    read_size(in, length);
    if (!in)
        ThrowTruncated();
    // The limit is checked before anything is allocated for the peer's length.
    if (length >= Limit(small))
        ThrowLimit();
    std::string text(length, '\0');
    if (length != 0) {
        in.read(text.data(), static_cast<std::streamsize>(length));
        if (!in || static_cast<unsigned long>(in.gcount()) != length)
            ThrowTruncated();
    }
    s.swap(text);
}

void send_size(std::ostream& out, unsigned long n)
{
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
}

void read_size(std::istream& in, unsigned long& n)
{
    unsigned long value = 0;
    in.read(reinterpret_cast<char*>(&value), sizeof value);
    if (in.gcount() == static_cast<std::streamsize>(sizeof value))
        n = value;
}

namespace {

// Values of names that begin with "_" may be large.
bool SmallValue(const std::string& name) { return name.empty() || name[0] != '_'; }

// A pair takes at least its two lengths.
constexpr uint64_t kLeastPairBytes = 16;

} // namespace

namespace {

// The body is built and taken apart in place: a stream would copy every
// value once more, and a body carries up to a megabyte under "_" names.
void AppendSize(std::string& out, uint64_t n)
{
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void AppendStr(std::string& out, const std::string& s, bool small)
{
    if (s.size() >= Limit(small))
        ThrowLimit();
    AppendSize(out, s.size());
    out.append(s);
}

// The bytes of a body not read yet.
class BodyReader {
public:
    BodyReader(const char* body, size_t size) : m_at(body), m_end(body + size) {}
    // False, reading nothing, when fewer than eight bytes are left.
    bool Size(uint64_t& n)
    {
        if (Rest() < sizeof n)
            return false;
        std::memcpy(&n, m_at, sizeof n);
        m_at += sizeof n;
        return true;
    }
    // The limit is checked before anything is allocated for the peer's length.
    void Str(std::string& s, bool small)
    {
        uint64_t length = 0;
        if (!Size(length))
            ThrowTruncated();
        if (length >= Limit(small))
            ThrowLimit();
        if (Rest() < length)
            ThrowTruncated();
        s.assign(m_at, static_cast<size_t>(length));
        m_at += length;
    }
    uint64_t Rest() const { return static_cast<uint64_t>(m_end - m_at); }

private:
    const char* m_at;
    const char* m_end;
};

} // namespace

void GiveBackLargeBody(std::string& body)
{
    if (body.capacity() > kKeptBodyBuffer)
        WipeAndFree(body);
}

void WipeAndFree(std::string& buffer)
{
    WipeSecret(buffer);
    std::string().swap(buffer);
}

void WipeAndClear(nuv_rpc_request& request)
{
    for (nuv_rpc_request::values* table : {&request.args, &request.results}) {
        // Taken out of the table, a node's key may be written.
        while (!table->empty()) {
            auto node = table->extract(table->begin());
            WipeSecret(node.key());
            WipeSecret(node.mapped());
        }
    }
    request.clear();
}

std::string EncodeRpcBody(const std::string& name, const nuv_rpc_request::values& pairs)
{
    size_t size = 2 * sizeof(uint64_t) + name.size();
    for (const auto& pair : pairs)
        size += 2 * sizeof(uint64_t) + pair.first.size() + pair.second.size();
    std::string out;
    out.reserve(size);
    AppendStr(out, name, true);
    AppendSize(out, pairs.size());
    for (const auto& pair : pairs) {
        AppendStr(out, pair.first, true);
        AppendStr(out, pair.second, SmallValue(pair.first));
    }
    return out;
}

void DecodeRpcBody(const std::string& body, std::string& name, nuv_rpc_request::values& pairs)
{
    DecodeRpcBody(body.data(), body.size(), name, pairs);
}

void DecodeRpcBody(const char* body, size_t size, std::string& name,
                   nuv_rpc_request::values& pairs)
{
    BodyReader in(body, size);
    in.Str(name, true);
    uint64_t count = 0;
    if (!in.Size(count))
        throw ENUVError(_("RPC Protocol error."), "");
    // The peer's count is held against what it sent before anything is
    // made of it.
    if (count > in.Rest() / kLeastPairBytes)
        throw ENUVError(_("RPC Protocol error."), "");
    for (uint64_t i = 0; i < count; ++i) {
        std::string key, value;
        in.Str(key, true);
        in.Str(value, SmallValue(key));
        pairs.emplace(std::move(key), std::move(value));
    }
}

bool WriteRpcFrame(int fd, const nuv_rpc_header& header, const std::string& body)
{
    return WriteRpcFrame(fd, header, body.data(), body.size());
}

bool WriteRpcFrame(int fd, const nuv_rpc_header& header, const char* body, size_t size)
{
    // One message without joining the two: the body is not copied, and the
    // header does not leave in a segment of its own.
    size_t done = 0;
    const size_t total = sizeof header + size;
    while (done < total) {
        iovec parts[2];
        int count = 0;
        if (done < sizeof header) {
            parts[count++] = {const_cast<char*>(reinterpret_cast<const char*>(&header)) + done,
                              sizeof header - done};
            parts[count++] = {const_cast<char*>(body), size};
        } else {
            parts[count++] = {const_cast<char*>(body) + (done - sizeof header), total - done};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        // A vanished peer must not kill the process.
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == ENOTSOCK)
            sent = writev(fd, parts, count);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Named in the log line of every request.
const char* rpcmsgtype2str(unsigned short type)
{
    switch (type) {
    case rmError:
        return NUV_KEPT_TEXT("RPC error message");
    case rmRequest:
        return NUV_KEPT_TEXT("RPC request");
    case rmSecRequest:
        return NUV_KEPT_TEXT("encrypted RPC request");
    case rmResponse:
        return NUV_KEPT_TEXT("RPC response");
    case rmSecResponse:
        return NUV_KEPT_TEXT("encrypted RPC response");
    case rmLocalRequest:
        return NUV_KEPT_TEXT("Local request");
    case rmLocalResponse:
        return NUV_KEPT_TEXT("Local response");
    case rmBroadcast:
        return NUV_KEPT_TEXT("Broadcast message");
    default:
        return NUV_KEPT_TEXT("unknown RPC message");
    }
}

CNUVRpcCommand::CNUVRpcCommand(INUVCore& core) : m_core(&core) {}

CNUVRpcCommand::~CNUVRpcCommand() = default;

bool SendBroadcastMessage(INUVCore& core, const std::string& message, nuv_string_list* replies,
                          int timeout)
{
    static const char* const rpcInterface = "nuv-rpc";
    try {
        nuv_string_list interfaces;
        core.EnumerateInterfaces(interfaces);
        if (std::find(interfaces.begin(), interfaces.end(), rpcInterface) == interfaces.end())
            return false;
        const auto rpc = std::dynamic_pointer_cast<INUVRpcWrapper>(core.GetInterface(rpcInterface));
        if (!rpc)
            throw ENUVInternalError(
                NUV_FMT(_("Interface '%s' is not an RPC interface."), rpcInterface), "", NUV_SITE);
        rpc->SendBroadcastMessage(message, replies, timeout);
        return true;
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
    } catch (...) {
        NUV_LOG(llError, _("Unexpected error %d in %s:%u - %s()"), errno,
                ExtractFileName(__FILE__), static_cast<unsigned>(__LINE__),
                "SendBroadcastMessage");
    }
    return false;
}

} // namespace NUV

namespace {

constexpr const char* kLocalSocketPath = "/var/run/nuv/nuvd.sock";
constexpr time_t kAnswerTimeoutSeconds = 5;

// Closes the socket on every way out, keeping the errno of the failure.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : m_fd(fd) {}
    ~SocketGuard()
    {
        const int saved = errno;
        close(m_fd);
        errno = saved;
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;

private:
    int m_fd;
};

int Fail(int error)
{
    errno = error;
    return -1;
}

// The answer's first bytes: its header and, for a short answer (a counter's
// value, an error text), its body with it in one read.
struct FirstBytes {
    char data[sizeof(NUV::nuv_rpc_header) + 256];
    size_t size = 0;
};

// Reads at least the header; false (errno EIO) when the stream fails, ends
// or stays silent past its time-out first. The answer is the last thing on
// the stream, so what else comes with the header is its body.
bool ReadHeader(int fd, FirstBytes& first)
{
    while (first.size < sizeof(NUV::nuv_rpc_header)) {
        const ssize_t n = read(fd, first.data + first.size, sizeof first.data - first.size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) { // failure, time-out or end of stream
            errno = EIO;
            return false;
        }
        first.size += static_cast<size_t>(n);
    }
    return true;
}

// The `length` bytes of the body into `target`: those read with the header
// first, the rest from the stream.
int ReadBody(int fd, const FirstBytes& first, char* target, uint64_t length)
{
    const size_t had =
        std::min<size_t>(first.size - sizeof(NUV::nuv_rpc_header), static_cast<size_t>(length));
    std::memcpy(target, first.data + sizeof(NUV::nuv_rpc_header), had);
    if (length > had && _nread(fd, target + had, static_cast<int>(length - had)) < 0)
        return -1;
    return 0;
}

// Reads the error text of a type-0 answer into memory from malloc.
int ReadErrorText(int fd, const FirstBytes& first, uint64_t length, char** error_text)
{
    // A peer's length is never trusted with an allocation: an error text is
    // a small RPC string.
    if (length >= NUV::NUV_RPC_SMALL_LIMIT)
        return Fail(EPROTO);
    if (error_text == nullptr)
        return Fail(EPROTO);
    char* text = static_cast<char*>(std::calloc(length + 1, 1));
    if (text == nullptr)
        return Fail(ENOMEM);
    if (ReadBody(fd, first, text, length) < 0) {
        std::free(text);
        return -1;
    }
    *error_text = text;
    return Fail(EPROTO);
}

} // namespace

extern "C" int nuv_lpc_call(const char* request, void* reply, size_t reply_size, char** error_text)
{
    if (request == nullptr || reply == nullptr)
        return Fail(EINVAL);
    if (error_text != nullptr)
        *error_text = nullptr;

    const size_t requestLength = std::strlen(request);
    if (requestLength > static_cast<size_t>(INT_MAX) - sizeof(NUV::nuv_rpc_header))
        return Fail(EMSGSIZE);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    SocketGuard guard(fd);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kLocalSocketPath, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;

    const timeval timeout{kAnswerTimeoutSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        std::fprintf(stderr, "Failed to setsockopt %d: %s\n", errno, std::strerror(errno));

    // Header and request leave in one message, neither copied nor joined:
    // this function allocates nothing, so it has nothing to throw; and the
    // daemon finds the request whole when it wakes for it.
    const NUV::nuv_rpc_header header = NUV::nuv_rpc_header::make(NUV::rmLocalRequest, requestLength);
    if (!NUV::WriteRpcFrame(fd, header, request, requestLength))
        return Fail(EIO);

    FirstBytes first;
    if (!ReadHeader(fd, first))
        return -1;
    NUV::nuv_rpc_header answer{};
    std::memcpy(&answer, first.data, sizeof answer);
    if (!answer.isValid())
        return Fail(EPROTO);

    switch (answer.type) {
    case NUV::rmLocalResponse:
        // The result is an int, so a body it cannot count does not fit either.
        if (answer.length > reply_size || answer.length > static_cast<uint64_t>(INT_MAX))
            return Fail(EMSGSIZE);
        if (ReadBody(fd, first, static_cast<char*>(reply), answer.length) < 0)
            return -1;
        return static_cast<int>(answer.length);
    case NUV::rmError:
        return ReadErrorText(fd, first, answer.length, error_text);
    default:
        return Fail(EPROTO);
    }
}

extern "C" int _nwrite(int fd, const char* data, int len)
{
    bool isSocket = true;
    int done = 0;
    while (done < len) {
        const size_t left = static_cast<size_t>(len - done);
        // A library must not let a vanished peer kill its host program.
        const ssize_t n =
            isSocket ? send(fd, data + done, left, MSG_NOSIGNAL) : write(fd, data + done, left);
        if (n < 0 && errno == ENOTSOCK && isSocket) {
            isSocket = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail(EIO);
        done += static_cast<int>(n);
    }
    return len;
}

extern "C" int _nread(int fd, void* buf, int len)
{
    char* target = static_cast<char*>(buf);
    int done = 0;
    while (done < len) {
        const ssize_t n = read(fd, target + done, static_cast<size_t>(len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // failure, time-out or end of stream
            return Fail(EIO);
        done += static_cast<int>(n);
    }
    return len;
}

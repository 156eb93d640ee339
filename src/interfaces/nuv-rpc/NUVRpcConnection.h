// The "nuv-rpc" interface object and the connection it hands out: one TCP
// connection to a daemon, authenticated with Kerberos and protected with
// KRB-PRIV, carrying one named request at a time.
#pragma once

#include <net/if.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "INUVRpcWrapper.h"
#include "NUVFd.h"
#include "NUVKrb5Client.h"

namespace NUV {

class CNUVRpcWrapper : public INUVRpcWrapper {
public:
    explicit CNUVRpcWrapper(INUVCore& core);
    ~CNUVRpcWrapper() override;

    int SendBroadcastMessage(const std::string& message, std::list<std::string>* replies,
                             int timeout) override;
    std::shared_ptr<INUVRpcConnection> getConnection() override;
};

// Fills `addresses` with the broadcast addresses (network byte order) of
// the host's IPv4 interfaces that are up and can broadcast, at most
// `maxAddresses`, reading the interface list into `buffer` of `bufferSize`
// bytes; returns their number. An interface whose broadcast address cannot
// be read counts as 0.0.0.0.
int getBroadcastNets(uint32_t* addresses, int socket, ifreq* buffer, int bufferSize,
                     int maxAddresses);

// The daemons listen here; the client does not read "RPC_PORT".
constexpr int kNuvRpcPort = 17302;

// One object serves one session: its Kerberos half cannot be set up twice,
// so a second Connect after a successful one is refused. Callers that need
// to connect again take a fresh connection from the wrapper.
class CNUVRpcConnection : public INUVRpcConnection, public INUVRpcCredentials {
public:
    explicit CNUVRpcConnection(INUVCore& core);
    ~CNUVRpcConnection() override;

    NUVAuthType AuthType() override;
    int getTimeout() const override;
    void setTimeout(int seconds) override;
    bool Connect(const std::string& host, NUVAuthType auth) override;
    bool IsConnected() override;
    void Disconnect() override;
    void Call(nuv_rpc_request& request) override;
    int CallEx(nuv_rpc_request& request) override;
    void UseCredentialCache(const std::string& name) override;

    // Opens the TCP connection to the host's daemon: connected, nothing sent
    // yet. A failure throws ENUVRpcError "Socket error" and leaves the
    // connection as it was.
    void Open(const std::string& host);
    // "rpc-auth" with the AP-REQ for the host's daemon, then an encrypted
    // "rpc-handshake" whose verified answer proves the daemon holds the key.
    void Krb5Auth(const std::string& host);
    // "rpc-creds" with the forwarded ticket-granting ticket.
    void ForwardCreds();
    // Writes the request with `flags` as "rflags" when not empty; the
    // caller's arguments stay as they are.
    void SendRequest(nuv_rpc_request& request, const std::string& flags = std::string());
    // Reads the response into the request: its results only on success.
    void GetResponse(nuv_rpc_request& request);

private:
    // Opens the socket; a failure throws SocketFailure.
    void OpenSocket(const std::string& host);
    // Reads exactly `size` bytes, each wait limited to the time-out; false
    // on a time-out, the end of the stream or an error. `wait`: nothing is
    // expected to be there yet, so the first look is the wait.
    bool ReadExactly(void* buffer, size_t size, bool wait);
    // One look at the socket: the bytes read into `buffer`, at most
    // `most`; 0 when none came yet, -1 on a time-out, the end of the
    // stream or an error. With a positive time-out every look waits for
    // bytes; else a wait comes first when `wait` (which then tells whether
    // the next look waits).
    long Receive(void* buffer, size_t most, bool& wait);
    // Puts the time-out on the socket as its limit for each read, unless
    // it is there already; false when the time-out is not positive (a
    // wait is then a poll of its own) or the socket refuses it.
    bool WaitLimitSet();
    // Reads until m_ahead holds `size` bytes at least, the first read a
    // wait: a header and a short body come in one system call.
    bool ReadAhead(size_t size);
    // The response cannot be told apart from what follows: later calls fail.
    void Ended(nuv_rpc_request& request);

    INUVCore* m_core;
    NUVAuthType m_auth = NUVAuthNone;
    CFd m_socket;
    int m_timeout = 60;
    // The time-out the socket holds as its read limit; 0 for none.
    int m_waitLimit = 0;
    bool m_connected = false;
    bool m_authenticated = false;
    // The stream lost its framing (time-out, short read, refused length,
    // answer for another command) or the daemon closed it.
    bool m_ended = false;
    CNUVKrb5Client m_krb;
    // The session's credential cache; empty for the process's default.
    std::string m_cache;
    nuv_rpc_header m_header{};
    // Kept from response to response: its pages are not taken anew (nor
    // filled with zeros) for every body.
    std::string m_body;
    // Bytes read with a header and not yet taken.
    std::string m_ahead;
};

} // namespace NUV

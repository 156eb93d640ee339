// The interface that the RPC client module registers under "nuv-rpc", and
// the connections to a daemon that it hands out. Users fetch the wrapper by
// name from the core and call both only through these classes; the module
// implements them. Their virtual operations are an ABI between the module
// and its users: never reorder, insert or change one
// (tests/common/INUVRpcWrapper_test.cpp checks every slot).
#pragma once

#include <list>
#include <memory>
#include <string>

#include "NUVException.h"
#include "NUVInterface.h"
#include "NUVRpcRequest.h"
#include "NUVTypes.h"

namespace NUV {

// One connection to the daemon of a domain server, owned by the caller.
// Requests go one at a time, each waiting for its response.
class INUVRpcConnection {
public:
    virtual NUVAuthType AuthType() = 0;
    // Seconds that a response is awaited.
    virtual int getTimeout() const = 0;
    virtual void setTimeout(int seconds) = 0;
    // Opens, authenticates and secures the connection to the host's daemon;
    // true, or throws. A connected object is disconnected first.
    virtual bool Connect(const std::string& host, NUVAuthType auth) = 0;
    virtual bool IsConnected() = 0;
    virtual void Disconnect() = 0;
    // Sends the request and takes the response's results into it; throws
    // when the request does not succeed.
    virtual void Call(nuv_rpc_request& request) = 0;
    // The same, leaving a failure of the exchange in the request: returns
    // its state.
    virtual int CallEx(nuv_rpc_request& request) = 0;
    // Last in the table, after the operations.
    virtual ~INUVRpcConnection() {}
};

typedef std::shared_ptr<INUVRpcConnection> INUVRpcConnectionPtr;

// Beside a connection's table, which stays as it is: whose tickets it
// authenticates with and forwards. KRB5CCNAME names only the last login's
// cache of the whole process.
class INUVRpcCredentials {
public:
    // The credential cache for the next Connect; empty for the default one.
    virtual void UseCredentialCache(const std::string& name) = 0;
    virtual ~INUVRpcCredentials();
};

// Gives `connection` the cache, when its module takes one.
void UseRpcCredentialCache(INUVRpcConnection& connection, const std::string& cache);

// A request that the daemon refused or that did not reach it. Lives in the
// core, so the module, the directory objects and the tests share one type.
// The message is "RPC error: " and the text (the located form adds the
// site); the details name the request's command, and its error text when
// that is not the text of the message.
class ENUVRpcError : public ENUVError {
public:
    // `request` may be null: then there are no details.
    ENUVRpcError(const nuv_rpc_request* request, const std::string& text);
    ENUVRpcError(const nuv_rpc_request* request, const std::string& text, const std::string& file,
                 const std::string& function, unsigned long line);
    ~ENUVRpcError() override;

private:
    void SetDetails(const nuv_rpc_request* request, const std::string& text);
};

class INUVRpcWrapper : public CNUVInterface {
public:
    explicit INUVRpcWrapper(INUVCore& core) : CNUVInterface("nuv-rpc", core) {}
    ~INUVRpcWrapper() override {}

    // Sends the message to the daemons of every host on the attached
    // networks. With a reply list, waits `timeout` seconds per wait for
    // their answers and appends them; returns the number of texts in the
    // list (0 without one).
    virtual int SendBroadcastMessage(const std::string& message,
                                     std::list<std::string>* replies, int timeout) = 0;
    // A new connection bound to the core, not connected yet.
    virtual std::shared_ptr<INUVRpcConnection> getConnection() = 0;
};

} // namespace NUV

// The interface that the RPC client module registers under "nuv-rpc".
// Users fetch it by name from the core and call it only through this class;
// the module implements it. Its virtual operations are an ABI between the
// core and the module: never reorder them.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "NUVInterface.h"

namespace NUV {

// One connection to a daemon, owned by the caller.
class INUVRpcConnection;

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

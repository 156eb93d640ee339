/*
 * Looks up the "nuv-rpc" interface among those the core lists, casts it to the RPC wrapper and
 * passes the broadcast to it. Every error, including the wrapper's own, is logged and turned into
 * false, so callers only see a flag.
 */
#include "NUVBroadcast.h"

#include <algorithm>
#include <cerrno>

#include "INUVCore.h"
#include "INUVRpcWrapper.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

bool SendBroadcastMessage(INUVCore& core, const std::string& message, nuv_string_list* replies,
                          int timeout)
{
    static const char* const rpcInterface = "nuv-rpc";
    try {
        nuv_string_list interfaces;
        core.EnumerateInterfaces(interfaces);
        // Without the interface nothing is sent, and false returns without any log entry.
        if (std::find(interfaces.begin(), interfaces.end(), rpcInterface) == interfaces.end())
            return false;
        const auto rpc = std::dynamic_pointer_cast<INUVRpcWrapper>(core.GetInterface(rpcInterface));
        // A registered interface of another kind is an internal error, which the handler below
        // logs.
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

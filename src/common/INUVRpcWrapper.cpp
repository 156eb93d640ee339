// The RPC error that the module and every user of its connections share,
// and the key function of the connections' credential side.
#include "INUVRpcWrapper.h"

#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

INUVRpcCredentials::~INUVRpcCredentials() = default;

void UseRpcCredentialCache(INUVRpcConnection& connection, const std::string& cache)
{
    // A connection whose module does not also implement INUVRpcCredentials fails the cast, so the
    // cache is silently ignored and the next Connect uses whatever the module defaults to.
    if (auto* credentials = dynamic_cast<INUVRpcCredentials*>(&connection))
        credentials->UseCredentialCache(cache);
}

// With an empty text the message is just the translated "RPC error", without a trailing colon.
ENUVRpcError::ENUVRpcError(const nuv_rpc_request* request, const std::string& text)
    : ENUVError(text.empty() ? std::string(_("RPC error"))
                             : std::string(_("RPC error")) + ": " + text,
                "")
{
    SetDetails(request, text);
}

ENUVRpcError::ENUVRpcError(const nuv_rpc_request* request, const std::string& text,
                           const std::string& file, const std::string& function,
                           unsigned long line)
    : ENUVError(FormatOrFallback(_("RPC error: %s in %s:%d(%s)"), "RPC error: %s in %s:%d(%s)", 4,
                                 text.c_str(), ExtractFileName(file.c_str()),
                                 static_cast<int>(line), function.c_str()),
                "")
{
    SetDetails(request, text);
}

ENUVRpcError::~ENUVRpcError() = default;

void ENUVRpcError::SetDetails(const nuv_rpc_request* request, const std::string& text)
{
    // A null request returns before makewhat, so the message stays as the base constructor built
    // it.
    if (request == nullptr)
        return;
    // For a request named "rpc-agroup-mod" with error "denied" and text "timeout", the details
    // become "(rpc-agroup-mod: denied)"; with the text also "denied", they become
    // "(rpc-agroup-mod)".
    if (!request->error.empty() && request->error != text)
        m_details = "(" + request->name + ": " + request->error + ")";
    else
        m_details = "(" + request->name + ")";
    makewhat();
}

} // namespace NUV

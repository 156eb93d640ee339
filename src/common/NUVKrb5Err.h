// The Kerberos library's text of an error code, shared by every part that
// calls libkrb5 (the kadmin module, the RPC client, the daemon). Inline, so
// that libnuv-core itself needs no Kerberos library; includers link libkrb5.
#pragma once

#include <krb5.h>

#include <string>

namespace NUV {

// A null context gives the text of the code alone; a context may add the
// details of the last failure in it.
inline std::string krb5err2str(krb5_context context, int code)
{
    const char* text = krb5_get_error_message(context, code);
    std::string result = text != nullptr ? text : "";
    krb5_free_error_message(context, text);
    return result;
}

} // namespace NUV

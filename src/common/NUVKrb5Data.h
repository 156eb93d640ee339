// Byte strings into and out of libkrb5 and the details of its errors, shared
// by the RPC client's and the daemon's Kerberos halves. Inline, so that
// libnuv-core itself needs no Kerberos library; includers link libkrb5.
#pragma once

#include <krb5.h>

#include <string>

#include "NUVConvert.h"
#include "NUVKrb5Err.h"

namespace NUV {

// A view of the bytes, for the library's input arguments; it lives as long
// as `bytes` does and is never freed.
inline krb5_data Krb5Data(const std::string& bytes)
{
    krb5_data data{};
    data.magic = KV5M_DATA;
    data.length = static_cast<unsigned int>(bytes.size());
    data.data = const_cast<char*>(bytes.data());
    return data;
}

// Copies the library's output and releases its buffer.
inline std::string TakeKrb5Data(krb5_context context, krb5_data& data)
{
    std::string bytes(data.data != nullptr ? data.data : "", data.length);
    krb5_free_data_contents(context, &data);
    return bytes;
}

// The details of a Kerberos error: the library's text of the code with a
// context, else the code in decimal.
inline std::string Krb5ErrorDetails(krb5_context context, int code)
{
    return context != nullptr ? krb5err2str(context, code) : i2str(code);
}

} // namespace NUV

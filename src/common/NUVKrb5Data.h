// Byte strings into and out of libkrb5 and the details of its errors, shared
// by the RPC client's and the daemon's Kerberos halves. Inline, so that
// libnuv-core itself needs no Kerberos library; includers link libkrb5.
#pragma once

#include <krb5.h>
#include <string.h>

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

// The library's output, read in place and released with the context it came
// from: a body of a megabyte is not copied out once more.
class CNUVKrb5Bytes {
public:
    CNUVKrb5Bytes() = default;
    ~CNUVKrb5Bytes() { Release(); }
    CNUVKrb5Bytes(const CNUVKrb5Bytes&) = delete;
    CNUVKrb5Bytes& operator=(const CNUVKrb5Bytes&) = delete;

    // Where the library writes; what was held before is released first.
    krb5_data* Fill(krb5_context context)
    {
        Release();
        m_context = context;
        return &m_data;
    }
    // The same for plaintext that the library hands over (krb5_rd_priv's):
    // it is wiped before its buffer goes back to the heap, which the
    // library's release would not do.
    krb5_data* FillSecret(krb5_context context)
    {
        krb5_data* data = Fill(context);
        m_secret = true;
        return data;
    }
    const char* data() const { return m_data.data != nullptr ? m_data.data : ""; }
    size_t size() const { return m_data.length; }
    std::string str() const { return std::string(data(), size()); }
    void Release()
    {
        if (m_context != nullptr && m_data.data != nullptr) {
            if (m_secret)
                explicit_bzero(m_data.data, m_data.length);
            krb5_free_data_contents(m_context, &m_data);
        }
        m_data = krb5_data{};
        m_context = nullptr;
        m_secret = false;
    }

private:
    krb5_context m_context = nullptr;
    krb5_data m_data{};
    bool m_secret = false;
};

// A view of `size` bytes at `bytes`, as Krb5Data.
inline krb5_data Krb5Data(const char* bytes, size_t size)
{
    krb5_data data{};
    data.magic = KV5M_DATA;
    data.length = static_cast<unsigned int>(size);
    data.data = const_cast<char*>(bytes);
    return data;
}

// The details of a Kerberos error: the library's text of the code with a
// context, else the code in decimal.
inline std::string Krb5ErrorDetails(krb5_context context, int code)
{
    return context != nullptr ? krb5err2str(context, code) : i2str(code);
}

} // namespace NUV

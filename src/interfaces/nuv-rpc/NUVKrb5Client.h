// The client half of the Kerberos exchange that protects one RPC connection
// to the daemon: the AP-REQ for its service, the forwarded ticket-granting
// ticket (KRB-CRED) and the KRB-PRIV wrapping of request and response bodies.
#pragma once

#include <krb5.h>

#include <string>

#include "NUVException.h"
#include "NUVKrb5Data.h"

namespace NUV {

class ENUVKrb5ClientError : public ENUVError {
public:
    // Details: the library's text of the code with a context, else the number.
    ENUVKrb5ClientError(const std::string& msg, krb5_context ctx, int code);
    // The message also names the failing step's source position.
    ENUVKrb5ClientError(const std::string& msg, krb5_context ctx, int code,
                        const std::string& file, const std::string& function,
                        unsigned long line);
    ~ENUVKrb5ClientError() override;
};

// One object serves one session with a daemon: Init, MakeAuthRequest,
// SetupAuthConn once the daemon accepted the AP-REQ, ForwardCreds, then
// encode and decode for every body. The tickets come from the cache given
// to Init, or from the process's default credential cache as it is then.
class CNUVKrb5Client {
public:
    CNUVKrb5Client();
    virtual ~CNUVKrb5Client();

    CNUVKrb5Client(const CNUVKrb5Client&) = delete;
    CNUVKrb5Client& operator=(const CNUVKrb5Client&) = delete;

    // Library context, the credential cache (`cache`, else the default) and
    // its principal. Refused while a context exists; a failure releases
    // everything again.
    void Init(const std::string& cache = std::string());
    // The AP-REQ for `service` at the resolver's official name of `host`.
    std::string MakeAuthRequest(const std::string& service, const std::string& host);
    // Binds the authentication context to the connected socket's addresses
    // and gives it a replay cache: KRB-PRIV applies from then on.
    void SetupAuthConn(int socket);
    // The KRB-CRED message that forwards the cache's ticket-granting ticket.
    std::string ForwardCreds();
    // KRB-PRIV of the text once secured, else the text itself.
    std::string encode(const std::string& text);
    // The text of a KRB-PRIV message once secured, else the message itself.
    std::string decode(const std::string& message);
    // The same for a secured session, into the library's own buffer, so a
    // large body is not copied once more: the KRB-PRIV of `size` bytes at
    // `text`, and the text of the KRB-PRIV message at `message`.
    void encode(const char* text, size_t size, CNUVKrb5Bytes& out);
    void decode(const char* message, size_t size, CNUVKrb5Bytes& out);
    // Releases every handle and clears the names.
    void Destroy();

    bool isSecured() const { return m_secured; }

private:
    void CheckContext() const;

    bool m_secured = false;
    std::string m_clientName;
    std::string m_service;
    std::string m_host;
    krb5_context m_context = nullptr;
    krb5_ccache m_ccache = nullptr;
    krb5_auth_context m_authContext = nullptr;
    krb5_principal m_client = nullptr;
    krb5_principal m_server = nullptr;
    krb5_error_code m_lastCode = 0;
};

} // namespace NUV

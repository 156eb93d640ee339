// The daemon's half of the Kerberos exchange on one RPC connection: the
// service key check, the client's AP-REQ, the forwarded ticket stored in a
// memory credential cache of the session process, and KRB-PRIV bodies.
#pragma once

#include <krb5.h>

#include <string>

#include "NUVException.h"
#include "NUVKrb5Data.h"

namespace NUV {

class ENUVKrb5ServerError : public ENUVError {
public:
    // Details: the library's text of the code with a context, else the number.
    ENUVKrb5ServerError(const std::string& msg, krb5_context ctx, int code);
    // The message also names the failing step's source position.
    ENUVKrb5ServerError(const std::string& msg, krb5_context ctx, int code,
                        const std::string& file, const std::string& function,
                        unsigned long line);
    ~ENUVKrb5ServerError() override;
};

// One object per session process, for its one connection: Init, then one
// Authenticate, SetupAuthConn, ValidateCreds and encode/decode of the bodies.
class CNDKrb5Server {
public:
    CNDKrb5Server();
    virtual ~CNDKrb5Server();

    CNDKrb5Server(const CNDKrb5Server&) = delete;
    CNDKrb5Server& operator=(const CNDKrb5Server&) = delete;

    // Keeps the library started, with krb5.conf parsed, for the process's
    // life: a context made later, in a forked copy too, starts from there
    // instead of reading and parsing the file again (the library still
    // reads it again once it has changed). Nothing is lost on a failure.
    static void KeepLibraryLoaded();
    // Makes what Init makes ahead, in a session process still waiting for
    // its connection; the first Init with the same arguments takes it
    // instead of making it again. A failure is left to that Init to meet.
    static void Prepare(const std::string& service, const std::string& host,
                        const std::string& keytab);
    // What tells the configuration files the library reads now (those
    // KRB5_CONFIG names, else /etc/krb5.conf) from their later versions:
    // device, inode, size and times of each, or that it is missing.
    static std::string ConfigStamp();

    // Proves that the keytab (the argument, else KRB5_KTNAME) holds a key of
    // the service principal `service`/`host` (this host when empty).
    // Refused while initialised; a failure releases everything again.
    void Init(const std::string& service, const std::string& host, const std::string& keytab);
    // Checks the client's AP-REQ and returns its user id: the principal,
    // without the realm when that is the default realm. One per object: a
    // second one is refused while the first one's context exists.
    const std::string& Authenticate(const std::string& apReq);
    // Binds the authentication context to the connected socket's addresses:
    // KRB-PRIV applies from then on.
    void SetupAuthConn(int fd);
    // Stores the authenticated client's forwarded ticket from a KRB-CRED
    // message in "MEMORY:rpc.<user>.<pid>" and points KRB5CCNAME at it.
    void ValidateCreds(const std::string& krbCred);
    // KRB-PRIV of the text once secured, else the text itself.
    std::string encode(const std::string& text);
    // The text of a KRB-PRIV message once secured, else the message itself.
    std::string decode(const std::string& text);
    // The same for a secured session, into the library's own buffer, so a
    // large body is not copied once more: the KRB-PRIV of `size` bytes at
    // `text`, and the text of the KRB-PRIV message at `message`.
    void encode(const char* text, size_t size, CNUVKrb5Bytes& out);
    void decode(const char* message, size_t size, CNUVKrb5Bytes& out);
    // Releases everything and destroys the memory credential cache: back to
    // the state after construction.
    void Destroy();

    bool isSecured() const { return m_secured; }
    bool isCredsValid() const { return m_credsValid; }
    const std::string& userId() const { return m_userId; }

private:
    void ForgetClient();
    // Takes what `made` holds after its Init.
    void Take(CNDKrb5Server& made);
    void DestroyCache();

    bool m_secured = false;
    bool m_credsValid = false;
    std::string m_userId;
    std::string m_service;
    std::string m_keytab;
    std::string m_realm;
    std::string m_ccName;
    krb5_context m_context = nullptr;
    krb5_auth_context m_authContext = nullptr;
    krb5_keytab m_keytabHandle = nullptr;
    krb5_principal m_client = nullptr;
    krb5_principal m_server = nullptr;
    int m_lastError = 0;
};

} // namespace NUV

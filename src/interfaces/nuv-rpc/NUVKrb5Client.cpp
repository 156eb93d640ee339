// The client half of the RPC connection's Kerberos exchange over MIT libkrb5.
#include "NUVKrb5Client.h"

#include <libintl.h>

#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVKrb5Data.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

// A few texts are shared with the daemon and translated in the domain of
// the program that runs the module.
#define NUV_PROGRAM_TEXT(text) gettext(text)

// Keeps the result of a library call as the last code; a failure ends the
// operation with `message` (built only then) at the position of the step.
#define NUV_KRB5_CLIENT_CHECK(call, message)                                            \
    do {                                                                                \
        m_lastCode = (call);                                                            \
        if (m_lastCode != 0)                                                            \
            throw ENUVKrb5ClientError((message), m_context, m_lastCode, NUV_SITE);      \
    } while (0)

namespace NUV {

// The message is a translated prefix plus the caller's text when that text is not empty: msg "x"
// gives "NUV Krb5 client error: x", and an empty msg leaves just the prefix. The details come from
// the library code `code` as read through `ctx`.
ENUVKrb5ClientError::ENUVKrb5ClientError(const std::string& msg, krb5_context ctx, int code)
    : ENUVError(msg, "")
{
    m_message = _("NUV Krb5 client error");
    if (!msg.empty())
        m_message += ": " + msg;
    m_details = Krb5ErrorDetails(ctx, code);
    // Runs only after both m_message and m_details are set, so it works from the final values of
    // both.
    makewhat();
}

ENUVKrb5ClientError::ENUVKrb5ClientError(const std::string& msg, krb5_context ctx, int code,
                                         const std::string& file, const std::string& function,
                                         unsigned long line)
    : ENUVError(msg, "", file, function, line)
{
    // A constructor must not throw: a translation that lost a placeholder
    // falls back to the original format.
    m_message = FormatOrFallback(_("NUV Krb5 client error: %s in %s:%d(%s)"),
                                 "NUV Krb5 client error: %s in %s:%d(%s)", 4, msg.c_str(),
                                 ExtractFileName(file.c_str()), static_cast<int>(line),
                                 function.c_str());
    m_details = Krb5ErrorDetails(ctx, code);
    makewhat();
}

ENUVKrb5ClientError::~ENUVKrb5ClientError() = default;

CNUVKrb5Client::CNUVKrb5Client() = default;

// Destroy touches the library only when a context exists, so destroying an object that was never
// initialised releases nothing.
CNUVKrb5Client::~CNUVKrb5Client() { Destroy(); }

// Needs a fresh or destroyed object. An empty `cache` selects the default credential cache, and
// any other value is resolved by name. The principal stored in that cache becomes m_client, and
// its text form becomes m_clientName.
void CNUVKrb5Client::Init(const std::string& cache)
{
    // A second Init is refused, because it would overwrite the live context and cache handles
    // without releasing them.
    if (m_context != nullptr)
        throw ENUVCheckError(NUV_FMT(NUV_PROGRAM_TEXT("NUV Krb5 Client already initialized.")),
                             "");
    m_lastCode = krb5_init_context(&m_context);
    if (m_lastCode != 0) {
        // The handle is forced back to null on failure, so CheckContext and Destroy see an
        // uninitialised object.
        m_context = nullptr;
        throw ENUVKrb5ClientError(_("Error while initializing krb5 library."), nullptr,
                                  m_lastCode, NUV_SITE);
    }
    try {
        NUV_KRB5_CLIENT_CHECK(cache.empty() ? krb5_cc_default(m_context, &m_ccache)
                                            : krb5_cc_resolve(m_context, cache.c_str(), &m_ccache),
                              _("Error while resolving krb5 credential cache."));
        char* name = nullptr;
        // Reading the principal and turning it into text share one error path. Since no name
        // exists yet at that point, the message shows "?" instead.
        m_lastCode = krb5_cc_get_principal(m_context, m_ccache, &m_client);
        if (m_lastCode == 0)
            m_lastCode = krb5_unparse_name(m_context, m_client, &name);
        if (m_lastCode != 0)
            throw ENUVKrb5ClientError(NUV_FMT(_("Failed to canonnicalize principal '%s'."), "?"),
                                      m_context, m_lastCode, NUV_SITE);
        // The name is copied into the member before the library's buffer is freed.
        m_clientName = name;
        krb5_free_unparsed_name(m_context, name);
    } catch (...) {
        Destroy();
        throw;
    }
    NUV_LOG(llDebug, _("Krb5 client inited for user '%s'."), m_clientName.c_str());
}

void CNUVKrb5Client::CheckContext() const
{
    if (m_context == nullptr)
        throw ENUVCheckError(NUV_FMT(_("NUV Krb5 Client isn't initialized.")), "");
}

// Must follow Init, with a non-empty service and host. It stores the lowercased canonical host and
// the service for SetupAuthConn and ForwardCreds. krb5_mk_req creates m_authContext when it is
// null and returns the AP-REQ bytes.
std::string CNUVKrb5Client::MakeAuthRequest(const std::string& service, const std::string& host)
{
    NUV_LOG(llDebug, _("MakeAuthRequest to service '%s' on '%s'"), service.c_str(), host.c_str());
    CheckNotEmpty(service, "MakeAuthRequest");
    CheckNotEmpty(host, "MakeAuthRequest");
    CheckContext();
    std::string canonical;
    if (!CanonicalHostName(host, canonical))
        throw ENUVError(NUV_FMT(_("%s: unknown host."), host.c_str()), "");
    // For example, a canonical name "Host.Lan" is kept as "host.lan". That same value later names
    // the target host when credentials are forwarded.
    m_host = string2lower(canonical);
    m_service = service;

    // The daemon does not check the authenticator's checksum; it covers the
    // service principal that the request is meant for.
    const std::string checksummed = m_service + "/" + m_host;
    // For service "nuv" and host "h.lan", the checksummed data is "nuv/h.lan".
    krb5_data in = Krb5Data(checksummed);
    krb5_data out{};
    NUV_KRB5_CLIENT_CHECK(krb5_mk_req(m_context, &m_authContext, AP_OPTS_USE_SESSION_KEY,
                                      m_service.c_str(), m_host.c_str(), &in, m_ccache, &out),
                          _("Error while preparing AP-REQ message."));
    const std::string message = TakeKrb5Data(m_context, out);
    NUV_LOG(llDebug, _("Message AP-REQ len %d"), static_cast<int>(message.size()));
    return message;
}

// Must follow MakeAuthRequest, since it needs both m_authContext and m_service. The full local and
// remote addresses of `socket` are bound into the authentication context, and the KRB-PRIV calls
// in encode and decode then run under that context.
void CNUVKrb5Client::SetupAuthConn(int socket)
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    if (m_authContext == nullptr)
        throw ENUVCheckError(NUV_FMT(NUV_PROGRAM_TEXT("NUV Krb5 session isn't established.")), "");
    NUV_KRB5_CLIENT_CHECK(krb5_auth_con_genaddrs(m_context, m_authContext, socket,
                                                 KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                                     KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR),
                          _("Error while generating addresses."));
    // A principal left over from an earlier call is freed before it is replaced.
    if (m_server != nullptr) {
        krb5_free_principal(m_context, m_server);
        m_server = nullptr;
    }
    // A null host name makes the library use the local host. The result is a host-based principal
    // whose first component is the service.
    NUV_KRB5_CLIENT_CHECK(
        krb5_sname_to_principal(m_context, nullptr, m_service.c_str(), KRB5_NT_SRV_HST, &m_server),
        NUV_FMT(NUV_PROGRAM_TEXT("Error while generating service name '%s'."), m_service.c_str()));

    // The replay cache is named after the principal's first component. It falls back to empty data
    // when the principal has no components.
    krb5_data piece{};
    if (krb5_princ_size(m_context, m_server) > 0)
        piece = *krb5_princ_component(m_context, m_server, 0);
    krb5_rcache rcache = nullptr;
    NUV_KRB5_CLIENT_CHECK(krb5_get_server_rcache(m_context, &piece, &rcache),
                          _("Error while getting server rcache."));
    if (rcache == nullptr)
        throw ENUVKrb5ClientError(_("Invalid rcache."), m_context, m_lastCode, NUV_SITE);
    // From here the authentication context owns the cache and closes it.
    NUV_KRB5_CLIENT_CHECK(krb5_auth_con_setrcache(m_context, m_authContext, rcache),
                          _("Error while setting rcache."));
    // The flag is set only after every step has succeeded. From then on, the string forms of
    // encode and decode seal and open the data instead of passing it through unchanged.
    m_secured = true;
    NUV_LOG(llDebug, NUV_PROGRAM_TEXT("Auth Conn prepared for %s"), m_clientName.c_str());
}

std::string CNUVKrb5Client::ForwardCreds()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    // Forwarding requires SetupAuthConn to have completed first.
    if (!m_secured)
        throw ENUVKrb5ClientError(_("NUV Krb5 session isn't secured. Forwarding impossible."),
                                  m_context, m_lastCode, NUV_SITE);
    if (m_authContext == nullptr)
        throw ENUVCheckError(NUV_FMT(NUV_PROGRAM_TEXT("NUV Krb5 session isn't established.")), "");
    krb5_data out{};
    // Requests a forwardable copy (the flag 1) of m_client's ticket-granting ticket for m_host,
    // sealed for m_server within the authentication context.
    NUV_KRB5_CLIENT_CHECK(krb5_fwd_tgt_creds(m_context, m_authContext, m_host.c_str(), m_client,
                                             m_server, m_ccache, 1, &out),
                          _("Error while preparing KRB-CRED message."));
    const std::string message = TakeKrb5Data(m_context, out);
    NUV_LOG(llDebug, _("ForwardCreds KRB-CRED len %d"), static_cast<int>(message.size()));
    return message;
}

// Before SetupAuthConn, the text is returned unchanged and only its length is logged. After it,
// the text goes through the KRB-PRIV overload below.
std::string CNUVKrb5Client::encode(const std::string& text)
{
    if (!m_secured) {
        NUV_LOG(llDebug, _("krb5 encode msg len %d"), static_cast<int>(text.size()));
        return text;
    }
    CNUVKrb5Bytes sealed;
    encode(text.data(), text.size(), sealed);
    return sealed.str();
}

// Mirrors the string form of encode: the message is passed through before SetupAuthConn and opened
// as KRB-PRIV after it.
std::string CNUVKrb5Client::decode(const std::string& message)
{
    if (!m_secured) {
        NUV_LOG(llDebug, _("krb5 decode msg len %d"), static_cast<int>(message.size()));
        return message;
    }
    CNUVKrb5Bytes opened;
    decode(message.data(), message.size(), opened);
    return opened.str();
}

void CNUVKrb5Client::encode(const char* text, size_t size, CNUVKrb5Bytes& out)
{
    NUV_LOG(llDebug, _("krb5 encode msg len %d"), static_cast<int>(size));
    // After Destroy the flag stays set: never fall back to plain text then.
    if (!m_secured || m_authContext == nullptr)
        throw ENUVCheckError(NUV_FMT(NUV_PROGRAM_TEXT("NUV Krb5 session isn't established.")), "");
    krb5_data in = Krb5Data(text, size);
    // krb5_mk_priv seals `in` under the session established by the authentication context and
    // writes the result into `out`.
    NUV_KRB5_CLIENT_CHECK(krb5_mk_priv(m_context, m_authContext, &in, out.Fill(m_context), nullptr),
                          _("Error while making KRB-PRIV message."));
    NUV_LOG(llDebug, _("krb5 encoded msg len %d"), static_cast<int>(out.size()));
}

void CNUVKrb5Client::decode(const char* message, size_t size, CNUVKrb5Bytes& out)
{
    NUV_LOG(llDebug, _("krb5 decode msg len %d"), static_cast<int>(size));
    if (!m_secured || m_authContext == nullptr)
        throw ENUVCheckError(NUV_FMT(NUV_PROGRAM_TEXT("NUV Krb5 session isn't established.")), "");
    krb5_data in = Krb5Data(message, size);
    // krb5_rd_priv checks the message against that context, including the replay cache set in
    // SetupAuthConn. A failed check throws instead of returning data.
    NUV_KRB5_CLIENT_CHECK(
        krb5_rd_priv(m_context, m_authContext, &in, out.FillSecret(m_context), nullptr),
        _("Error while verifying KRB-PRIV message."));
    NUV_LOG(llDebug, _("krb5 decoded msg len %d"), static_cast<int>(out.size()));
}

// Can be called repeatedly. The cache, the authentication context and the principals are released
// while the context still exists, and the context is freed last.
void CNUVKrb5Client::Destroy()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    if (m_context != nullptr) {
        if (m_ccache != nullptr)
            krb5_cc_close(m_context, m_ccache);
        if (m_authContext != nullptr)
            krb5_auth_con_free(m_context, m_authContext);
        krb5_free_principal(m_context, m_client);
        krb5_free_principal(m_context, m_server);
        krb5_free_context(m_context);
    }
    // The handles and names are cleared even when no context existed, so the object always ends in
    // the state Init expects.
    m_ccache = nullptr;
    m_authContext = nullptr;
    m_client = nullptr;
    m_server = nullptr;
    m_context = nullptr;
    m_service.clear();
    m_host.clear();
    m_clientName.clear();
}

} // namespace NUV

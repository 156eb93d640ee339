// The daemon's half of the RPC connection's Kerberos exchange over MIT libkrb5.
#include "NDKrb5Server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "NUVConvert.h"
#include "NUVEnvironment.h"
#include "NUVIntl.h"
#include "NUVKrb5Data.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

// Keeps the result of a library call as the last error; a failure ends the
// operation with `message` (built only then) at the position of the step.
#define NUV_KRB5_SERVER_CHECK(call, message)                                            \
    do {                                                                                \
        m_lastError = (call);                                                           \
        if (m_lastError != 0)                                                           \
            throw ENUVKrb5ServerError((message), m_context, m_lastError, NUV_SITE);     \
    } while (0)

namespace NUV {

namespace {

// What Prepare made, and the arguments it was made for. Never destroyed at
// the process's exit: that would log after the log has gone.
CNDKrb5Server* _prepared = nullptr;
// Holds service, host and resolved keytab name joined by newlines; Init takes the prepared server
// only when its own arguments give the same text.
std::string _preparedFor;

// An explicit keytab wins; an empty one falls back to KRB5_KTNAME, and to an empty name when that
// is unset, which Init then refuses through CheckNotEmpty.
std::string KeytabNamed(const std::string& keytab)
{
    if (!keytab.empty())
        return keytab;
    const char* fromEnvironment = getenv("KRB5_KTNAME");
    return fromEnvironment != nullptr ? fromEnvironment : "";
}

// Resolving the keytab here makes an empty argument and the KRB5_KTNAME path it stands for compare
// equal: ("host", "a.test", "") with KRB5_KTNAME=/k gives "host\na.test\n/k", as ("host",
// "a.test", "/k") does. A KRB5_KTNAME changed between Prepare and Init makes the two texts differ.
std::string PreparedFor(const std::string& service, const std::string& host,
                        const std::string& keytab)
{
    return service + '\n' + host + '\n' + KeytabNamed(keytab);
}

// Built from the counted realm bytes and their length, since a krb5_data need not end in a zero
// byte.
std::string RealmOf(const krb5_principal principal)
{
    return std::string(principal->realm.data != nullptr ? principal->realm.data : "",
                       principal->realm.length);
}

} // namespace

// The message is the translated prefix, with ": msg" only when msg is not empty; the details come
// from the library's text for `code` in `ctx`, and makewhat then assembles what().
ENUVKrb5ServerError::ENUVKrb5ServerError(const std::string& msg, krb5_context ctx, int code)
    : ENUVError(msg, "")
{
    m_message = _("NUV Krb5 server error");
    if (!msg.empty())
        m_message += ": " + msg;
    m_details = Krb5ErrorDetails(ctx, code);
    makewhat();
}

// The form that NUV_KRB5_SERVER_CHECK throws: the message names msg, the file's name without its
// directories, the line and the function.
ENUVKrb5ServerError::ENUVKrb5ServerError(const std::string& msg, krb5_context ctx, int code,
                                         const std::string& file, const std::string& function,
                                         unsigned long line)
    : ENUVError(msg, "", file, function, line)
{
    // A constructor must not throw: a translation that lost a placeholder
    // falls back to the original format.
    m_message = FormatOrFallback(_("NUV Krb5 server error: %s in %s:%d(%s)"),
                                 "NUV Krb5 server error: %s in %s:%d(%s)", 4, msg.c_str(),
                                 ExtractFileName(file.c_str()), static_cast<int>(line),
                                 function.c_str());
    m_details = Krb5ErrorDetails(ctx, code);
    makewhat();
}

ENUVKrb5ServerError::~ENUVKrb5ServerError() = default;

CNDKrb5Server::CNDKrb5Server() = default;

// Destroy frees the cache, the client, the keytab handle and the context that this server still
// holds.
CNDKrb5Server::~CNDKrb5Server() { Destroy(); }

// Makes a server ahead of the first Init. A failed Init here leaves nothing prepared and drops its
// error: the later real Init meets the same failure and reports it. The failed object has already
// run Destroy, and the unique_ptr deletes it.
void CNDKrb5Server::Prepare(const std::string& service, const std::string& host,
                            const std::string& keytab)
{
    // Deleted first, so that at most one prepared server exists, and a failed attempt leaves none
    // behind.
    delete _prepared;
    _prepared = nullptr;
    auto made = std::make_unique<CNDKrb5Server>();
    try {
        made->Init(service, host, keytab);
    } catch (...) {
        return;
    }
    // The key is set before the pointer is published, so a prepared server is never matched
    // against an older key.
    _preparedFor = PreparedFor(service, host, keytab);
    _prepared = made.release();
}

// Returns a text that changes when a Kerberos configuration file is replaced or edited.
// KRB5_CONFIG may list several files separated by ':'. Each file gets a line with its device,
// inode, size, and modification and change times to the nanosecond; a missing file gets "name -".
std::string CNDKrb5Server::ConfigStamp()
{
    const char* named = getenv("KRB5_CONFIG");
    const std::string files = named != nullptr ? named : "/etc/krb5.conf";
    std::string stamp;
    // The loop runs while start <= size, so an empty element after a last ':' is visited too. For
    // "a:" it visits "a", then start = 2 = size and the empty name, which gives the line " -".
    for (size_t start = 0; start <= files.size();) {
        size_t end = files.find(':', start);
        if (end == std::string::npos)
            end = files.size();
        const std::string file = files.substr(start, end - start);
        struct stat st;
        if (!file.empty() && stat(file.c_str(), &st) == 0)
            stamp += NUV_FMT("%s %lu %lu %lld %lld.%09ld %lld.%09ld\n", file.c_str(),
                             static_cast<unsigned long>(st.st_dev),
                             static_cast<unsigned long>(st.st_ino),
                             static_cast<long long>(st.st_size),
                             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                             static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
        else
            stamp += file + " -\n";
        // Steps past the ':'; when end was the text's size, start becomes size + 1 and the loop
        // ends.
        start = end + 1;
    }
    return stamp;
}

// Swaps the six fields that Init sets. The prepared object is left with this server's empty
// values, so its Destroy afterwards frees nothing that this server now uses.
void CNDKrb5Server::Take(CNDKrb5Server& made)
{
    std::swap(m_service, made.m_service);
    std::swap(m_keytab, made.m_keytab);
    std::swap(m_realm, made.m_realm);
    std::swap(m_context, made.m_context);
    std::swap(m_keytabHandle, made.m_keytabHandle);
    std::swap(m_server, made.m_server);
}

// One context is held in a static for the process's life and is never freed. A failed init leaves
// it null, so a later call tries again.
void CNDKrb5Server::KeepLibraryLoaded()
{
    static krb5_context kept = nullptr;
    if (kept == nullptr && krb5_init_context(&kept) != 0)
        kept = nullptr;
}

// A second Init on a held context is refused. A prepared server is consumed either way: when it
// was made for other arguments it is freed and this Init starts from nothing.
void CNDKrb5Server::Init(const std::string& service, const std::string& host,
                         const std::string& keytab)
{
    if (m_context != nullptr)
        throw ENUVCheckError(NUV_FMT(_("NUV Krb5 server already initialized.")), "");
    if (_prepared != nullptr) {
        // Owning it here frees the prepared object on every path, including after Take, when it
        // holds only this server's empty fields.
        const std::unique_ptr<CNDKrb5Server> made(_prepared);
        _prepared = nullptr;
        if (_preparedFor == PreparedFor(service, host, keytab)) {
            Take(*made);
            return;
        }
    }
    const std::string keytabName = KeytabNamed(keytab);
    CheckNotEmpty(service, "Init");
    CheckNotEmpty(keytabName, "Init");

    // A failed init stores null again, so Destroy and a later Init see no context.
    m_lastError = krb5_init_context(&m_context);
    if (m_lastError != 0) {
        m_context = nullptr;
        throw ENUVKrb5ServerError(_("Error while initializing krb5 library."), nullptr,
                                  m_lastError, NUV_SITE);
    }
    m_service = service;
    m_keytab = keytabName;
    NUV_LOG(llDebug, _("Try to user keytab '%s' for service '%s'."), m_keytab.c_str(),
            m_service.c_str());
    // Any failure from here runs Destroy, which frees the context, the principal and the keytab
    // handle and clears the names, then rethrows: the server is back to uninitialized and Init may
    // be called again.
    try {
        char* realm = nullptr;
        // The realm is freed whether the call succeeded or not; an empty realm counts as a failure
        // too.
        m_lastError = krb5_get_default_realm(m_context, &realm);
        if (m_lastError == 0 && realm != nullptr)
            m_realm = realm;
        if (realm != nullptr)
            krb5_free_default_realm(m_context, realm);
        if (m_lastError != 0 || m_realm.empty())
            throw ENUVKrb5ServerError(_("Error while obtaining default realm."), m_context,
                                      m_lastError, NUV_SITE);
        // An empty host is passed as null, which libkrb5 takes as the local host's name.
        NUV_KRB5_SERVER_CHECK(krb5_sname_to_principal(m_context,
                                                      host.empty() ? nullptr : host.c_str(),
                                                      m_service.c_str(), KRB5_NT_SRV_HST,
                                                      &m_server),
                              NUV_FMT(_("Error while generating service name '%s'."),
                                      m_service.c_str()));
        NUV_KRB5_SERVER_CHECK(krb5_kt_resolve(m_context, m_keytab.c_str(), &m_keytabHandle),
                              NUV_FMT(_("Error while resolving keytab '%s'."), m_keytab.c_str()));
        // The keytab in use must hold a key of the principal, of any version
        // and type; the key itself is not kept.
        krb5_keytab_entry entry{};
        // Version 0 and type 0 ask for any key of the principal: the check only proves that the
        // keytab holds one.
        NUV_KRB5_SERVER_CHECK(krb5_kt_get_entry(m_context, m_keytabHandle, m_server, 0, 0, &entry),
                              NUV_FMT(_("No key entry found in keytab '%s' for service '%s'."),
                                      m_keytab.c_str(), m_service.c_str()));
        krb5_free_keytab_entry_contents(m_context, &entry);
    } catch (...) {
        Destroy();
        throw;
    }
    NUV_LOG(llDebug, _("Krb5 server for service '%s' is inited."), m_service.c_str());
}

// Reads one AP-REQ per session against the service principal and the keytab. The library fills
// m_authContext; the client's name becomes m_userId and its principal is copied into m_client for
// later checks. The returned reference stays valid until ForgetClient or Destroy.
const std::string& CNDKrb5Server::Authenticate(const std::string& apReq)
{
    NUV_LOG(llDebug, _("Authenticate AP-REQ len %d"), static_cast<int>(apReq.size()));
    if (m_context == nullptr)
        throw ENUVCheckError(NUV_FMT(_("NUV Krb5 server isn`t initialized.")), "");
    // An authentication context that holds a key would take a further AP-REQ
    // as user-to-user and decrypt its ticket with the session key, which the
    // peer knows: it could name any client.
    if (m_authContext != nullptr)
        throw ENUVCheckError(NUV_FMT(_("NUV Krb5 session is already established.")), "");

    krb5_data request = Krb5Data(apReq);
    krb5_ticket* ticket = nullptr;
    char* name = nullptr;
    try {
        NUV_KRB5_SERVER_CHECK(krb5_rd_req(m_context, &m_authContext, &request, m_server,
                                          m_keytabHandle, nullptr, &ticket),
                              _("Error while reading request."));
        // This principal belongs to the ticket, which is freed below, so it is copied into
        // m_client.
        const krb5_principal client = ticket->enc_part2->client;
        // Only the default realm is dropped: a name of another realm stays
        // whole, so it can never pass for a local one.
        const int flags = RealmOf(client) == m_realm ? KRB5_PRINCIPAL_UNPARSE_NO_REALM : 0;
        m_lastError = krb5_unparse_name_flags(m_context, client, flags, &name);
        // An empty unparsed name counts as malformed, so no session gets an empty user id.
        if (m_lastError == 0 && (name == nullptr || *name == '\0'))
            m_lastError = KRB5_PARSE_MALFORMED;
        if (m_lastError == 0)
            m_lastError = krb5_copy_principal(m_context, client, &m_client);
        if (m_lastError != 0)
            throw ENUVKrb5ServerError(_("Error while unparsing client name."), m_context,
                                      m_lastError, NUV_SITE);
        m_userId = name;
    } catch (...) {
        krb5_free_unparsed_name(m_context, name);
        krb5_free_ticket(m_context, ticket);
        ForgetClient();
        throw;
    }
    krb5_free_unparsed_name(m_context, name);
    krb5_free_ticket(m_context, ticket);
    // The session logs "Authentication completed for '%s'.": its log has no
    // file before its peer has authenticated.
    return m_userId;
}

// Clears the user id; without a context nothing of the library's can have been made, so there is
// nothing else to free.
void CNDKrb5Server::ForgetClient()
{
    m_userId.clear();
    if (m_context == nullptr)
        return;
    krb5_free_principal(m_context, m_client);
    m_client = nullptr;
    // Whatever the library accepted goes too, so the next AP-REQ meets no key.
    if (m_authContext != nullptr)
        krb5_auth_con_free(m_context, m_authContext);
    m_authContext = nullptr;
}

// Needs a successful Authenticate. It binds the authentication context to the socket's local and
// remote addresses with their ports; only then does m_secured make encode and decode seal and open
// messages.
void CNDKrb5Server::SetupAuthConn(int fd)
{
    if (m_authContext == nullptr)
        throw ENUVCheckError(NUV_FMT(_("NUV Krb5 session isn't established.")), "");
    NUV_KRB5_SERVER_CHECK(krb5_auth_con_genaddrs(m_context, m_authContext, fd,
                                                 KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                                     KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR),
                          _("Error while generating addresses."));
    m_secured = true;
}

// Needs a secured session. The KRB-CRED is read with the session's authentication context, and
// only its first credential is used.
void CNDKrb5Server::ValidateCreds(const std::string& krbCred)
{
    NUV_LOG(llDebug, _("Validate KRB-CRED len %d"), static_cast<int>(krbCred.size()));
    if (!m_secured)
        throw ENUVKrb5ServerError(_("NUV Krb5 session isn't secured. Forwarding impossible."),
                                  m_context, m_lastError, NUV_SITE);
    krb5_data message = Krb5Data(krbCred);
    krb5_creds** creds = nullptr;
    m_lastError = krb5_rd_cred(m_context, m_authContext, &message, &creds, nullptr);
    // Only the authenticated client's own ticket may become the session's
    // credentials, which the session then acts with.
    if (m_lastError == 0 && (creds == nullptr || creds[0] == nullptr))
        m_lastError = KRB5_NO_TKT_SUPPLIED;
    else if (m_lastError == 0 && !krb5_principal_compare(m_context, creds[0]->client, m_client))
        m_lastError = KRB5_FWD_BAD_PRINCIPAL;
    if (m_lastError != 0) {
        krb5_free_tgt_creds(m_context, creds);
        throw ENUVKrb5ServerError(_("Error while validating KRB-CRED message."), m_context,
                                  m_lastError, NUV_SITE);
    }

    const char* previous = getenv("KRB5CCNAME");
    NUV_LOG(llDebug, _("Validate KRB5CCNAME '%s'"), previous != nullptr ? previous : "NULL");
    // A '/' in the user id becomes '_' in the cache name: "host/a.test" with process id 42 gives
    // "MEMORY:rpc.host_a.test.42".
    std::string user = m_userId;
    for (char& c : user)
        if (c == '/')
            c = '_';
    m_ccName = NUV_FMT("MEMORY:rpc.%s.%d", user.c_str(), static_cast<int>(getpid()));
    // The variable is process-wide, so later library calls in this process that use the default
    // cache find this one.
    SetEnvironment("KRB5CCNAME", m_ccName);

    // The cache is opened by its name, which KRB5CCNAME now holds: the
    // context may have read the default name before.
    krb5_ccache cache = nullptr;
    // Initializing for m_client empties the cache before the ticket is stored. Closing keeps a
    // MEMORY cache in the process; only DestroyCache removes it.
    m_lastError = krb5_cc_resolve(m_context, m_ccName.c_str(), &cache);
    if (m_lastError == 0)
        m_lastError = krb5_cc_initialize(m_context, cache, m_client);
    if (m_lastError == 0)
        m_lastError = krb5_cc_store_cred(m_context, cache, creds[0]);
    if (cache != nullptr)
        krb5_cc_close(m_context, cache);
    krb5_free_tgt_creds(m_context, creds);
    if (m_lastError != 0)
        throw ENUVKrb5ServerError(_("Error while resolving krb5 credential cache."), m_context,
                                  m_lastError, NUV_SITE);
    // Set only after the ticket is stored; any failure above leaves the flag as it was.
    m_credsValid = true;
    NUV_LOG(llDebug, _("Credentials stored for '%s' in '%s'."), LoggedText(m_userId).c_str(),
            m_ccName.c_str());
}

// Before SetupAuthConn the text passes through unchanged; after it, the text is sealed as a
// KRB-PRIV message.
std::string CNDKrb5Server::encode(const std::string& text)
{
    if (!m_secured) {
        NUV_LOG(llDebug, _("krb5 encode msg len %d"), static_cast<int>(text.size()));
        return text;
    }
    CNUVKrb5Bytes sealed;
    encode(text.data(), text.size(), sealed);
    return sealed.str();
}

std::string CNDKrb5Server::decode(const std::string& text)
{
    if (!m_secured) {
        NUV_LOG(llDebug, _("krb5 decode msg len %d"), static_cast<int>(text.size()));
        return text;
    }
    CNUVKrb5Bytes opened;
    decode(text.data(), text.size(), opened);
    return opened.str();
}

// Unlike the string form, this one throws on an unsecured session instead of passing the text
// through.
void CNDKrb5Server::encode(const char* text, size_t size, CNUVKrb5Bytes& out)
{
    NUV_LOG(llDebug, _("krb5 encode msg len %d"), static_cast<int>(size));
    if (!m_secured)
        throw ENUVCheckError(NUV_FMT(_("NUV Krb5 session isn't established.")), "");
    krb5_data in = Krb5Data(text, size);
    NUV_KRB5_SERVER_CHECK(krb5_mk_priv(m_context, m_authContext, &in, out.Fill(m_context), nullptr),
                          _("Error while making KRB-PRIV message."));
    NUV_LOG(llDebug, _("krb5 encoded msg len %d"), static_cast<int>(out.size()));
}

void CNDKrb5Server::decode(const char* message, size_t size, CNUVKrb5Bytes& out)
{
    NUV_LOG(llDebug, _("krb5 decode msg len %d"), static_cast<int>(size));
    if (!m_secured)
        throw ENUVCheckError(NUV_FMT(_("NUV Krb5 session isn't established.")), "");
    krb5_data in = Krb5Data(message, size);
    NUV_KRB5_SERVER_CHECK(
        krb5_rd_priv(m_context, m_authContext, &in, out.FillSecret(m_context), nullptr),
        _("Error while verifying KRB-PRIV message."));
    NUV_LOG(llDebug, _("krb5 decoded msg len %d"), static_cast<int>(out.size()));
}

// Destroys the cache that ValidateCreds made. A failure is only logged, and the name is cleared
// either way, so no later call tries it again. KRB5CCNAME keeps the name it was set to.
void CNDKrb5Server::DestroyCache()
{
    if (m_ccName.empty() || m_context == nullptr)
        return;
    krb5_ccache cache = nullptr;
    int code = krb5_cc_resolve(m_context, m_ccName.c_str(), &cache);
    if (code == 0)
        code = krb5_cc_destroy(m_context, cache);
    if (code != 0)
        NUV_LOG(llError, _("Failed to destroy credential cache '%s': %s"), m_ccName.c_str(),
                krb5err2str(m_context, code).c_str());
    m_ccName.clear();
}

// May be called more than once: each pointer is nulled after it is freed.
void CNDKrb5Server::Destroy()
{
    NUV_LOG(llDebug, _("Destroying Krb5 server for service '%s' with kt '%s'"),
            m_service.c_str(), m_keytab.c_str());
    m_secured = false;
    m_credsValid = false;
    m_service.clear();
    m_keytab.clear();
    m_realm.clear();
    // The cache and the client go before the context, since freeing both needs it.
    DestroyCache();
    ForgetClient();
    if (m_context != nullptr) {
        // The principal and the keytab handle are only made once a context exists, so they are
        // freed only with one.
        krb5_free_principal(m_context, m_server);
        if (m_keytabHandle != nullptr)
            krb5_kt_close(m_context, m_keytabHandle);
        krb5_free_context(m_context);
    }
    m_server = nullptr;
    m_keytabHandle = nullptr;
    m_context = nullptr;
    // Cleared again: without a context DestroyCache returns early and leaves the name set.
    m_ccName.clear();
}

} // namespace NUV

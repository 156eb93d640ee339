// The LDAP connection: binds, state, result codes and value conversion.
#include "NUVLdapConnection.h"

#include <langinfo.h>
#include <sasl/sasl.h>
#include <strings.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "INUVCore.h"
#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVLdapError.h"
#include "NUVLdapSasl.h"
#include "NUVLogProvider.h"
#include "NUVThreadCCache.h"

namespace NUV {

namespace {

// The simple bind that the settings key "rootpw" selects: the domain
// administrator's entry under a built-in domain, with the key's value as the
// password, or the built-in one while the value is empty.
const char* const kRootDn = "uid=admin/admin,ou=users,dc=example,dc=org";
const char* const kRootPassword = "secret";

const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);

bool HasBlank(const std::string& text)
{
    for (const char c : text)
        if (std::isspace(static_cast<unsigned char>(c)))
            return true;
    return false;
}

// Names of the plain C locale's character set: a host set up with them (or
// with a locale name that carries no character set) has not chosen one.
bool IsPlainCodeset(const std::string& codeset)
{
    return codeset == "C" || codeset == "POSIX" || codeset == "ANSI_X3.4-1968";
}

bool CanConvert(const std::string& codeset)
{
    const iconv_t probe = iconv_open("UTF-8", codeset.c_str());
    if (probe == kClosed)
        return false;
    iconv_close(probe);
    return true;
}

// The character set of the process's locale; under the plain C locale, the
// host's configured one. A host that names none, or one iconv does not know,
// gets the directory's own UTF-8: the values pass unconverted rather than
// not at all.
std::string LocalCodeset()
{
    std::string codeset = nl_langinfo(CODESET);
    if (codeset == "ANSI_X3.4-1968")
        codeset = DefaultCodeset();
    if (IsPlainCodeset(codeset) || !CanConvert(codeset)) {
        NUV_LOG(llDebug, "Character set '%s' taken as UTF-8", codeset.c_str());
        return "UTF-8";
    }
    return codeset;
}

// The process's log level, or Info before the provider exists.
int LogLevel() { return pLogProvider != nullptr ? pLogProvider->level : llInfo; }

} // namespace

void ThrowNotEstablished() { throw ENUVCheckError(_("LDAP connection isn`t established."), ""); }

CNUVConnInternal::CNUVConnInternal() = default;

CNUVConnInternal::~CNUVConnInternal()
{
    if (toUtf8 != kClosed)
        iconv_close(toUtf8);
    if (fromUtf8 != kClosed)
        iconv_close(fromUtf8);
}

CNUVLdapConnection::CNUVLdapConnection(INUVCore& core)
    : m_core(core), m_internal(std::make_unique<CNUVConnInternal>())
{
    if (LogLevel() > llDebug) {
        // The library's first use of its global options sets SASL up.
        LimitSaslPlugins();
        // Process-wide: the library has no debug level per handle.
        const int level = LogLevel() + 3;
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
    }
}

CNUVLdapConnection::~CNUVLdapConnection() { Disconnect(); }

NUVAuthType CNUVLdapConnection::AuthType() { return m_authType; }

LDAP* CNUVLdapConnection::CheckedHandle() const
{
    if (m_internal->handle == nullptr)
        ThrowNotEstablished();
    return m_internal->handle;
}

bool CNUVLdapConnection::Connect(const std::string& server, NUVAuthType auth)
{
    CheckNotEmpty(server, "Connect");

    m_codeset = LocalCodeset();
    m_convert = strcasecmp(m_codeset.c_str(), "UTF-8") != 0;

    if (m_internal->handle != nullptr)
        throw ENUVCheckError(_("LDAP connection is already established."), "");

    m_url = "ldap://" + server;
    // The library takes "ldap://a b" for a URL and fails only when the
    // handle is made: refuse it here, before any library call.
    if (HasBlank(server) || !ldap_is_ldap_url(m_url.c_str()))
        throw ENUVError(NUV_FMT(_("Invalid LDAP url '%s'."), m_url.c_str()), "");

    NUV_LOG(llDebug, _("Initilize LDAP connection to: %s"), m_url.c_str());
    LDAP*& handle = m_internal->handle;
    // The library's first handle sets SASL up, whatever the bind.
    LimitSaslPlugins();
    int rc = ldap_initialize(&handle, m_url.c_str());
    if (rc != LDAP_SUCCESS) {
        handle = nullptr;
        NUV_LDAP_FAIL(nullptr, rc, _("on initialization"));
    }

    const int version = LDAP_VERSION3;
    timeval timeout = {m_timeout, 0};
    rc = ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc == LDAP_OPT_SUCCESS)
        rc = ldap_set_option(handle, LDAP_OPT_TIMEOUT, &timeout);
    if (rc == LDAP_OPT_SUCCESS)
        rc = ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    // No referral is chased: the library would chase one that a server
    // sends unasked (message id 0) as the answer of a request nobody made,
    // and crash. A chased one was bound anonymously anyway, where the
    // domain's rules show nothing; a referral now ends its request with
    // its own code.
    if (rc == LDAP_OPT_SUCCESS)
        rc = ldap_set_option(handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (rc != LDAP_OPT_SUCCESS)
        NUV_LDAP_FAIL(handle, rc, _("on initialization"));

    m_authType = auth;

    if (m_core.SettingsValueExists("rootpw")) {
        // Whatever the kind of authentication: the key's presence selects it.
        std::string password = m_core.SettingsValue("rootpw");
        if (password.empty())
            password = kRootPassword;
        berval credential = {static_cast<ber_len_t>(password.size()), password.data()};
        rc = ldap_sasl_bind_s(handle, kRootDn, LDAP_SASL_SIMPLE, &credential, nullptr, nullptr,
                              nullptr);
        if (rc != LDAP_SUCCESS)
            NUV_LDAP_FAIL(handle, rc, _("on bind"));
    } else if (auth != NUVAuthNone) {
        // The cache named for this thread's binds (a login service's
        // login names its cache to nobody else), else KRB5CCNAME's.
        const std::string named = CThreadCCacheName::Current();
        const char* ccache = named.empty() ? std::getenv("KRB5CCNAME") : named.c_str();
        if (ccache == nullptr)
            throw ENUVOpenLdapError(handle, 0, _("can't bind via GGSAPI: KRB5CCNAME not set"),
                                    NUV_SITE);
        NUV_LOG(llDebug, _("ldap_sasl_bind KRB5CCNAME %s"), ccache);
        const unsigned flags = LogLevel() > llDebug ? LDAP_SASL_AUTOMATIC : LDAP_SASL_QUIET;
        rc = ldap_sasl_interactive_bind_s(handle, nullptr, "GSSAPI", nullptr, nullptr, flags,
                                          SaslInteract, m_internal.get());
        if (rc != LDAP_SUCCESS)
            NUV_LDAP_FAIL(handle, rc, _("on GGSAPI bind"));
    } else {
        berval empty = {0, nullptr};
        rc = ldap_sasl_bind_s(handle, nullptr, LDAP_SASL_SIMPLE, &empty, nullptr, nullptr,
                              nullptr);
        if (rc != LDAP_SUCCESS)
            NUV_LDAP_FAIL(handle, rc, _("on bind"));
    }
    return true;
}

int CNUVLdapConnection::SaslInteract(LDAP* handle, unsigned, void*, void* interactions)
{
    if (handle == nullptr)
        return LDAP_PARAM_ERROR;
    for (auto* question = static_cast<sasl_interact_t*>(interactions);
         question != nullptr && question->id != SASL_CB_LIST_END; ++question) {
        question->result = "";
        question->len = 0;
    }
    return LDAP_SUCCESS;
}

bool CNUVLdapConnection::IsConnected()
{
    return m_internal->handle != nullptr && !IfReconnectNeeded();
}

void CNUVLdapConnection::Disconnect()
{
    LDAP* handle = m_internal->handle;
    if (handle == nullptr)
        return;
    m_internal->handle = nullptr;
    const int rc = ldap_unbind_ext_s(handle, nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        NUV_LOG(llError, _("LDAP disconnection error: %d."), rc);
}

long CNUVLdapConnection::GetLastError()
{
    int code = 0;
    if (ldap_get_option(CheckedHandle(), LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS)
        throw ENUVInternalError(_("Can't obtain LDAP error code."), "", NUV_SITE);
    return code;
}

bool CNUVLdapConnection::IfReconnectNeeded()
{
    // The library reports a server that went away as LDAP_SERVER_DOWN and one
    // it cannot reach again as LDAP_CONNECT_ERROR: either way the handle is
    // dead, and only a new one binds.
    const long code = GetLastError();
    return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || IsAccessFailure(code);
}

int CNUVLdapConnection::LastResultCode() const
{
    int code = 0;
    if (ldap_get_option(m_internal->handle, LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS)
        throw ENUVInternalError(_("on getting ldap error code."), "", NUV_SITE);
    return code;
}

void CNUVLdapConnection::InternalCheck(const std::string& text)
{
    const int code = LastResultCode();
    if (code != LDAP_SUCCESS)
        NUV_LDAP_FAIL(m_internal->handle, code, text);
}

std::string CNUVLdapConnection::LocalToUtf8(const std::string& text)
{
    if (!m_convert || text.empty())
        return text;
    if (m_internal->toUtf8 == kClosed) {
        m_internal->toUtf8 = iconv_open("UTF-8", m_codeset.c_str());
        if (m_internal->toUtf8 == kClosed)
            throw ENUVError(NUV_FMT(_("Iconv initialization failed for conversion from '%s' to "
                                      "'%s'."),
                                    m_codeset.c_str(), "UTF-8"),
                            "");
    }
    return InternalIconv(true, text);
}

std::string CNUVLdapConnection::Utf8ToLocal(const std::string& text)
{
    if (!m_convert || text.empty())
        return text;
    if (m_internal->fromUtf8 == kClosed) {
        m_internal->fromUtf8 = iconv_open(m_codeset.c_str(), "UTF-8");
        if (m_internal->fromUtf8 == kClosed)
            throw ENUVError(NUV_FMT(_("Iconv initialization failed for conversion from '%s' to "
                                      "'%s'."),
                                    "UTF-8", m_codeset.c_str()),
                            "");
    }
    return InternalIconv(false, text);
}

std::string CNUVLdapConnection::InternalIconv(bool toUtf8, const std::string& text) const
{
    const iconv_t descriptor = toUtf8 ? m_internal->toUtf8 : m_internal->fromUtf8;
    if (descriptor == kClosed)
        throw ENUVCheckError(_("Invalid iconv handle."), "");
    // No character set of a locale takes more than four bytes per input byte.
    std::vector<char> output(4 * text.size() + 4);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* out = output.data();
    size_t outLeft = 4 * text.size();
    while (inLeft > 0)
        if (iconv(descriptor, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1))
            throw ENUVInternalError(_("iconv conversion failed."), "", NUV_SITE);
    *out = '\0';
    return output.data();
}

} // namespace NUV

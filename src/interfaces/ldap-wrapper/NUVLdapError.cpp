// The LDAP module's exception and the result-code rule.
#include "NUVLdapError.h"

#include "NUVIntl.h"

namespace NUV {

namespace {

// " <text>" and " - <library text>", each only when there is something.
std::string Middle(int rc, const std::string& text)
{
    std::string middle;
    if (!text.empty())
        middle += " " + text;
    if (rc != 0)
        middle += std::string(" - ") + ldap_err2string(rc);
    return middle;
}

// What the server said beyond the result code, if anything.
std::string Diagnostic(LDAP* handle)
{
    std::string text;
    char* message = nullptr;
    if (handle != nullptr &&
        ldap_get_option(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS &&
        message != nullptr) {
        text = message;
        ldap_memfree(message);
    }
    return text;
}

} // namespace

ENUVOpenLdapError::ENUVOpenLdapError(LDAP* handle, int rc, const std::string& text)
    : ENUVError(text, "")
{
    m_message = _("OpenLDAP error") + Middle(rc, text);
    m_details = Diagnostic(handle);
    makewhat();
}

ENUVOpenLdapError::ENUVOpenLdapError(LDAP* handle, int rc, const std::string& text,
                                     const std::string& file, const std::string& function,
                                     unsigned long line)
    : ENUVError(text, "", file, function, line)
{
    // A constructor that must not throw: a translation that lost a
    // placeholder falls back to the original format.
    m_message = FormatOrFallback(_("OpenLDAP error%s in %s:%d(%s)"),
                                 "OpenLDAP error%s in %s:%d(%s)", 4, Middle(rc, text).c_str(),
                                 ExtractFileName(file.c_str()), static_cast<int>(line),
                                 function.c_str());
    m_details = Diagnostic(handle);
    makewhat();
}

ENUVOpenLdapError::~ENUVOpenLdapError() = default;

bool IsAccessFailure(long rc)
{
    return rc >= LDAP_X_PROXY_AUTHZ_FAILURE && rc <= LDAP_INSUFFICIENT_ACCESS;
}

void ThrowLdapResult(LDAP* handle, int rc, const std::string& text, const char* file,
                     const char* function, unsigned long line)
{
    if (IsAccessFailure(rc))
        throw ENUVOpenLdapError(
            handle, rc,
            NUV_CORE_TEXT("Insufficient access. The user should have administrator privilege."));
    throw ENUVOpenLdapError(handle, rc, text, file, function, line);
}

} // namespace NUV

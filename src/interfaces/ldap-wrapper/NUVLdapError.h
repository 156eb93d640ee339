// The LDAP module's exception and the one rule by which every failed library
// call of the module becomes an exception.
#pragma once

#include <ldap.h>

#include <string>

#include "NUVException.h"
#include "NUVUtils.h"

namespace NUV {

class ENUVOpenLdapError : public ENUVError {
public:
    // "OpenLDAP error <text> - <library text of rc>"; the details are the
    // handle's diagnostic message, when it has one.
    ENUVOpenLdapError(LDAP* handle, int rc, const std::string& text);
    // The same, placed at the failing site.
    ENUVOpenLdapError(LDAP* handle, int rc, const std::string& text, const std::string& file,
                      const std::string& function, unsigned long line);
    ~ENUVOpenLdapError() override;
};

// Result codes 47 to 50: the caller lacks the rights (or the credentials)
// for the operation, and the connection must be opened again.
bool IsAccessFailure(long rc);

// Throws the exception for the failed step `text` with result code rc: the
// short form with the access text for 47 to 50, else the located form.
[[noreturn]] void ThrowLdapResult(LDAP* handle, int rc, const std::string& text, const char* file,
                                  const char* function, unsigned long line);

} // namespace NUV

// The result-code rule at the calling site.
#define NUV_LDAP_FAIL(handle, rc, text) ::NUV::ThrowLdapResult(handle, rc, text, NUV_SITE)

// The lab's libldap connections of this process: over ldapi as root, for the
// lab's own reads and writes, and to ldap://kServer for benchmarks that set
// the code under test against the raw library on the same bind.
#pragma once

#include <ldap.h>

#include <string>
#include <vector>

namespace nuvtest {

// Connected to ldap://kServer and bound over GSSAPI with the tickets that
// KRB5CCNAME names; null when it cannot bind. The caller unbinds it.
LDAP* LabGssapiLdap();
// The same, bound as the base's root DN (simple bind), which no size limit
// holds back.
LDAP* LabRootDnLdap();

// Connected to `ldapiUri` and bound with SASL EXTERNAL as root, or as the
// base's root DN, chasing no referral; null when it cannot bind, with the
// reason in `failure` when one is given. The caller unbinds it.
LDAP* LabLdapiLdap(const std::string& ldapiUri, bool asRootDn, std::string* failure = nullptr);

// What a request over such a connection came to, as the OpenLDAP tool that
// makes it would tell: its result code (the tool's exit code), what it
// printed, and its error message.
struct LdapOutcome {
    int code = LDAP_SUCCESS;
    std::string out;
    std::string err;
};

// Applies `ldif` as "ldapmodify -a" does, up to the first failing record;
// with `relax`, every request carries the relax control.
LdapOutcome ApplyLdif(LDAP* ld, const std::string& ldif, bool relax);
// The entries below `base` that `filter` finds in `scope` ("base", "one",
// "sub"), with `attrs` (all user attributes when empty), in the LDIF that
// "ldapsearch -LLL -o ldif-wrap=no" prints, referrals met as its comments.
LdapOutcome SearchLdif(LDAP* ld, const std::string& base, const std::string& scope,
                       const std::string& filter, const std::vector<std::string>& attrs);
// Deletes `dns` in their order, on past failures, as "ldapdelete -c" does;
// an entry that is gone already is no failure. The code of the last one.
LdapOutcome DeleteEntries(LDAP* ld, const std::vector<std::string>& dns);

} // namespace nuvtest

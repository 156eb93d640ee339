// A libldap connection of this process to the lab's slapd, for benchmarks
// that set the code under test against the raw library on the same bind.
#pragma once

#include <ldap.h>

namespace nuvtest {

// Connected to ldap://kServer and bound over GSSAPI with the tickets that
// KRB5CCNAME names; null when it cannot bind. The caller unbinds it.
LDAP* LabGssapiLdap();
// The same, bound as the base's root DN (simple bind), which no size limit
// holds back.
LDAP* LabRootDnLdap();

} // namespace nuvtest

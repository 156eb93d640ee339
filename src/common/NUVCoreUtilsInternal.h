// The SSSD rewrite apart from the directory objects that name the domain's
// servers, so that its rules hold whoever answers for the directory. Not
// part of the library's interface.
#pragma once

#include <string>

#include "INUVCore.h"
#include "NUVStringList.h"

namespace NUV {

// What the SSSD configuration is built from: the domain's servers and the
// role of each. Every call runs inside the rewrite's guard, so a source may
// reach the directory lazily and throw.
class ISSSDServerSource {
public:
    enum Role {
        srMissing, // no such host
        srMember,  // a host that serves neither LDAP nor Kerberos
        srBackup,
        srPrimary,
    };

    virtual ~ISSSDServerSource() = default;
    // Appends the host names of the domain's servers, as the directory
    // returns them.
    virtual void EnumerateServers(nuv_string_list& out) = 0;
    virtual Role RoleOf(const std::string& host) = 0;
};

// Rewrites "/etc/sssd/sssd.conf" from the template "sssd.conf" when the
// servers that `source` names, or the accounts' search bases, differ from
// those in the file; true when it was rewritten (and SSSD's caches of its
// domains removed where the bases changed). False for a user other than
// root, and with the Warning "Reconfigure error" when the servers cannot be
// had.
bool ReConfigureSSSD(INUVCore* core, ISSSDServerSource& source);

} // namespace NUV

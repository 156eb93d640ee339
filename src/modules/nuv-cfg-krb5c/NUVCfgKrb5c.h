// The Kerberos client configurator: the host's "/etc/krb5.conf" with the
// domain's KDCs and the trusted domains' realms, local account ids kept
// below the domain's, and PAM without the plain Kerberos profile.
#pragma once

#include <string>

#include "NUVConfigurator.h"

class CNUVCfgKrb5c : public NUV::INUVConfigurator {
public:
    explicit CNUVCfgKrb5c(NUV::INUVCore& core);
    ~CNUVCfgKrb5c() override;

    // 0 done; -2 when pam-auth-update fails in "on" or "configure", 105 in
    // "uninstall".
    int OperationConfig(const std::string& subsystem, const std::string& operation) override;

    int Install();
    int Uninstall();
    int Configure();
    // With `localOnly` the directory is not asked: the configured server is
    // the only KDC and no trusted realm is written.
    int On(bool localOnly);
    int Off();
};

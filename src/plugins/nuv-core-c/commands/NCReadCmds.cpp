// The read-only client commands.
#include "NCReadCmds.h"

#include <iostream>
#include <memory>

#include "INUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

CNCCmdDomainGet::CNCCmdDomainGet(INUVCore& core)
    : CNCClientCmd(core, "domain-get", _("Displays domain name."))
{
}

int CNCCmdDomainGet::Execute()
{
    // Prints the core's domain name followed by its compatibility version, so a domain "example"
    // at version "2" prints "example (version 2)".
    std::cout << NUV_FMT(_("%s (version %s)"), m_core.domain().c_str(),
                         m_core.compatibilityVersion().c_str())
              << std::endl;
    return 0;
}

void CNCCmdDomainGet::ShowUsage() const { WriteUsage(_("nuv-client domain-get")); }

CNCCmdCheckLdap::CNCCmdCheckLdap(INUVCore& core)
    : CNCClientCmd(core, "check-ldap-conn", _("Checks LDAP connection."))
{
    // Both options take decimal arguments; Execute reads them as the check's timeout and the delay
    // between retries, both in seconds as the usage text says.
    AddOption("timeout", acRequiredArgument, acDecimal);
    AddOption("retry-delay", acRequiredArgument, acDecimal);
}

int CNCCmdCheckLdap::Execute()
{
    // Anonymous, and connected only by the check itself.
    const auto connection = std::make_shared<CNUVConnection>(
        m_core, NUVAuthNone, ncLdap | ncKadmin | ncRpc | ncAuthenticated | ncLazy);
    const unsigned int timeout = NumberOption("timeout");
    const unsigned int delay = NumberOption("retry-delay");
    // A failed check is reported by throwing ENUVError rather than by a nonzero return, so Execute
    // returns 0 only after a successful check.
    if (!connection->Check(timeout, delay))
        throw ENUVError(NUV_CORE_TEXT("No connect to LDAP server or NUV database not initialized."),
                        "");
    return 0;
}

void CNCCmdCheckLdap::ShowUsage() const
{
    WriteUsage(_("nuv-client check-ldap-conn [--timeout=secs] [--retry-delay=secs]"));
}

CNCCmdCheckNS::CNCCmdCheckNS(INUVCore& core)
    : CNCClientCmd(core, "check-ns", _("Checks host naming system sanity."))
{
}

int CNCCmdCheckNS::Execute()
{
    // Any problem with name resolution is left to CheckNameResolution to report; when it returns,
    // the command returns 0.
    m_core.CheckNameResolution();
    return 0;
}

void CNCCmdCheckNS::ShowUsage() const { WriteUsage(_("nuv-client check-ns")); }

} // namespace NUV

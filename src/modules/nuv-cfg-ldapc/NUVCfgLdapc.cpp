// The LDAP client configurator and its module libnuv-cfg-ldapc.
#include "NUVCfgLdapc.h"

#include "INUVConfig.h"
#include "NUVCfgModule.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVIntl.h"

using namespace NUV;

namespace {

const char* const kName = "nuv-cfg-0ldapc";
const char* const kTemplate = "ldap.conf";
const char* const kLdapConf = "/etc/ldap/ldap.conf";

} // namespace

CNUVCfgLdapc::CNUVCfgLdapc(INUVCore& core) : INUVConfigurator(kName, core) {}

CNUVCfgLdapc::~CNUVCfgLdapc() {}

int CNUVCfgLdapc::OperationConfig(const std::string& subsystem, const std::string& operation)
{
    return DispatchConfigOperation(subsystem, operation, *this);
}

int CNUVCfgLdapc::Install()
{
    RequireConfig(m_core)->InstallConfigFileTemplate(kTemplate);
    return 0;
}

int CNUVCfgLdapc::Uninstall()
{
    RequireConfig(m_core)->RestoreConfigFile(kLdapConf);
    return 0;
}

int CNUVCfgLdapc::Configure()
{
    // No "${ldap_uris}" value is set here before the template is processed.
    RequireConfig(m_core)->ProcessConfigFileTemplate(kTemplate, kLdapConf, "client", nullptr);
    return 0;
}

int CNUVCfgLdapc::On()
{
    std::string uris;
    // A failure to read the directory is logged and dropped, so the URIs keep whatever was
    // appended before it, possibly none.
    try {
        CNUVDomain domain(AnonymousDirectory(m_core));
        const NUVDomainControllers controllers = ReadDomainControllers(m_core, domain);
        // Preferred controllers come first, but only those also in the server list; the second
        // loop then adds the remaining servers.
        for (const std::string& name : controllers.preferred)
            if (IsMemberOfList(controllers.servers, name))
                uris += " ldap://" + name;
        // A plain text search: a short name inside a longer one listed
        // already counts as listed.
        for (const std::string& name : controllers.servers)
            if (uris.find(name) == std::string::npos)
                uris += " ldap://" + name;
    } catch (...) {
        LogDroppedDirectoryFailure(std::current_exception());
    }
    if (m_core.IfUseDNS())
        uris = "ldap://_ldap_tcp " + uris;
    if (uris.empty())
        uris = "ldap://" + m_core.serverName();
    uris = Trim(uris);

    // The LDAP module connects to these from now on; nuv.conf stays.
    m_core.SetSettingsValue("NUV_PRM_LDAP_URIS", uris);
    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
    config->SetTemplateValue("${ldap_uris}", uris);
    config->ProcessConfigFileTemplate(kTemplate, kLdapConf, "client", nullptr);
    return 0;
}

// Leaves the file and the URI setting as they were.
int CNUVCfgLdapc::Off() { return 0; }

namespace {

CNUVCfgModule module(kName, "libnuv-cfg-ldapc", N_("Openldap for client"),
                     [](INUVCore& core) { return std::make_shared<CNUVCfgLdapc>(core); });

} // namespace

NUV_CONFIGURATOR_ENTRY_POINTS(module)

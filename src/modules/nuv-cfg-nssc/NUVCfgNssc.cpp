// The NSS client configurator and its module libnuv-cfg-nssc.
#include "NUVCfgNssc.h"

#include "INUVConfig.h"
#include "NUVCfgModule.h"
#include "NUVIntl.h"

using namespace NUV;

namespace {

const char* const kName = "nuv-cfg-nssc";

} // namespace

CNUVCfgNssc::CNUVCfgNssc(INUVCore& core) : INUVConfigurator(kName, core) {}

CNUVCfgNssc::~CNUVCfgNssc() {}

int CNUVCfgNssc::OperationConfig(const std::string& subsystem, const std::string& operation)
{
    return DispatchConfigOperation(subsystem, operation, *this);
}

int CNUVCfgNssc::Install()
{
    RequireConfig(m_core)->InstallConfigFileTemplate("sssd.conf");
    return 0;
}

int CNUVCfgNssc::Uninstall()
{
    UnConfigureSSSD(&m_core);
    return 0;
}

int CNUVCfgNssc::Configure() { return 0; }

// The rewrite logs its own failures; the file only changes with the
// servers.
int CNUVCfgNssc::On()
{
    ReConfigureSSSD(&m_core, AnonymousDirectory(m_core));
    return 0;
}

int CNUVCfgNssc::Off()
{
    UnConfigureSSSD(&m_core);
    return 0;
}

namespace {

CNUVCfgModule module(kName, "libnuv-cfg-nssc", N_("NSS"),
                     [](INUVCore& core) { return std::make_shared<CNUVCfgNssc>(core); });

} // namespace

NUV_CONFIGURATOR_ENTRY_POINTS(module)

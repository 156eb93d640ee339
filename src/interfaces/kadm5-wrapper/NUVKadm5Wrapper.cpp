// The "kadmin" module: its record, its entry points and its interface object.
#include "NUVKadm5Wrapper.h"

#include <memory>
#include <string>

#include "INUVCore.h"
#include "NUVIntl.h"
#include "NUVKadm5Connection.h"
#include "NUVKrb5Internal.h"
#include "NUVModuleEntry.h"
#include "NUVUtils.h"

namespace NUV {

CNUVKadm5Wrapper::CNUVKadm5Wrapper(INUVCore& core) : INUVKadm5Wrapper(core) {}

CNUVKadm5Wrapper::~CNUVKadm5Wrapper() = default;

INUVKadm5ConnectionPtr CNUVKadm5Wrapper::getConnection()
{
    return std::make_shared<CNUVKadm5Connection>(m_core, m_naming);
}

std::string CNUVKadm5Wrapper::CallerCache()
{
    return m_naming->Served() ? m_naming->CallerCache() : CNUVKrb5Internal::CallerCache();
}

void CNUVKadm5Wrapper::ServeLoginFrom(const std::string& cache) { m_naming->ServeLoginFrom(cache); }

} // namespace NUV

using namespace NUV;

namespace {

NUVModuleInfo moduleInfo = {NUV_API_VERSION, "kadmin", NUV_MODULE_VERSION, mkInterface, nullptr};
// The translated description; lives until the library is unloaded.
std::string description;
// The cores the interface is registered with.
CNUVModuleCores cores;

} // namespace

extern "C" {

const NUVModuleInfo* get_module_info(const NUVModuleInfo* host)
{
    return ModuleRecordFor(host, moduleInfo, description, [] {
        bindtextdomain(NUV_TEXT_DOMAIN, NUV_LOCALEDIR);
        return std::string(_("MIT Kadmin interface"));
    });
}

bool module_init(INUVCore* core, const std::string& /*mode*/)
{
    if (cores.Has(core))
        return true;
    core->AddInterface(std::make_shared<CNUVKadm5Wrapper>(*core));
    cores.Add(core);
    return true;
}

void module_done(INUVCore* core)
{
    // First: a later core may come to have this one's address.
    cores.Remove(core);
    core->RemoveInterface("kadmin");
}

} // extern "C"

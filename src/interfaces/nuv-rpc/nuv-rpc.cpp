// Entry points of the "nuv-rpc" module: the core loads it by these names.
#include <libintl.h>

#include <memory>
#include <string>

#include "INUVCore.h"
#include "NUVCommand.h"
#include "NUVIntl.h"
#include "NUVModuleEntry.h"
#include "NUVRpcConnection.h"

using namespace NUV;

namespace {

// Filled on the first get_module_info: the description is translated once.
NUVModuleInfo info = {NUV_API_VERSION, "nuv-rpc", NUV_MODULE_VERSION, mkInterface, nullptr};
std::string description;
// The cores the wrapper is registered with.
CNUVModuleCores cores;

struct TextDomain {
    TextDomain() { bindtextdomain("libnuv-rpc", NUV_LOCALEDIR); }
} textDomain;

} // namespace

extern "C" {

const NUVModuleInfo* get_module_info(const NUVModuleInfo* host)
{
    return ModuleRecordFor(host, info, description, [] { return std::string(_("RPC interface")); });
}

// Asked again on every call: a program that says "--no-rpc", or a host
// whose settings switch RPC off, writes directly.
bool module_init(INUVCore* core, const std::string&)
{
    if (core->SettingsValue("USE_RPC") != "1" || core->CommonCLOptions()->IsActive("no-rpc"))
        return false;
    if (cores.Has(core))
        return true;
    core->AddInterface(std::make_shared<CNUVRpcWrapper>(*core));
    cores.Add(core);
    return true;
}

void module_done(INUVCore* core)
{
    // First: a later core may come to have this one's address.
    cores.Remove(core);
    core->RemoveInterface("nuv-rpc");
}

} // extern "C"

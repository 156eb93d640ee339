// The NFS client configurator and its module libnuv-cfg-nfsc, with the
// handlers that mount network homes over NFS.
#include "NUVCfgNfsc.h"

#include "INUVConfig.h"
#include "NUVCfgModule.h"
#include "NUVIntl.h"
#include "NUVNetHome.h"
#include "NUVUtils.h"

using namespace NUV;

namespace {

// One name ties together the configurator, the network-home kind's first field and the module.
const char* const kName = "nuv-cfg-nfsc";
const char* const kIdmapd = "/etc/idmapd.conf";
const char* const kNfsCommon = "/etc/default/nfs-common";

// The server is always core.serverName(), with no DNS choice as CIFS has. For server "srv" and
// user "alice" the source is "srv:/alice".
const NUVNetHomeKind kNfs = {
    kName,
    "nfs",
    "nfs4",
    "mount.nfs4",
    "nfs_cnt_",
    "Current nfs use count = %d",
    false,
    [](INUVCore& core) { return core.serverName(); },
    [](const std::string& server, const std::string& user) { return server + ":/" + user; },
    [](INUVCore& core, const nuv_pam_user_extra& extra) {
        // For user alice with CLIENT_FS_KRB_MODE "krb5" the options become
        // "user=alice,sec=krb5,rw,soft". The mode setting is read on each mount, not when the kind
        // is built.
        return NUV_FMT("user=%s,sec=%s,rw,soft", extra.user_name.c_str(),
                       core.SettingsValue("CLIENT_FS_KRB_MODE").c_str());
    },
    N_("Reusing NFS user home '%s'..."),
    N_("Mounting NFS user home '%s'..."),
    N_("Failed to mount NFS user home '%s':%d."),
    N_("Unmounting NFS user home '%s'..."),
    N_("Failed to unmount NFS user home '%s':%d."),
    N_("Removing NFS mountpoints..."),
    "DoMountNFSUserHome",
    "DoUnMountNFSUserHome",
    "DoUnMountNFS",
};

using Handlers = CNUVNetHomeHandlers<kNfs>;

} // namespace

CNUVCfgNfsc::CNUVCfgNfsc(INUVCore& core) : INUVConfigurator(kName, core) {}

CNUVCfgNfsc::~CNUVCfgNfsc() {}

int CNUVCfgNfsc::OperationConfig(const std::string& subsystem, const std::string& operation)
{
    return DispatchConfigOperation(subsystem, operation, *this);
}

int CNUVCfgNfsc::Install()
{
    // Install only puts the template in place; Configure later renders it into /etc/idmapd.conf
    // for client mode.
    RequireConfig(m_core)->InstallConfigFileTemplate("idmapd.conf");
    return 0;
}

int CNUVCfgNfsc::Uninstall()
{
    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
    // Both files that Configure writes are restored here, so an uninstall undoes the daemon
    // switches as well as the id mapping.
    config->RestoreConfigFile(kNfsCommon);
    config->RestoreConfigFile(kIdmapd);
    return 0;
}

// Kerberos mounts need gssd, and the id mapping idmapd; NFS 4 needs no
// statd.
int CNUVCfgNfsc::Configure()
{
    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
    config->ProcessConfigFileTemplate("idmapd.conf", kIdmapd, "client", nullptr);
    const std::shared_ptr<INUVConfigFile> file =
        config->OpenConfigFile(kNfsCommon, "client", false);
    // If nfs-common cannot be opened, the daemon switches stay as they were and Configure still
    // reports 0.
    if (file) {
        file->SetParamValue("NEED_IDMAPD", "yes");
        file->SetParamValue("NEED_GSSD", "yes");
        file->SetParamValue("NEED_STATD", "no");
        file->Save(false);
    }
    return 0;
}

int CNUVCfgNfsc::On() { return 0; }

int CNUVCfgNfsc::Off() { return 0; }

namespace {

// Passing the handlers' Register and Unregister with the module makes loading this library also
// bring in the NFS home mounts.
CNUVCfgModule module(
    kName, "libnuv-cfg-nfsc", N_("NFS for client"),
    [](INUVCore& core) { return std::make_shared<CNUVCfgNfsc>(core); },
    Handlers::Register, Handlers::Unregister);

} // namespace

NUV_CONFIGURATOR_ENTRY_POINTS(module)

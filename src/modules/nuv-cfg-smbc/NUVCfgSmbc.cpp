// The CIFS client configurator and its module libnuv-cfg-smbc, with the
// handlers that mount network homes over CIFS.
#include "NUVCfgSmbc.h"

#include "INUVConfig.h"
#include "NUVCfgModule.h"
#include "NUVIntl.h"
#include "NUVNetHome.h"
#include "NUVUtils.h"

using namespace NUV;

namespace {

const char* const kName = "nuv-cfg-smbc";
const char* const kKeyRequests = "/etc/request-key.d/cifs.spnego.conf";
// The kernel asks cifs.upcall for the Kerberos tickets of CIFS mounts; %k is
// for request-key to fill.
const char* const kCreateLine =
    "create  cifs.spnego     *       *               /usr/sbin/cifs.upcall -t %k";

// The key-request file as it was before the first install.
std::string KeptKeyRequests(INUVCore& core)
{
    return core.SettingsValue("NUV_USR_SHARE_DIR") + "/cifs.spnego.conf";
}

const NUVNetHomeKind kCifs = {
    kName,
    "cifs",
    "cifs",
    "mount.cifs",
    "cifs_cnt_",
    "Current cifs use count = %d",
    true,
    [](INUVCore& core) {
        return core.SettingsValue("USE_DNS") != "0" ? std::string("_cifs_tcp") : core.serverName();
    },
    [](const std::string& server, const std::string& user) { return "//" + server + "/" + user; },
    [](INUVCore& core, const nuv_pam_user_extra& extra) {
        return NUV_FMT("user=%s,uid=%u,gid=%u,sec=%s,rw,setuids,perm,soft,iocharset=utf8,"
                       "nosharesock,vers=%s,cruid=%u",
                       extra.user_name.c_str(), extra.uid, extra.gid,
                       core.SettingsValue("CLIENT_FS_KRB_MODE").c_str(),
                       core.SettingsValue("CLIENT_SMB_VERSION").c_str(), extra.uid);
    },
    N_("Reusing CIFS user home '%s'..."),
    N_("Mounting CIFS user home '%s'..."),
    N_("Failed to mount CIFS user home '%s':%d."),
    N_("Unmounting CIFS user home '%s'..."),
    N_("Failed to unmount CIFS user home '%s':%d."),
    N_("Removing CIFS mountpoints..."),
    "DoMountCIFSUserHome",
    "DoUnMountCIFSUserHome",
    "DoUnMountCIFS",
};

using Handlers = CNUVNetHomeHandlers<kCifs>;

} // namespace

CNUVCfgSmbc::CNUVCfgSmbc(INUVCore& core) : INUVConfigurator(kName, core) {}

CNUVCfgSmbc::~CNUVCfgSmbc() {}

int CNUVCfgSmbc::OperationConfig(const std::string& subsystem, const std::string& operation)
{
    return DispatchConfigOperation(subsystem, operation, *this);
}

int CNUVCfgSmbc::Install()
{
    const std::string kept = KeptKeyRequests(m_core);
    if (IsFileExist(kKeyRequests) && !IsFileExist(kept))
        CopyFile(kKeyRequests, kept);
    const std::shared_ptr<INUVConfigFile> file =
        RequireConfig(m_core)->OpenConfigFile(kKeyRequests, "client", false);
    if (file) {
        file->SetLine("^\\s*create\\s+cifs.spnego", kCreateLine);
        file->Save(true);
    }
    return 0;
}

// The kept copy usually lies on another file system than the key-request
// directory, so it is copied back (through a temporary file beside the
// target) rather than renamed.
int CNUVCfgSmbc::Uninstall()
{
    const std::string kept = KeptKeyRequests(m_core);
    if (IsFileExist(kept)) {
        CopyFile(kept, kKeyRequests);
        RemoveFile(kept);
    }
    return 0;
}

int CNUVCfgSmbc::Configure() { return 0; }

int CNUVCfgSmbc::On() { return 0; }

int CNUVCfgSmbc::Off() { return 0; }

namespace {

CNUVCfgModule module(
    kName, "libnuv-cfg-smbc", N_("Samba for client"),
    [](INUVCore& core) { return std::make_shared<CNUVCfgSmbc>(core); },
    Handlers::Register, Handlers::Unregister);

} // namespace

NUV_CONFIGURATOR_ENTRY_POINTS(module)

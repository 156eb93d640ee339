// The login module's record of one PAM handle and the lookups that fill it.
#include "NUVPamData.h"

#include <dlfcn.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <security/pam_modutil.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "INUVKadm5Connection.h"
#include "NUVBaseValidators.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVEnvironment.h"
#include "NUVException.h"
#include "NUVFileSystem.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVPamGuest.h"
#include "NUVProcess.h"
#include "NUVSSSDInfo.h"
#include "NUVUser.h"

namespace NUV {

namespace {

constexpr int kMaxGroups = 128;

std::string PamEnv(pam_handle_t* pamh, const char* name)
{
    const char* value = pam_getenv(pamh, name);
    return value != nullptr ? value : "";
}

// The PAM environment's cache: KRB5CCNAME, or when that is absent
// PAM_KRB5CCNAME.
std::string PamCredentialCache(pam_handle_t* pamh)
{
    if (pam_getenv(pamh, "KRB5CCNAME") != nullptr)
        return PamEnv(pamh, "KRB5CCNAME");
    return PamEnv(pamh, "PAM_KRB5CCNAME");
}

// Whether `name` is a file cache held in a regular file (not a link) of
// `uid`.
bool IsOwnFileCache(const std::string& name, uid_t uid)
{
    std::string path = name;
    if (path.compare(0, 5, "FILE:") == 0)
        path.erase(0, 5);
    else if (path.find(':') != std::string::npos && path.find(':') < path.find('/'))
        return false; // another cache type
    struct stat st = {};
    return !path.empty() && path[0] == '/' && lstat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_uid == uid;
}

// The login's user, or null; Linux-PAM asks the host's conversation for it
// when the host named none.
const char* LoginUser(pam_handle_t* pamh)
{
    const CHostCode host;
    const char* user = nullptr;
    return pam_get_user(pamh, &user, nullptr) == PAM_SUCCESS ? user : nullptr;
}

// Linux-PAM calls it from pam_end or pam_set_data, outside the entry
// points: the release of the core runs as a call of its own.
void CleanupRecord(pam_handle_t* pamh, void* data, int status)
{
    const CGuestCall call;
    if (data != nullptr)
        UseModuleLog(static_cast<nuv_pam_user_extra*>(data)->pam_options);
    CleanupModuleData(pamh, data, status);
}

// The directory lookups of step 11; what they decide goes into the record.
// Anything thrown is the caller's "server not available".
void LookUp(pam_handle_t* pamh, nuv_pam_user_extra& extra)
{
    INUVCore& core = *extra.core;
    const std::string& host = core.hostName();

    nuv_string_list allowedHosts;
    nuv_string_list allowedHostGroups;
    SSSDInfo sssd(core.domain());
    if (sssd.UserGet(extra.user_name.c_str())) {
        extra.user_locked = sssd.UserIsLocked();
        extra.home_type = sssd.UserHometype();
        if (extra.home_type.empty()) {
            extra.home_type = core.SettingsValue("NETWORK_FS_TYPE");
            if (extra.home_type == "none")
                extra.home_type = "local";
        }
        extra.home_server = sssd.UserHomeserver();
        sssd.UserAllowedHosts(allowedHosts);
        extra.host_allowed = IsMemberOfList(allowedHosts, host);
        sssd.UserAllowedHostGroups(allowedHostGroups);
        nuv_string_list localGroups;
        sssd.UserLocalGroups(localGroups);
        list_intersect(localGroups, core.AllowedLocalGroups());
        GetGroupList(pamh, &extra, localGroups);
    }
    if (!sssd.IsOnline())
        throw ENUVError(NUV_FMT(_("Domain '%s' is offline."), core.domain().c_str()), "");

    // The lookups bind as the user with the cache of this login; another
    // user's cache, or the library's default one, must not decide it.
    if (extra.login_ccache.empty())
        throw ENUVError(NUV_FMT(_("No credential cache of user '%s'."), extra.user_name.c_str()),
                        "");

    extra.connection = std::make_shared<CNUVConnection>(core, NUVAuthCCache, 0x305);
    CNUVHost hostObject(extra.connection);
    if (!hostObject.Get(host, 0, true)) {
        PamLog(pamh, LOG_CRIT, NUV_FMT(_("Failed to get NUV host info for host '%s'."), host.c_str()));
        extra.connection.reset();
        return;
    }
    if (!hostObject.IsDisabled())
        extra.host_disabled = false;

    // A user the directory does not confirm is allowed nowhere, whatever
    // SSSD's cache still says.
    CNUVUser user(extra.connection);
    if (!user.Get(extra.user_name, 3, true)) {
        extra.host_allowed = false;
        // The quiet read does not say that two entries hold the name.
        if (user.Ambiguous())
            PamLog(pamh, LOG_CRIT,
                   NUV_FMT(NUV_CORE_TEXT("Multiple users with the same name or uid '%s'."),
                           extra.user_name.c_str()));
        PamLog(pamh, LOG_CRIT,
               NUV_FMT(_("Failed to get NUV user info for user '%s'."), extra.user_name.c_str()));
        return;
    }
    // The session runs under the password entry's ids, which the name
    // service may have taken from another entry than the directory's
    // account: only the account the directory names may log on.
    if (user.name() != extra.user_name || user.home() != extra.home_dir ||
        user.uid() != extra.uid || user.gid() != extra.gid) {
        extra.host_allowed = false;
        extra.account_mismatch = true;
        PamLog(pamh, LOG_CRIT, AccountMismatchText(extra.user_name));
        return;
    }

    if (allowedHosts.empty()) {
        user.AllowedHosts(allowedHosts);
        extra.host_allowed = IsMemberOfList(allowedHosts, host);
    }
    if (!extra.host_allowed) {
        if (allowedHostGroups.empty())
            user.AllowedHostGroups(allowedHostGroups);
        for (const std::string& name : allowedHostGroups) {
            CNUVHostGroup group(extra.connection);
            if (!group.Get(name, 1, true))
                continue;
            nuv_string_list members;
            group.hosts(members);
            if (IsMemberOfList(members, host)) {
                extra.host_allowed = true;
                break;
            }
        }
    }

    SetEnv_NUV_DOMAIN(pamh, core.domain());
    if (ReConfigureSSSD(&core, extra.connection))
        ManageService("sssd", nsoRestart, true);
}

} // namespace

std::string AccountMismatchText(const std::string& user)
{
    return NUV_FMT(_("PAM user info doesn't match NUV user info for user '%s'."), user.c_str());
}

void PamLog(pam_handle_t* pamh, int priority, const std::string& text)
{
    pam_syslog(pamh, priority, "%s", text.c_str());
}

void PamTell(pam_handle_t* pamh, const std::string& text)
{
    const CHostCode host;
    pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s", text.c_str());
}

int _pam_parse(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    int options = (flags & PAM_SILENT) != 0 ? npoSilent : 0;
    for (int i = 0; i < argc; ++i) {
        if (strcasecmp(argv[i], "silent") == 0)
            options |= npoSilent;
        else if (strcasecmp(argv[i], "debug") == 0)
            options |= npoDebug;
        else if (strcasecmp(argv[i], "info") == 0)
            options |= npoInfo;
        else
            PamLog(pamh, LOG_ERR, NUV_FMT(_("unknown option: %s"), argv[i]));
    }
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    if ((options & npoSilent) != 0)
        options &= ~(npoDebug | npoInfo);
    return options;
}

int is_local_user(pam_handle_t* pamh)
{
    const char* const user = LoginUser(pamh);
    if (user == nullptr)
        throw ENUVInternalError(_("Failed to get user name."), "", NUV_SITE);
    const std::unique_ptr<FILE, int (*)(FILE*)> file(fopen("/etc/passwd", "re"), fclose);
    if (!file)
        return 0;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
    passwd entry = {};
    passwd* found = nullptr;
    while (true) {
        const int error = fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            // The entry is read again, whole, into a larger buffer.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr)
            return 0;
        if (std::strcmp(found->pw_name, user) == 0)
            return 1;
    }
}

std::string SetEnv_KRB5CCNAME(pam_handle_t* pamh)
{
    const std::string pam = PamCredentialCache(pamh);
    if (pam.empty()) {
        const char* own = getenv("KRB5CCNAME");
        return own != nullptr ? own : "";
    }
    // The session gets what the PAM environment holds: a cache that only
    // PAM_KRB5CCNAME names reaches it as KRB5CCNAME too.
    const std::string entry = "KRB5CCNAME=" + pam;
    if (pam_getenv(pamh, "KRB5CCNAME") == nullptr &&
        pam_putenv(pamh, entry.c_str()) != PAM_SUCCESS)
        PamLog(pamh, LOG_CRIT,
               _("Failed to populate Kerberos credential cache name (KRB5CCNAME)."));
    return pam;
}

std::string LoginCredentialCache(pam_handle_t* pamh, uid_t uid)
{
    const std::string pam = PamCredentialCache(pamh);
    if (!pam.empty())
        return pam;
    const char* own = getenv("KRB5CCNAME");
    if (own != nullptr && IsOwnFileCache(own, uid))
        return own;
    return "";
}

void UseLoginCache(pam_handle_t* pamh, nuv_pam_user_extra& extra)
{
    extra.login_ccache = LoginCredentialCache(pamh, extra.uid);
    if (extra.core != nullptr && !extra.login_ccache.empty())
        ServeLoginFromCache(*extra.core, extra.login_ccache);
}

void SetEnv_NUV_DOMAIN(pam_handle_t* pamh, const std::string& domain)
{
    const std::string entry = "NUV_DOMAIN=" + domain;
    if (!SetEnvironment("NUV_DOMAIN", domain) ||
        pam_putenv(pamh, entry.c_str()) != PAM_SUCCESS)
        PamLog(pamh, LOG_CRIT, _("Failed to populate domain name (NUV_DOMAIN)."));
}

namespace {

// The files of the shared objects mapped into the process.
std::set<std::string> MappedObjects()
{
    std::set<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
                static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

} // namespace

void LoadExtensions(INUVCore* core)
{
    const std::set<std::string> before = MappedObjects();
    core->ReloadExtensions();
    for (const char* name : {"ldap", "kadmin", "nuv-config"})
        core->UseInterface(name, "client");
    core->InitPlugins("client");
    core->UseConfigurators("client");
    // A login service may serve many logins in one process, each with a
    // core of its own that loads the modules again and unloads them with
    // the handle: what the first load mapped stays mapped (the core still
    // runs every module's init and done), so later logins do not map and
    // relocate the modules and the libraries they bring in once more.
    for (const std::string& name : MappedObjects())
        if (before.count(name) == 0)
            static_cast<void>(dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE));
}

void GetGroupList(pam_handle_t* pamh, nuv_pam_user_extra* extra,
                  const nuv_string_list& localGroups)
{
    std::vector<gid_t> ids(kMaxGroups);
    int count = kMaxGroups;
    if (getgrouplist(extra->user_name.c_str(), extra->gid, ids.data(), &count) < 0) {
        ids.assign(1, extra->gid);
    } else {
        ids.resize(static_cast<size_t>(count));
    }
    for (const std::string& name : localGroups) {
        const group* entry = pam_modutil_getgrnam(pamh, name.c_str());
        if (entry == nullptr) {
            PamLog(pamh, LOG_WARNING,
                   NUV_FMT(_("Unknown local group '%s'. Skipped..."), name.c_str()));
            continue;
        }
        ids.push_back(entry->gr_gid);
    }
    free(extra->groups);
    extra->groups = static_cast<gid_t*>(calloc(ids.size(), sizeof(gid_t)));
    extra->ngroups = 0;
    if (extra->groups == nullptr)
        throw std::bad_alloc();
    std::copy(ids.begin(), ids.end(), extra->groups);
    extra->ngroups = static_cast<int>(ids.size());
}

nuv_pam_user_extra* GetModuleData(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    SetEnv_KRB5CCNAME(pamh);

    const void* kept = nullptr;
    if (pam_get_data(pamh, kPamDataName, &kept) == PAM_SUCCESS && kept != nullptr) {
        auto* extra = static_cast<nuv_pam_user_extra*>(const_cast<void*>(kept));
        UseModuleLog(extra->pam_options);
        UseLoginCache(pamh, *extra);
        if (extra->core != nullptr) {
            std::string domain;
            try {
                domain = extra->core->domain();
            } catch (const std::exception&) {
                return extra; // the core never loaded its settings
            }
            SetEnv_NUV_DOMAIN(pamh, domain);
        }
        return extra;
    }

    const char* const user = LoginUser(pamh);
    if (user == nullptr) {
        PamLog(pamh, LOG_CRIT, "pam_get_user() failed");
        return nullptr;
    }
    const passwd* entry = pam_modutil_getpwnam(pamh, user);
    if (entry == nullptr) {
        PamLog(pamh, LOG_CRIT, NUV_FMT("Unknown user '%s'", user));
        return nullptr;
    }

    auto* extra = new nuv_pam_user_extra();
    if (pam_set_data(pamh, kPamDataName, extra, CleanupRecord) != PAM_SUCCESS) {
        PamLog(pamh, LOG_CRIT, NUV_FMT("pam_set_data(%s) failed", kPamDataName));
        delete extra;
        return nullptr;
    }
    extra->pam_options = _pam_parse(pamh, flags, argc, argv);
    extra->pamh = pamh;
    extra->user_name = entry->pw_name;
    extra->uid = entry->pw_uid;
    extra->gid = entry->pw_gid;
    extra->home_dir = entry->pw_dir;

    static const std::string kName = "pam_nuv";
    extra->core = AllocateCore(CoreSignals::kLeaveToHost);
    INUVCore& core = *extra->core;
    core.SetApplicationName(kName);
    core.SetHostModuleInfo(kName, _("Lumra Linux Domain pam module"));

    UseModuleLog(extra->pam_options);

    if (IsFileExist(core.SettingsValue("NUV_CFG"))) {
        try {
            RegisterBaseValidators(core);
            core.LoadSettings();
            extra->client_on = core.IfClientOn();
        } catch (const std::exception& e) {
            NUV_LOG(llDebug, "%s", e.what());
            const std::string text = _("NUV have not properly configured.");
            PamTell(pamh, text);
            PamLog(pamh, LOG_CRIT, text);
            extra->client_on = false;
        }
    }
    if (!extra->client_on) {
        PamTell(pamh, "NUV client is off.");
        return extra;
    }

    LoadExtensions(extra->core);
    UseLoginCache(pamh, *extra);

    try {
        LookUp(pamh, *extra);
    } catch (const std::exception& e) {
        NUV_LOG(llDebug, "%s", e.what());
        PamLog(pamh, LOG_CRIT, "NUV server not available.");
        extra->server_unavailable = true;
        extra->connection.reset();
    } catch (...) {
        PamLog(pamh, LOG_CRIT, "NUV server not available.");
        extra->server_unavailable = true;
        extra->connection.reset();
    }
    return extra;
}

void CleanupModuleData(pam_handle_t* pamh, void* data, int /*status*/)
{
    auto* extra = static_cast<nuv_pam_user_extra*>(data);
    if (extra == nullptr)
        return;
    extra->connection.reset();
    for (auto point = extra->mount_points.rbegin(); point != extra->mount_points.rend(); ++point) {
        PamLog(pamh, LOG_CRIT, _("Emergency revers unmounting ") + ("\"" + *point + "\""));
        if (umount2(point->c_str(), MNT_DETACH) != 0)
            PamLog(pamh, LOG_WARNING,
                   _("Error unmounting ") + ("\"" + *point + "\": ") + std::strerror(errno));
    }
    try {
        FreeCore(extra->core);
    } catch (...) {
        // PAM's clean-up cannot fail; the record goes all the same.
        PamLog(pamh, LOG_CRIT, NUV_FMT("Unexpected error %d in %s:%u - %s()", errno,
                                       ExtractFileName(__FILE__), __LINE__, __func__));
    }
    free(extra->groups);
    delete extra;
}

} // namespace NUV

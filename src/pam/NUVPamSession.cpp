// The account decision, the home directory and the site scripts of the login
// module's entry points.
#include "NUVPamSession.h"

#include <fcntl.h>
#include <security/pam_ext.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <vector>

#include "INUVCore.h"
#include "NUVException.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVPamData.h"
#include "NUVProcess.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

constexpr mode_t kHomeMode = 0700;
// Missing parents are root's; every user must be able to pass through them
// to reach a home below.
constexpr mode_t kHomeParentMode = 0755;

[[noreturn]] void HomeNotMade(const std::string& home)
{
    throw ENUVError(NUV_FMT(_("Failed to create home directory '%s': %m."), home.c_str()), "");
}

// Opens the directory that holds `home` (its last component in `name`),
// making the missing directories on the way, root's and open to every user
// to pass. Each is reached as OpenWalkedParent reaches it: a link that
// another account planted in a shared directory on the way is neither
// followed nor made through, and a directory that was there already keeps
// its mode. -1 (errno set) when the way cannot be made.
int OpenHomeParent(const std::string& home, std::string& name)
{
    for (size_t slash = home.find('/', 1); slash != std::string::npos;
         slash = home.find('/', slash + 1)) {
        const std::string way = home.substr(0, slash);
        std::string part;
        const CFd holder(OpenWalkedParent(way, false, part));
        if (holder.get() < 0)
            return -1;
        if (part.empty())
            continue;
        if (mkdirat(holder.get(), part.c_str(), kHomeParentMode) != 0) {
            if (errno != EEXIST)
                return -1;
            continue; // there already, or made by another login meanwhile
        }
        NUV_LOG(llInfo, _("Creating directory '%s'..."), way.c_str());
        // Made under the caller's umask: given its mode through its own
        // descriptor (the setgid bit still comes from the parent).
        const CFd made(openat(holder.get(), part.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st = {};
        if (made.get() < 0 || fstat(made.get(), &st) != 0)
            return -1;
        if (st.st_uid != geteuid()) {
            errno = EEXIST; // replaced by another account meanwhile
            return -1;
        }
        if (fchmod(made.get(), kHomeParentMode | (st.st_mode & S_ISGID)) != 0)
            return -1;
    }
    return OpenWalkedParent(home, false, name);
}

} // namespace

int AccountDecision(pam_handle_t* pamh, const nuv_pam_user_extra& extra)
{
    const std::string& host = extra.core->hostName();
    const auto refuse = [pamh](const std::string& text) {
        PamLog(pamh, LOG_CRIT, text);
        return PAM_PERM_DENIED;
    };
    const auto notAllowed = [&] {
        return refuse(NUV_FMT(_("User '%s' isn't allowed to log on on this host (%s)."),
                              extra.user_name.c_str(), host.c_str()));
    };
    if (extra.user_locked)
        return refuse(
            NUV_FMT(_("User account '%s' is temporary locked."), extra.user_name.c_str()));
    // Without the directory only what SSSD (or the directory, before it
    // failed) already said about this host lets the user in: a failure to
    // read must never open the host to users who may not use it.
    if (extra.server_unavailable)
        return extra.host_allowed ? PAM_SUCCESS : notAllowed();
    if (extra.account_mismatch)
        return refuse(AccountMismatchText(extra.user_name));
    if (extra.host_disabled)
        return refuse(NUV_FMT(_("Host account '%s' is temporary disabled."), host.c_str()));
    if (!extra.host_allowed)
        return notAllowed();
    return PAM_IGNORE;
}

void MakeHome(const std::string& home, uid_t uid, gid_t gid)
{
    const size_t slash = home.rfind('/');
    if (home.empty() || home[0] != '/' || slash == home.size() - 1)
        throw ENUVError(NUV_FMT(_("Invalid home directory '%s'."), home.c_str()), "");
    // The parent may be the user's to write (a home below a mounted share):
    // whatever is found at the name after the test is never followed, and
    // the new directory is changed only through its own descriptor.
    std::string name;
    CFd dir(OpenHomeParent(home, name));
    if (dir.get() < 0)
        HomeNotMade(home);
    NUV_LOG(llNotice, _("Creating directory '%s'..."), home.c_str());
    const bool made = mkdirat(dir.get(), name.c_str(), kHomeMode) == 0;
    if (!made && errno != EEXIST)
        HomeNotMade(home);
    CFd homeFd(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (homeFd.get() < 0 || fstat(homeFd.get(), &st) != 0 || !made || st.st_uid != geteuid())
        throw ENUVError(
            NUV_FMT(_("Home directory '%s' was replaced while it was made: it is left as it is."),
                    home.c_str()),
            "");
    NUV_LOG(llNotice, _("Changing permissions for '%s' (%o)..."), home.c_str(), kHomeMode);
    if (fchmod(homeFd.get(), kHomeMode) != 0)
        throw ENUVError(NUV_FMT(_("Failed to change permissions for '%s'."), home.c_str()), "");
    NUV_LOG(llNotice, _("Changing ownership for '%s' (%d:%d)..."), home.c_str(),
            static_cast<int>(uid), static_cast<int>(gid));
    if (fchown(homeFd.get(), uid, gid) != 0)
        throw ENUVError(NUV_FMT(_("Failed to change ownership for '%s'."), home.c_str()), "");
}

void RemoveEmptyHome(const std::string& home, uid_t uid)
{
    // Reached as MakeHome reaches it: root's rmdir by the path would remove
    // any empty directory that the path leads to by then. Between the look
    // and the removal only the user can change the entry, and only where it
    // may remove the entries it could put there.
    std::string name;
    const CFd parent(OpenWalkedParent(home, false, name));
    struct stat st = {};
    if (parent.get() < 0 || name.empty() || name == "." || name == ".." ||
        fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != uid)
        return;
    unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

int CheckHome(pam_handle_t* pamh, const nuv_pam_user_extra& extra)
{
    const char* home = extra.home_dir.c_str();
    const char* user = extra.user_name.c_str();
    struct stat st = {};
    std::string refusal;
    if (stat(home, &st) != 0 || !S_ISDIR(st.st_mode))
        refusal = NUV_FMT(_("Home directory '%s' for user '%s' doesn't exist."), home, user);
    else if (st.st_uid != extra.uid || st.st_gid != extra.gid)
        refusal = NUV_FMT(_("Home directory '%s' doesn't belong to user '%s' or his group."), home,
                          user);
    else if ((st.st_mode & 0777) != kHomeMode)
        refusal = NUV_FMT(_("Invalid user home directory '%s' access permissions %o (must be 0700)."),
                          home, static_cast<unsigned>(st.st_mode & 0777));
    if (refusal.empty())
        return PAM_SUCCESS;
    PamLog(pamh, LOG_CRIT, refusal);
    return PAM_PERM_DENIED;
}

void RunSiteScript(pam_handle_t* pamh, const nuv_pam_user_extra& extra, const std::string& path,
                   const char* errcodeText, const char* unexpectedText)
{
    if (!IsFileExist(path))
        return;
    // The script runs as root on behalf of whoever called PAM (su, a display
    // manager): nothing of the caller's environment goes with it.
    std::vector<std::string> env = {std::string("PATH=") + kSafePath, "USER=" + extra.user_name};
    const std::string cache = LoginCredentialCache(pamh, extra.uid);
    if (!cache.empty())
        env.push_back("KRB5CCNAME=" + cache);
    const char* domain = pam_getenv(pamh, "NUV_DOMAIN");
    if (domain != nullptr && *domain != '\0')
        env.push_back(std::string("NUV_DOMAIN=") + domain);
    try {
        std::list<std::string> out;
        const int code = ExecProgram({path}, env, out, {}, false);
        if (code != 0)
            PamLog(pamh, LOG_WARNING, NUV_FMT(_(errcodeText), code));
    } catch (const std::exception& e) {
        NUV_LOG(llDebug, "%s", e.what());
        PamLog(pamh, LOG_WARNING, _(unexpectedText));
    }
}

} // namespace NUV

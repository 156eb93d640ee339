// The whole-or-nothing change of a keytab file.
#include "NUVKeytabFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "NUVException.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// The version mark that opens every keytab file the Kerberos library writes;
// it reads an empty file as a damaged keytab.
const char kKeytabHeader[] = {0x05, 0x02};

[[noreturn]] void Refuse(const char* text, const std::string& keytab)
{
    throw ENUVError(NUV_FMT(text, keytab.c_str()), "");
}

// The copies being changed now, by the name the change is given, with the
// keytab each stands for. A descriptor's number is taken by one copy at a
// time, but several threads may change keytabs at once.
std::mutex g_shownMutex;
std::map<std::string, std::string> g_shown;

class CShownName {
public:
    CShownName(const std::string& copy, const std::string& keytab) : m_copy(copy)
    {
        std::lock_guard<std::mutex> lock(g_shownMutex);
        g_shown[m_copy] = keytab;
    }
    ~CShownName()
    {
        std::lock_guard<std::mutex> lock(g_shownMutex);
        g_shown.erase(m_copy);
    }
    CShownName(const CShownName&) = delete;
    CShownName& operator=(const CShownName&) = delete;

private:
    std::string m_copy;
};

} // namespace

std::string KeytabFilePath(const std::string& keytab)
{
    for (const char* type : {"FILE:", "WRFILE:"}) {
        const size_t length = std::strlen(type);
        if (keytab.compare(0, length, type) == 0)
            return keytab.substr(length);
    }
    // As the Kerberos library reads a name: a path may hold ":" when it
    // begins with "/"; otherwise what stands before the first ":" is a type.
    if (!keytab.empty() && keytab[0] != '/' && keytab.find(':') != std::string::npos)
        Refuse(_("Keytab '%s' is not a keytab file: only FILE: and WRFILE: keytabs can be "
                 "changed."),
               keytab);
    return keytab;
}

std::string KeytabShownName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_shownMutex);
    const auto found = g_shown.find(name);
    return found == g_shown.end() ? name : found->second;
}

void ChangeKeytab(const std::string& keytabName, const std::string& daemonAccount,
                  const std::function<bool(const std::string& copy)>& change)
{
    const std::string keytab = KeytabFilePath(keytabName);
    const bool daemons = !daemonAccount.empty();
    uid_t uid = 0;
    gid_t gid = 0;
    if (daemons && (!UserId(daemonAccount, uid) || !GroupId(daemonAccount, gid)))
        throw ENUVError(_("Invalid user or group."), "");

    std::unique_ptr<CNUVFileReplace> copy;
    CFd dir;
    CFd old;
    const int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (daemons) {
        std::string name;
        dir.Reset(OpenParentDir(keytab, name));
        if (dir.get() < 0)
            Refuse(_("Failed to create file '%s'."), keytab);
        copy = std::make_unique<CNUVFileReplace>(dir.get(), name, false);
        old.Reset(openat(dir.get(), name.c_str(), readFlags | O_NOFOLLOW));
    } else {
        copy = std::make_unique<CNUVFileReplace>(keytab);
        old.Reset(open(keytab.c_str(), readFlags));
    }
    mode_t mode = 0;
    const bool existed = copy->OldMode(mode);
    struct stat st {};
    if (copy->fd() < 0) {
        if ((daemons ? lstat(keytab.c_str(), &st) : stat(keytab.c_str(), &st)) == 0 &&
            !S_ISREG(st.st_mode))
            Refuse(_("Keytab file '%s' is not a regular file."), keytab);
        Refuse(_("Failed to create file '%s'."), keytab);
    }
    // What is read must be what was checked: the path may have changed since.
    if (existed && (old.get() < 0 || fstat(old.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        Refuse(_("Failed to open file '%s'."), keytab);
    if (old.get() >= 0 && !CopyBytes(old.get(), copy->fd()))
        Refuse(_("Failed to open file '%s'."), keytab);
    if (lseek(copy->fd(), 0, SEEK_END) == 0 &&
        !WriteAll(copy->fd(), kKeytabHeader, sizeof kKeytabHeader))
        Refuse(_("Failed to save file '%s'."), keytab);

    // The library opens keytabs by name: this one names the copy's own
    // descriptor, whatever is put at the copy's path meanwhile.
    const std::string copyName = "/proc/self/fd/" + std::to_string(copy->fd());
    {
        const CShownName shown(copyName, keytab);
        if (!change(copyName))
            return;
    }

    if (existed && (mode & S_IRWXO) != 0)
        NUV_LOG(llWarning,
                _("Keytab file '%s' is accessible to others: their permissions are removed."),
                keytab.c_str());
    const mode_t bits = existed ? (mode & 07777 & ~S_IRWXO) : 0600;
    if (daemons)
        copy->GiveTo(uid, gid);
    if (fsync(copy->fd()) != 0 || !copy->Commit(0600, &bits))
        Refuse(_("Failed to save file '%s'."), keytab);
}

} // namespace NUV

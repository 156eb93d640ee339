// Network homes: the code the CIFS and NFS client modules share.
#include "NUVNetHome.h"

#include <fcntl.h>
#include <security/pam_ext.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <thread>

#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVOfl.h"
#include "NUVProcess.h"
#include "NUVUtils.h"

// The table the kernel keeps of the mounts this process sees. A test build
// of the modules reads one that stand-ins of the mount programs keep; no
// setting or variable moves it, since the handlers run as root in a login
// whose environment the user chose.
#ifndef NUV_MOUNT_TABLE
#define NUV_MOUNT_TABLE "/proc/mounts"
#endif

// How long a login waits for another login of the same user to finish its
// count and its mount or unmount (milliseconds): that login's mount program
// has its minute, then it is given up on. A test build waits less.
#ifndef NUV_HOME_LOCK_WAIT_MS
#define NUV_HOME_LOCK_WAIT_MS 75000
#endif

namespace NUV {

namespace {

// How long the processes of a closing session get for each signal, and
// those below the mount directory when the client stops (milliseconds).
constexpr unsigned kSessionOccupantsWait = 100;
constexpr unsigned kAllOccupantsWait = 1000;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Says `text` to the user of the login, when there is one.
void Tell(pam_handle_t* pamh, const std::string& text)
{
    if (pamh != nullptr)
        pam_prompt(pamh, PAM_TEXT_INFO, nullptr, "%s", text.c_str());
}

void TellAndLog(pam_handle_t* pamh, const std::string& text)
{
    Tell(pamh, text);
    NUV_LOG(llNotice, "%s", text.c_str());
}

// Runs a mount program without a shell. It gets only the fixed PATH and the
// login's credential cache, which Kerberos mounts need: under su the
// caller's environment is the user's own, and neither a program of the
// user's earlier on PATH nor variables like BASH_ENV may reach what runs as
// root. Returns the exit code.
int RunMountProgram(const std::vector<std::string>& argv)
{
    std::vector<std::string> env = {std::string("PATH=") + kSafePath};
    const char* ccache = std::getenv("KRB5CCNAME");
    if (ccache != nullptr && *ccache != '\0')
        env.push_back(std::string("KRB5CCNAME=") + ccache);
    std::list<std::string> out;
    // Bounded: a hung program would hold the user's other logins at the
    // lock; past its time the run fails with its own error.
    return ExecProgram(argv, env, out, {}, false);
}

// As the shell reports a child's end: the exit code times 256.
int WaitStatus(int exitCode) { return exitCode << 8; }

nuv_pam_user_extra* RecordOf(INUVCore* core, const std::string& argument, void* data,
                             const char* handler)
{
    if (core == nullptr || argument.empty() || data == nullptr) {
        NUV_LOG(llError, NUV_CORE_TEXT("Argument is empty for '%s'."), handler);
        return nullptr;
    }
    return static_cast<nuv_pam_user_extra*>(data);
}

std::string MountPointOf(INUVCore& core, const std::string& user)
{
    return core.SettingsValue("CLIENT_MOUNT_DIR") + "/" + user;
}

// A server named by the user's directory entry goes into the mount
// program's arguments: only a host name is taken.
bool CheckHomeServer(INUVCore& core, const std::string& server)
{
    std::string error;
    if (server.empty() || core.ValidateValue("HostName", &server, nullptr, nullptr, &error))
        return true;
    NUV_LOG(llError, "%s", error.c_str());
    return false;
}

// Held by a login across its count of the user's sessions and the mount
// or unmount that count decides, so that of two logins of one user the one
// that comes second sees what the first did. The lock is a file of root's
// that nobody else may open, in the mount directory, which root makes and
// owns: no other account can take it and keep the user's logins waiting.
// Its name holds "@", which no mount point passes the "Path" check with.
// The wait for it is bounded, so that a login held up elsewhere (a mount
// program that hangs) delays the user's other logins but never stops them.
class CHomeLock {
public:
    CHomeLock(INUVCore& core, const std::string& user)
        : m_path(MountDir(core) + "/.lock@" + user),
          m_fd(open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600))
    {
        if (m_fd < 0)
            throw ENUVError(
                NUV_FMT(NUV_CORE_TEXT("Failed to open file '%s'."), m_path.c_str()), "");
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(NUV_HOME_LOCK_WAIT_MS);
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if ((error != EWOULDBLOCK && error != EINTR) ||
                std::chrono::steady_clock::now() >= until) {
                close(m_fd);
                if (error != EWOULDBLOCK && error != EINTR)
                    throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to lock '%s'."), m_path.c_str()),
                                    std::strerror(error));
                throw ENUVError(NUV_FMT(_("Gave up waiting %d seconds for '%s': another "
                                          "login of user '%s' is still mounting or unmounting "
                                          "the home."),
                                        NUV_HOME_LOCK_WAIT_MS / 1000, m_path.c_str(),
                                        user.c_str()),
                                "");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
        }
    }
    ~CHomeLock() { close(m_fd); }
    CHomeLock(const CHomeLock&) = delete;
    CHomeLock& operator=(const CHomeLock&) = delete;

private:
    static constexpr int kLockPollMs = 50;

    static std::string MountDir(INUVCore& core)
    {
        const std::string dir = core.SettingsValue("CLIENT_MOUNT_DIR");
        EnsureDir(dir, 0755);
        return dir;
    }

    std::string m_path;
    int m_fd;
};

} // namespace

std::string DecodeMountField(const std::string& field)
{
    std::string decoded;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            decoded += static_cast<char>(((field[i + 1] - '0') << 6) |
                                         ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            decoded += field[i];
        }
    }
    return decoded;
}

std::vector<NUVMountEntry> ParseMountTable(std::istream& in)
{
    std::vector<NUVMountEntry> entries;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string mountPoint;
        std::string type;
        if (fields >> source >> mountPoint >> type)
            entries.push_back({DecodeMountField(source), DecodeMountField(mountPoint),
                               DecodeMountField(type)});
    }
    return entries;
}

std::vector<NUVMountEntry> ReadMountTable()
{
    std::ifstream in(NUV_MOUNT_TABLE);
    if (!in)
        throw ENUVInternalError(
            NUV_FMT(NUV_CORE_TEXT("Failed to open file '%s'."), NUV_MOUNT_TABLE), "", NUV_SITE);
    return ParseMountTable(in);
}

bool IsPathAtOrBelow(const std::string& path, const std::string& dir)
{
    std::string top = dir;
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    if (path == top)
        return true;
    const std::string prefix = top == "/" ? top : top + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

bool IsNetHomeMounted(const NUVNetHomeKind& kind, const std::string& path)
{
    const std::vector<NUVMountEntry> table = ReadMountTable();
    return std::any_of(table.begin(), table.end(), [&](const NUVMountEntry& entry) {
        return entry.mountPoint == path && entry.type == kind.mountType;
    });
}

bool CheckNetHome(INUVCore& core, const std::string& user, const std::string& path)
{
    // The name becomes one component of a path that root makes, mounts on
    // and removes: "." or ".." would name the mount directory or its parent.
    if (user.empty() || path.empty() || user == "." || user == ".." ||
        user.find('/') != std::string::npos) {
        NUV_LOG(llError, _("Invalid user name or user home path."));
        return false;
    }
    std::string error;
    if (core.ValidateValue("Path", &path, nullptr, nullptr, &error))
        return true;
    NUV_LOG(llError, "%s", error.c_str());
    return false;
}

bool UnmountNetHome(const NUVNetHomeKind& kind, const std::string& path)
{
    NUV_LOG(llNotice, _(kind.unmounting), path.c_str());
    const int code = RunMountProgram({"umount", "-l", "-f", path});
    if (code != 0) {
        NUV_LOG(llError, _(kind.unmountFailed), path.c_str(), WaitStatus(code));
        return false;
    }
    try {
        RemoveDir(path, false);
    } catch (const std::exception& e) {
        NUV_LOG(llDebug, "%s", e.what());
    }
    return true;
}

bool MountUserHome(const NUVNetHomeKind& kind, INUVCore* core, const std::string& argument,
                   void* data)
{
    nuv_pam_user_extra* extra = RecordOf(core, argument, data, kind.mountHandler);
    if (extra == nullptr)
        return false;
    if (!core->IfUseFS(kind.fs))
        return true;
    if (!extra->home_type.empty() && extra->home_type != kind.fs)
        return true;
    const std::string& user = extra->user_name;
    const std::string path = MountPointOf(*core, user);
    if (!CheckNetHome(*core, user, path) || !CheckHomeServer(*core, extra->home_server))
        return false;

    // The session counts itself in one step of the daemon's, under the
    // lock: another login's mount or unmount of the home is over before the
    // count, so a home not mounted now is not being mounted either. The
    // lock makes the client mount point.
    const CHomeLock lock(*core, user);
    const std::string counter = kind.counterPrefix + user;
    const int count = IncrementCounter(counter, +1);
    NUV_LOG(llDebug, kind.countLine, count - 1);
    if (IsNetHomeMounted(kind, path)) {
        // Mounted before the counter knew of it (the daemon started again):
        // a session of before uses it too.
        if (count == 1)
            IncrementCounter(counter, +1);
        extra->counted_homes.push_back(counter);
        TellAndLog(extra->pamh, NUV_FMT(_(kind.reusing), path.c_str()));
        return true;
    }
    if (count > 1) {
        // Left by sessions that never closed: this one is the only user.
        NUV_LOG(llWarning, _("Invalid count in use counter file '%s'."), counter.c_str());
        IncrementCounter(counter, 1 - count);
    }

    bool done = false;
    try {
        EnsureDir(path, 0750);
        Chown(path, extra->uid, extra->gid, false);
        const std::string server =
            extra->home_server.empty() ? kind.defaultServer(*core) : extra->home_server;
        TellAndLog(extra->pamh, NUV_FMT(_(kind.mounting), path.c_str()));
        const int code = RunMountProgram(
            {kind.program, kind.source(server, user), path, "-o", kind.options(*core, *extra)});
        if (code != 0)
            NUV_LOG(llError, _(kind.mountFailed), path.c_str(), WaitStatus(code));
        done = code == 0;
    } catch (...) {
        IncrementCounter(counter, -1);
        throw;
    }
    if (!done) {
        IncrementCounter(counter, -1);
        return false;
    }
    extra->mount_points.push_back(path);
    extra->counted_homes.push_back(counter);
    return true;
}

bool UnmountUserHome(const NUVNetHomeKind& kind, INUVCore* core, const std::string& argument,
                     void* data)
{
    nuv_pam_user_extra* extra = RecordOf(core, argument, data, kind.unmountHandler);
    if (extra == nullptr)
        return false;
    const std::string& user = extra->user_name;
    const std::string path = MountPointOf(*core, user);
    if (!CheckNetHome(*core, user, path))
        return false;
    // A session that never counted itself (its mount failed, or its open
    // never ran on this handle) has nothing to give back: the home that is
    // there now belongs to other sessions.
    const std::string counter = kind.counterPrefix + user;
    const auto counted =
        std::find(extra->counted_homes.begin(), extra->counted_homes.end(), counter);
    if (counted == extra->counted_homes.end())
        return true;
    extra->counted_homes.erase(counted);
    if (!IsNetHomeMounted(kind, path))
        return true;
    if (kind.endHomeDirOccupants && !extra->home_dir.empty())
        KillOccupants(extra->home_dir, true, true, true, kSessionOccupantsWait, false);
    KillOccupants(path, true, true, true, kSessionOccupantsWait, false);

    // The session takes itself off the count in one step of the daemon's:
    // the one that finds no other session left unmounts, and a login that
    // comes meanwhile counts itself only once the unmount is over.
    const CHomeLock lock(*core, user);
    const int count = IncrementCounter(counter, -1);
    bool result = false;
    if (count <= 0) {
        bool mounted = IsNetHomeMounted(kind, path);
        if (mounted) {
            // The last session: the unmount logs it.
            Tell(extra->pamh, NUV_FMT(_(kind.unmounting), path.c_str()));
            result = UnmountNetHome(kind, path);
            mounted = !result;
        }
        // Below 0 after the daemon started again; a home still mounted is
        // in use by at least one session.
        const int kept = mounted ? 1 : 0;
        if (count != kept)
            IncrementCounter(counter, kept - count);
    }
    extra->mount_points.remove(path);
    return result;
}

bool UnmountUserHomes(const NUVNetHomeKind& kind, INUVCore* core)
{
    if (core == nullptr) {
        NUV_LOG(llError, NUV_CORE_TEXT("Argument is empty for '%s'."), kind.unmountAllHandler);
        return false;
    }
    if (!core->IfUseFS(kind.fs))
        return true;
    const std::string dir = core->SettingsValue("CLIENT_MOUNT_DIR");
    NUV_LOG(llNotice, _(kind.removing));
    KillOccupants(dir, true, true, true, kAllOccupantsWait, false);
    for (const NUVMountEntry& entry : ReadMountTable())
        if (entry.type == kind.mountType && IsPathAtOrBelow(entry.mountPoint, dir))
            UnmountNetHome(kind, entry.mountPoint);
    return true;
}

} // namespace NUV

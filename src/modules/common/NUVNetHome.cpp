// Network homes: the code the CIFS and NFS client modules share.
#include "NUVNetHome.h"

#include <fcntl.h>
#include <security/pam_ext.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "NUVCoreUtils.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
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
// login's credential cache `ccache` (none when empty), which Kerberos mounts
// need: under su the caller's environment is the user's own, and neither a
// program of the user's earlier on PATH nor variables like BASH_ENV may
// reach what runs as root. Returns the exit code.
int RunMountProgram(const std::vector<std::string>& argv, const std::string& ccache)
{
    std::vector<std::string> env = {std::string("PATH=") + kSafePath};
    if (!ccache.empty())
        env.push_back("KRB5CCNAME=" + ccache);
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
    // A login module of another version made it: none of its fields may be
    // read where this module's layout puts them.
    nuv_pam_user_extra* extra = PamRecordOf(data);
    if (extra == nullptr)
        NUV_LOG(llError,
                _("The login record given to '%s' has a layout this module does not know: "
                  "refused."),
                handler);
    return extra;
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
// The wait for it is bounded, so that a login held up elsewhere delays the
// user's other logins but never stops them; a mount program past its limit
// is ended before its login lets the lock go.
//
// The file also holds the stamp of the home's mount, one for each use
// counter: a text made anew each time a login mounts the home, which each
// login that counts itself keeps, and which the client's stop removes. A
// session whose stamp is not the file's counted itself in a mount that is
// gone: the counter now counts other sessions. The file survives the
// daemon's restart, which loses the counters. Beside a stamp it may hold the
// mark of an unmount that failed, which the next login or logout tries
// again.
//
// The file is replaced whole, never rewritten in place: a login killed
// while it writes, or a machine that stops, leaves the stamps as they were
// or as they are meant to be. The new file is locked before it takes the
// name, and a login that got the lock of a file replaced meanwhile opens the
// new one and waits for that.
class CHomeLock {
public:
    // With `create` false a user without a lock file gets none: held()
    // tells.
    CHomeLock(INUVCore& core, const std::string& user, bool create = true)
        : m_dir(MountDir(core)), m_name(".lock@" + user), m_path(m_dir + "/" + m_name)
    {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(NUV_HOME_LOCK_WAIT_MS);
        while (true) {
            m_fd.Reset(open(m_path.c_str(),
                            O_RDWR | (create ? O_CREAT : 0) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0600));
            if (m_fd.get() < 0 && !create && errno == ENOENT)
                return;
            if (m_fd.get() < 0)
                throw ENUVError(
                    NUV_FMT(NUV_CORE_TEXT("Failed to open file '%s'."), m_path.c_str()), "");
            Wait(until, user);
            if (StillNamed())
                return;
        }
    }
    CHomeLock(const CHomeLock&) = delete;
    CHomeLock& operator=(const CHomeLock&) = delete;

    bool held() const { return m_fd.get() >= 0; }

    // The stamp of the mount of the home that `counter` counts the sessions
    // of; "" when none was made since the last stop.
    std::string Stamp(const std::string& counter) const { return Entry(counter); }
    // A new stamp, for a mount about to be made, or for one found without a
    // stamp. An unmount that failed is another mount's.
    std::string NewStamp(const std::string& counter)
    {
        unsigned char bytes[12];
        if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
            // Before the kernel's pool is ready: the time and this process
            // still tell one mount from the last.
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            std::memset(bytes, 0, sizeof bytes);
            std::memcpy(bytes, &now, std::min(sizeof now, sizeof bytes));
            const pid_t pid = getpid();
            std::memcpy(bytes + sizeof bytes - sizeof pid, &pid, sizeof pid);
        }
        static const char kHex[] = "0123456789abcdef";
        std::string stamp;
        for (unsigned char byte : bytes) {
            stamp += kHex[byte >> 4];
            stamp += kHex[byte & 0xf];
        }
        Change({{counter, stamp}, {FailedUnmountOf(counter), ""}});
        return stamp;
    }
    // The stamp of the mount there is, made when there is none, for a
    // session that counts itself in it: no unmount of it failed for nobody.
    std::string CurrentStamp(const std::string& counter)
    {
        const std::string stamp = Stamp(counter);
        if (stamp.empty())
            return NewStamp(counter);
        if (!Entry(FailedUnmountOf(counter)).empty())
            Change({{FailedUnmountOf(counter), ""}});
        return stamp;
    }
    // Removes the stamp: the sessions counted before have nothing left to
    // give back.
    void ClearStamp(const std::string& counter)
    {
        Change({{counter, ""}, {FailedUnmountOf(counter), ""}});
    }

    // Whether the last session of the mount there left it mounted because
    // its unmount failed: the count of one that it kept is nobody's.
    bool UnmountFailed(const std::string& counter) const
    {
        const std::string stamp = Stamp(counter);
        return !stamp.empty() && Entry(FailedUnmountOf(counter)) == stamp;
    }
    void SetUnmountFailed(const std::string& counter, bool failed)
    {
        Change({{FailedUnmountOf(counter), failed ? Stamp(counter) : ""}});
    }

private:
    static constexpr int kLockPollMs = 50;
    static constexpr size_t kStampsRoom = 4096;

    static std::string MountDir(INUVCore& core)
    {
        const std::string dir = core.SettingsValue("CLIENT_MOUNT_DIR");
        EnsureDir(dir, 0755);
        return dir;
    }

    // The name of the mark beside a counter's stamp: no counter's, since
    // user names hold no "@", and read by a module that knows no marks as a
    // counter nobody counts with.
    static std::string FailedUnmountOf(const std::string& counter)
    {
        return counter + "@unmount-failed";
    }

    void Wait(std::chrono::steady_clock::time_point until, const std::string& user)
    {
        while (flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if ((error != EWOULDBLOCK && error != EINTR) ||
                std::chrono::steady_clock::now() >= until) {
                m_fd.Reset();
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

    // Whether the locked file is still the one the name leads to.
    bool StillNamed() const
    {
        struct stat locked = {};
        struct stat named = {};
        return fstat(m_fd.get(), &locked) == 0 && lstat(m_path.c_str(), &named) == 0 &&
               locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
    }

    // The file's lines: a name, a blank and a value: a counter's name and
    // the stamp of its mount, one for each file system the user's home was
    // mounted with, and the marks of unmounts that failed.
    std::map<std::string, std::string> Entries() const
    {
        char text[kStampsRoom];
        const ssize_t got = pread(m_fd.get(), text, sizeof text, 0);
        std::map<std::string, std::string> entries;
        std::istringstream lines(std::string(text, got > 0 ? static_cast<size_t>(got) : 0));
        for (std::string name, value; lines >> name >> value;)
            entries[name] = value;
        return entries;
    }

    std::string Entry(const std::string& name) const
    {
        const auto entries = Entries();
        const auto found = entries.find(name);
        return found == entries.end() ? std::string() : found->second;
    }

    // Sets the entries of `changes`, and removes those whose value is "".
    void Change(const std::map<std::string, std::string>& changes)
    {
        std::map<std::string, std::string> entries = Entries();
        for (const auto& change : changes) {
            if (change.second.empty())
                entries.erase(change.first);
            else
                entries[change.first] = change.second;
        }
        std::string text;
        for (const auto& entry : entries)
            text += entry.first + " " + entry.second + "\n";
        const CFd dir(open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::unique_ptr<CNUVFileReplace> fresh;
        if (dir.get() >= 0) {
            // What logins killed on their way here left is nobody's now:
            // every writer of the file holds its lock.
            CNUVFileReplace::RemoveLeft(dir.get(), m_name);
            fresh = std::make_unique<CNUVFileReplace>(dir.get(), m_name, false);
        }
        // The lock of the new file is held by a second descriptor, which
        // stays open once the first is closed to put the file in place.
        CFd locked(fresh && fresh->fd() >= 0 ? fcntl(fresh->fd(), F_DUPFD_CLOEXEC, 0) : -1);
        if (locked.get() < 0 || !WriteAll(fresh->fd(), text.data(), text.size()) ||
            flock(locked.get(), LOCK_EX | LOCK_NB) != 0 || !fresh->Commit(0600))
            throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to save file '%s'."), m_path.c_str()),
                            std::strerror(errno));
        // The old file's lock goes with its descriptor: a login that waits
        // for it finds the name taken by the new one.
        m_fd.Reset(locked.Release());
    }

    std::string m_dir;
    std::string m_name;
    std::string m_path;
    CFd m_fd;
};

// The user whose home the mount point `path` is, as logins name mount
// points; "" for anything else below the mount directory.
std::string HomeUserOf(INUVCore& core, const std::string& path)
{
    const std::string user = path.substr(path.rfind('/') + 1);
    std::string error;
    if (user.empty() || user == "." || user == ".." || MountPointOf(core, user) != path ||
        !core.ValidateValue("Path", &path, nullptr, nullptr, &error))
        return "";
    return user;
}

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

namespace {

// Whether the home is mounted after its mount or unmount program failed:
// one stopped at its limit may have done its work before it was stopped.
// A table that cannot be read counts as `otherwise`.
bool MountedAfterAll(const NUVNetHomeKind& kind, const std::string& path, bool otherwise)
{
    try {
        return IsNetHomeMounted(kind, path);
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
        return otherwise;
    }
}

// Sets or clears the mark of a failed unmount of the home that `counter`
// counts; one that cannot be written is logged, and the file stays as it
// was. Whether the mark is set afterwards.
bool MarkUnmountFailed(CHomeLock& lock, const std::string& counter, bool failed)
{
    try {
        lock.SetUnmountFailed(counter, failed);
        return failed;
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
        return !failed;
    }
}

} // namespace

bool UnmountNetHome(const NUVNetHomeKind& kind, const std::string& path, const std::string& ccache)
{
    NUV_LOG(llNotice, _(kind.unmounting), path.c_str());
    bool done = false;
    try {
        const int code = RunMountProgram({"umount", "-l", "-f", path}, ccache);
        if (code != 0)
            NUV_LOG(llError, _(kind.unmountFailed), path.c_str(), WaitStatus(code));
        done = code == 0;
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
    }
    // The program has ended (one past its limit was stopped): the table
    // tells whether the home went all the same.
    if (!done && MountedAfterAll(kind, path, true))
        return false;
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
    CHomeLock lock(*core, user);
    const std::string counter = kind.counterPrefix + user;
    int count = IncrementCounter(counter, +1);
    NUV_LOG(llDebug, kind.countLine, count - 1);
    bool there = IsNetHomeMounted(kind, path);
    const bool orphaned = lock.UnmountFailed(counter);
    if (orphaned) {
        // The last session before this login left the home mounted because
        // its unmount failed: nobody uses it, the count of one it kept is
        // nobody's, and the unmount is tried again first.
        if (count > 1)
            count = IncrementCounter(counter, 1 - count);
        if (there)
            there = !UnmountNetHome(kind, path, extra->login_ccache);
    }
    if (there && count == 1 && !orphaned) {
        // Mounted before the counter knew of it (the daemon started again):
        // a session of before uses it too.
        IncrementCounter(counter, +1);
    } else if (!there && count > 1) {
        // Left by sessions that never closed: this one is the only user.
        NUV_LOG(llWarning, _("Invalid count in use counter file '%s'."), counter.c_str());
        IncrementCounter(counter, 1 - count);
    }
    // A mount is made, and a session counted in one, only with a stamp that
    // its close finds: a stamp that cannot be written fails the login's
    // count, which it gives back.
    std::string stamp;
    try {
        stamp = there ? lock.CurrentStamp(counter) : lock.NewStamp(counter);
    } catch (const std::exception&) {
        IncrementCounter(counter, -1);
        throw;
    }
    if (there) {
        extra->counted_homes.push_back({counter, stamp});
        TellAndLog(extra->pamh, NUV_FMT(_(kind.reusing), path.c_str()));
        return true;
    }

    bool mounted = false;
    std::exception_ptr failure;
    std::string failed;
    try {
        EnsureDir(path, 0750);
        Chown(path, extra->uid, extra->gid, false);
        const std::string server =
            extra->home_server.empty() ? kind.defaultServer(*core) : extra->home_server;
        TellAndLog(extra->pamh, NUV_FMT(_(kind.mounting), path.c_str()));
        const int code = RunMountProgram(
            {kind.program, kind.source(server, user), path, "-o", kind.options(*core, *extra)},
            extra->login_ccache);
        if (code != 0)
            NUV_LOG(llError, _(kind.mountFailed), path.c_str(), WaitStatus(code));
        mounted = code == 0;
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failed = e.what();
    } catch (...) {
        failure = std::current_exception();
    }
    // The program has ended (one past its limit was stopped): what the
    // table shows now stays. A mount it made before it failed is this
    // session's, counted as any other.
    if (!mounted && MountedAfterAll(kind, path, false)) {
        if (!failed.empty())
            NUV_LOG(llError, "%s", failed.c_str());
        failure = nullptr;
        mounted = true;
    }
    if (!mounted) {
        IncrementCounter(counter, -1);
        if (failure)
            std::rethrow_exception(failure);
        return false;
    }
    extra->mount_points.push_back(path);
    extra->counted_homes.push_back({counter, stamp});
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
        std::find_if(extra->counted_homes.begin(), extra->counted_homes.end(),
                     [&](const nuv_counted_home& home) { return home.counter == counter; });
    if (counted == extra->counted_homes.end())
        return true;
    if (IsNetHomeMounted(kind, path)) {
        if (kind.endHomeDirOccupants && !extra->home_dir.empty())
            KillOccupants(extra->home_dir, true, true, true, kSessionOccupantsWait, false);
        KillOccupants(path, true, true, true, kSessionOccupantsWait, false);
    }

    // The session takes itself off the count in one step of the daemon's:
    // the one that finds no other session left unmounts, and a login that
    // comes meanwhile counts itself only once the unmount is over. The
    // session's entry goes only once the count is taken: a close that gives
    // up on the lock or finds the daemon silent leaves it to be taken.
    CHomeLock lock(*core, user);
    if (counted->stamp != lock.Stamp(counter)) {
        // Counted in a mount that the client's stop took away: the home
        // there now, and its count, are the sessions' of after the stop,
        // and so is the mount point this session once made.
        extra->counted_homes.erase(counted);
        extra->mount_points.remove(path);
        return true;
    }
    const int count = IncrementCounter(counter, -1);
    extra->counted_homes.erase(counted);
    bool mounted = IsNetHomeMounted(kind, path);
    bool result = !mounted;
    // A count of one that a failed unmount kept is nobody's.
    const bool orphaned = lock.UnmountFailed(counter);
    if (count <= (orphaned ? 1 : 0)) {
        // The mark goes on before the unmount and comes off once it is done:
        // a logout ended on the way takes its unmount program with it, and
        // leaves the home to the next login as one whose unmount failed.
        bool marked = orphaned;
        if (mounted && !marked)
            marked = MarkUnmountFailed(lock, counter, true);
        if (mounted) {
            // The last session: the unmount logs it.
            Tell(extra->pamh, NUV_FMT(_(kind.unmounting), path.c_str()));
            result = UnmountNetHome(kind, path, extra->login_ccache);
            mounted = !result;
        }
        // Below 0 after the daemon started again; a home still mounted is
        // in use by at least one session.
        const int kept = mounted ? 1 : 0;
        if (count != kept)
            IncrementCounter(counter, kept - count);
        // A home left mounted is unmounted by the next login or logout.
        if (mounted != marked)
            MarkUnmountFailed(lock, counter, mounted);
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
    // No login's: the caller's, as its programs would find it.
    const char* variable = std::getenv("KRB5CCNAME");
    const std::string ccache = variable != nullptr ? variable : "";
    NUV_LOG(llNotice, _(kind.removing));
    KillOccupants(dir, true, true, true, kAllOccupantsWait, false);
    for (const NUVMountEntry& entry : ReadMountTable()) {
        if (entry.type != kind.mountType || !IsPathAtOrBelow(entry.mountPoint, dir))
            continue;
        const std::string user = HomeUserOf(*core, entry.mountPoint);
        if (user.empty()) {
            UnmountNetHome(kind, entry.mountPoint, ccache);
            continue;
        }
        // A user's home goes under the user's lock, with its count and the
        // stamp of its mount: a session of before the stop then has nothing
        // to give back, and the first login after it mounts the home anew.
        bool tried = false;
        try {
            CHomeLock lock(*core, user, false);
            tried = true;
            if (UnmountNetHome(kind, entry.mountPoint, ccache)) {
                if (lock.held())
                    lock.ClearStamp(kind.counterPrefix + user);
                SetCounter(kind.counterPrefix + user, 0);
            }
        } catch (const std::exception& e) {
            NUV_LOG(llError, "%s", e.what());
        }
        if (!tried)
            UnmountNetHome(kind, entry.mountPoint, ccache);
    }
    return true;
}

} // namespace NUV

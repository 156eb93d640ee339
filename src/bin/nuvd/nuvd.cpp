// The directory daemon: its start-up, the split of one start into the RPC
// server process and the task process, and the objects those processes
// share by inheritance.
#include "nuvd.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "NDRpcSrv.h"
#include "NDTaskThread.h"
#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVEnvironment.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLinuxCaps.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVSignals.h"
#include "NUVStats.h"
#include "NUVUtils.h"

namespace NUV {

const std::string kNuvdRunDir = "/var/run/nuv";
const std::string kNuvdLogDir = "/var/log/nuv";
const std::string kNuvdKrbLogDir = "/var/log/kerberos";
const std::string kNuvdLibDir = "/var/lib/nuv";
const std::string kNuvdLockDir = "/var/lock/nuv";
const std::string kNuvdReplayCacheDir = kNuvdLibDir + "/rcache";
const std::string kNuvdTimestampFile = kNuvdLibDir + "/nuv-server-timestamp";
const std::string kNuvdPidFile = kNuvdRunDir + "/nuvd.pid";
const std::string kNuvdLockFile = kNuvdLockDir + "/nuvd.lock";
const char* const kNuvdStatistics = "NUVD_STATISTICS";
const std::string kNuvdStatisticsFile = std::string("/dev/shm/") + kNuvdStatistics;

namespace {

std::mutex _nuvdmtx;
std::mutex _nuvdcoremtx;
int _evDoTasks = -1;
int _evDoReconf = -1;
int _bnuvdrpcchild = 0;
CNUVDaemon* _theApp = nullptr;
// The keytab the start found in KRB5_KTNAME: the daemon's one, whatever a
// settings file read later names.
std::string _inheritedKeytab;
// The pipes by which the set's two processes watch each other's end: the
// watched process alone holds the writing end ([1]), and says on it that it
// stops before it ends; the watcher holds the reading end ([0]). The task
// process's watch is read by the RPC server, the server's by the task
// process.
int _taskWatch[2] = {-1, -1};
int _serverWatch[2] = {-1, -1};
constexpr char kProcessStops = 'S';

void CloseWatchEnd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// What the reading end `fd` of a watch tells so far.
WatchedProcess ReadWatch(int fd)
{
    char told = 0;
    ssize_t got = 0;
    do
        got = read(fd, &told, 1);
    while (got < 0 && errno == EINTR);
    if (got > 0 && told == kProcessStops)
        return WatchedProcess::kStopped;
    // Its end, whatever it said before: only a stop is told.
    return got < 0 && errno == EAGAIN ? WatchedProcess::kRunning : WatchedProcess::kEnded;
}

// The watched process's side: its stop is told, and its end follows.
void TellStopped(int& fd, const char* watcher)
{
    // A watcher that has gone already needs no word.
    if (fd >= 0 && write(fd, &kProcessStops, 1) != 1 && errno != EPIPE)
        NUV_LOG(llWarning, "The %s was not told of this process's stop: %s", watcher,
                std::strerror(errno));
    CloseWatchEnd(fd);
}

// The statistics block this start made (its file's identity), which its
// processes inherit; none before.
struct stat _statistics {};

int CreateEvent(int& fd)
{
    // The programs the daemon runs (kinit, kadmin, a user's programs in a
    // session) must not be able to wake the root task thread.
    if (fd < 0)
        fd = eventfd(0, EFD_CLOEXEC);
    return fd;
}

int ReleaseEvent(int& fd)
{
    int result = 0;
    if (fd > 0)
        result = close(fd);
    fd = -1;
    return result;
}

// Root truncates or hands over what it opens in the daemon account's
// directories: only a regular file with no other name is taken, since that
// account may link any file of the same file system there.
bool IsRegularFile(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The user or group entry that an option or "NUVD_USER" names: an empty
// name is id 0, a name that begins with a number is an id.
template <typename Record, typename Id>
const Record* Entry(const std::string& name, Record* (*byId)(Id), Record* (*byName)(const char*))
{
    unsigned int number = 0;
    if (name.empty())
        return byId(0);
    if (str2u(name, number))
        return byId(number);
    return byName(name.c_str());
}

// The name of the account `uid`, or the number for an id without one.
std::string OwnerName(uid_t uid)
{
    if (const passwd* account = getpwuid(uid))
        return account->pw_name;
    return NUV_FMT(_("uid %u"), static_cast<unsigned int>(uid));
}

// Whether others may write to the directory that holds `path`, so that any
// local user may make its name first (the lock directory's, /var/lock, is
// open to all).
bool InSharedDir(const std::string& path)
{
    struct stat parent;
    return stat(GetFilePath(path).c_str(), &parent) == 0 && (parent.st_mode & S_IWOTH) != 0;
}

// The real uid of the process whose /proc directory is `process`; -1 when
// it cannot be read.
long RealUid(const std::string& process)
{
    std::ifstream status(process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 4, "Uid:") == 0)
            return std::strtol(line.c_str() + 4, nullptr, 10);
    return -1;
}

// Whether a process of root has the lock file in the directory `dir` open.
// Every set of the daemon has one for as long as it runs (its task process,
// or a start in the foreground) and holds its lock through it; a lock that
// only another account's process holds is no set's. Only a descriptor that
// the kernel names with the lock file's path is looked at closer.
bool RootHoldsLockIn(int dir)
{
    const std::string lockName = GetFileName(kNuvdLockFile);
    struct stat lock;
    char dirPath[PATH_MAX] = "";
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), dirPath,
                                    sizeof dirPath - 1);
    if (fstatat(dir, lockName.c_str(), &lock, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(lock.st_mode) || length <= 0)
        return false;
    const std::string sought = std::string(dirPath, static_cast<size_t>(length)) + "/" + lockName;
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return true; // nothing tells: the directory is left alone
    bool held = false;
    for (const dirent* process; !held && (process = readdir(processes)) != nullptr;) {
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            RealUid("/proc/" + pid) != 0)
            continue;
        const std::string fds = "/proc/" + pid + "/fd/";
        DIR* list = opendir(fds.c_str());
        for (const dirent* fd; !held && list != nullptr && (fd = readdir(list)) != nullptr;) {
            char target[PATH_MAX] = "";
            const ssize_t size = readlink((fds + fd->d_name).c_str(), target, sizeof target - 1);
            struct stat opened;
            held = size > 0 && sought == std::string(target, static_cast<size_t>(size)) &&
                   stat((fds + fd->d_name).c_str(), &opened) == 0 &&
                   opened.st_dev == lock.st_dev && opened.st_ino == lock.st_ino;
        }
        if (list != nullptr)
            closedir(list);
    }
    closedir(processes);
    return held;
}

// What MoveAside did at the name.
enum class Aside {
    kMoved,   // what came out went aside: root's directory is at the name now
    kPutBack, // the name held root's or an accepted account's entry, or none
    kHeld,    // what came out is a directory a running set holds its lock in
    kFailed,
};

// Puts an empty directory of root's, with `mode`, at `path` in one step,
// so that the user who made the name first cannot make it again in
// between, and nothing is followed; `found` is what a look at the name
// found there. What came out of the name is judged by its owner, not by
// that look: a user may exchange entries of its own at the name as fast as
// it can, and whichever of them came out goes aside to a name of its own
// beside it (the parent is sticky: root's directory at the name stays
// there). Root's or an accepted account's entry, such as a second start's
// directory, is put back, and so is a directory of another account in
// which a running set holds its lock, whose owner is given in `held`. What
// kept the step from being taken is given in `failure` (an errno).
Aside MoveAside(const std::string& path, const struct stat& found, mode_t mode,
                const CNUVDaemon::Owners& owners, uid_t& held, int& failure)
{
    std::string name;
    const CFd parent(OpenParentDir(path, name));
    std::string aside;
    failure = errno;
    for (int i = 0; parent.get() >= 0 && aside.empty() && i < 16; ++i) {
        aside = "." + name + "." + CNUVFileReplace::RandomSuffix();
        if (mkdirat(parent.get(), aside.c_str(), mode) != 0) {
            failure = errno;
            aside.clear();
        }
    }
    if (aside.empty())
        return Aside::kFailed;
    if (renameat2(parent.get(), aside.c_str(), parent.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
        // ENOENT: the user took its entry away; the name is free again.
        // EBUSY: something is mounted on the user's entry.
        failure = errno;
        const Aside result = failure == ENOENT ? Aside::kPutBack : Aside::kFailed;
        unlinkat(parent.get(), aside.c_str(), AT_REMOVEDIR);
        return result;
    }
    struct stat out {};
    // A user's entry may be gone from beside the name already: its owner
    // may move it.
    const bool gone = fstatat(parent.get(), aside.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0;
    const bool looked = !gone && out.st_dev == found.st_dev && out.st_ino == found.st_ino;
    const bool accepted = !gone && owners.Accepts(out.st_uid);
    bool running = false;
    if (!gone && !accepted && !looked && S_ISDIR(out.st_mode)) {
        const CFd dir(openat(parent.get(), aside.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        running = dir.get() >= 0 && RootHoldsLockIn(dir.get());
    }
    if (accepted || running) {
        renameat2(parent.get(), aside.c_str(), parent.get(), name.c_str(), RENAME_EXCHANGE);
        unlinkat(parent.get(), aside.c_str(), AT_REMOVEDIR);
        held = out.st_uid;
        return running ? Aside::kHeld : Aside::kPutBack;
    }
    NUV_LOG(llWarning,
            _("'%s' is owned by %s, not by %s: it was moved aside to '%s', and the daemon's own "
              "directory made in its place."),
            path.c_str(), OwnerName(gone ? found.st_uid : out.st_uid).c_str(),
            owners.Expected().c_str(), (GetFilePath(path) + "/" + aside).c_str());
    return Aside::kMoved;
}

// `failure`: the errno that kept the entry from being set aside, 0 when
// none was tried.
[[noreturn]] void RefuseOwner(const std::string& path, uid_t owner,
                              const CNUVDaemon::Owners& owners, int failure = 0)
{
    throw ENUVError(NUV_FMT(_("Directory '%s' is owned by %s, not by %s."), path.c_str(),
                            OwnerName(owner).c_str(), owners.Expected().c_str()),
                    failure != 0 ? std::strerror(failure) : "");
}

// Makes a fixed directory when it is missing and gives it `mode`. Root
// hands these directories to the daemon account, and the lock directory's
// parent is open to every local user: a link there, or a directory of
// anybody else, is never followed or taken over. What another user than
// root made at the name there (before the first start after a boot) is
// moved aside and the daemon's own directory made in its place, but for a
// directory in which a running set holds its lock (a set started as
// another account); root's own link or file is refused. A directory of
// another account is left as it is and named in `unsettled` when that is
// given: the account of the start may be known only later, and so nothing
// is moved aside before then.
void PrepareDirectory(const std::string& path, mode_t mode, const CNUVDaemon::Owners& owners,
                      std::vector<std::pair<std::string, mode_t>>* unsettled = nullptr)
{
    // Each look may find the name changed since the last (a user who
    // removes its entry and makes it again); once root's directory is
    // there, no user can change it. A user who meets every look ends with
    // the refusal.
    constexpr int kLooks = 8;
    for (int look = 1;; ++look) {
        const bool again = look < kLooks;
        bool made = mkdir(path.c_str(), mode) == 0;
        if (!made && errno == ENOENT) {
            CreateDir(GetFilePath(path), 0755);
            made = mkdir(path.c_str(), mode) == 0;
        }
        if (made)
            NUV_LOG(llInfo, NUV_CORE_TEXT("Creating directory '%s'..."), path.c_str());

        CFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int opened = errno;
        if (dir.get() < 0 && opened == ENOENT && again)
            continue; // gone meanwhile
        struct stat st {};
        const bool other = dir.get() < 0 && (opened == ELOOP || opened == ENOTDIR);
        if (other && lstat(path.c_str(), &st) != 0 && again)
            continue;
        uid_t held = 0;
        int failure = 0;
        if (other) {
            const bool planted = st.st_uid != 0 && InSharedDir(path);
            if (planted && unsettled != nullptr) {
                unsettled->emplace_back(path, mode);
                return;
            }
            const Aside aside =
                planted && again ? MoveAside(path, st, mode, owners, held, failure) : Aside::kFailed;
            if (aside == Aside::kMoved || aside == Aside::kPutBack)
                continue;
            if (aside == Aside::kHeld)
                RefuseOwner(path, held, owners);
            if (S_ISLNK(st.st_mode))
                throw ENUVError(NUV_FMT(_("Directory '%s' must be a directory of root or of the "
                                          "daemon account, not a link."),
                                        path.c_str()),
                                failure != 0 ? std::strerror(failure) : "");
            throw ENUVError(NUV_FMT(_("'%s' is not a directory."), path.c_str()),
                            failure != 0 ? std::strerror(failure) : "");
        }
        if (dir.get() < 0 || fstat(dir.get(), &st) != 0)
            throw ENUVError(
                NUV_FMT(NUV_CORE_TEXT("Failed to create directory '%s'."), path.c_str()),
                std::strerror(dir.get() < 0 ? opened : errno));
        if (!owners.Accepts(st.st_uid)) {
            if (unsettled != nullptr) {
                unsettled->emplace_back(path, mode);
                return;
            }
            if (again && InSharedDir(path) && !RootHoldsLockIn(dir.get())) {
                const Aside aside = MoveAside(path, st, mode, owners, held, failure);
                if (aside == Aside::kMoved || aside == Aside::kPutBack)
                    continue;
                if (aside == Aside::kHeld)
                    RefuseOwner(path, held, owners);
            }
            RefuseOwner(path, st.st_uid, owners, failure);
        }
        if ((st.st_mode & 07777) == mode)
            return;
        NUV_LOG(llNotice, NUV_CORE_TEXT("Changing permissions for '%s' (%o)..."), path.c_str(),
                static_cast<unsigned int>(mode));
        if (fchmod(dir.get(), mode) != 0)
            throw ENUVError(
                NUV_FMT(NUV_CORE_TEXT("Failed to change permissions for '%s'."), path.c_str()),
                "");
        return;
    }
}

// Gives the file on `fd`, or the entry at `path` itself when `fd` is -1, to
// the daemon account; a link is never followed.
void HandOver(const std::string& path, int fd, uid_t uid, gid_t gid, const std::string& user,
              const std::string& group)
{
    NUV_LOG(llNotice, NUV_CORE_TEXT("Changing ownership for '%s' (%s:%s)..."), path.c_str(),
            user.c_str(), group.c_str());
    const int result = fd >= 0 ? fchown(fd, uid, gid)
                               : fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    if (result != 0)
        throw ENUVError(
            NUV_FMT(NUV_CORE_TEXT("Failed to change ownership for '%s'."), path.c_str()), "");
}

// The values the daemon keeps in its settings beside those of the file: its
// per-user directory is its own, not its account's home (the account may
// have none), its credential caches are named apart from the tools', and
// the keytab its start was given stays its keytab: the sessions' acceptor
// reads KRB5_KTNAME, which a reload leaves as it is.
void SetOwnSettings(INUVCore& core)
{
    core.SetSettingsValue("NUV_SUB_DIR", kNuvdLibDir);
    core.SetSettingsValue("NUV_CC_PREFIX", "nuvd-tickets");
    if (!_inheritedKeytab.empty())
        core.SetSettingsValue("SERVER_KEYTAB", _inheritedKeytab);
}

// The connection marker counts only as a regular file at its name.
bool MarkerPresent(const std::string& path)
{
    CheckNotEmpty(path, "CheckConnectionState");
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode);
    if (errno == ENOENT)
        return false;
    throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Error stat '%s':%m"), path.c_str()), "");
}

// Root makes the marker in a directory of the daemon account: whatever else
// lies at the name goes, and nothing is followed.
void CreateMarker(const std::string& path)
{
    const std::string failed = NUV_FMT(NUV_CORE_TEXT("Failed to create file '%s'."), path.c_str());
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw ENUVError(failed, "");
    CFd marker(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (marker.get() < 0 || !marker.Close())
        throw ENUVError(failed, "");
}

// A pid file that the start finds under the start lock is what a set that
// did not end cleanly left (killed, or its machine reset): every RPC server
// holds the lock until it has removed its own, so none still running is
// taken for gone, whatever process the pid names by now (pids are reused).
// Its account may be another than this start's (a start as another
// account, and the README's way back hands the directories alone back), and
// the RPC server, no longer root, could then not write its own: root
// removes it first. A link is removed, never followed.
void RemoveStalePidFile()
{
    if (unlink(kNuvdPidFile.c_str()) == 0)
        NUV_LOG(llNotice, _("Removing '%s', left by a process that has ended."),
                kNuvdPidFile.c_str());
    else if (errno != ENOENT)
        NUV_LOG(llWarning, NUV_CORE_TEXT("Failed to remove file '%s':%m."), kNuvdPidFile.c_str());
}

// The file that the statistics block's name holds now, into `st`: looked
// at, not opened, since any local user may put a pipe there once the name
// is free.
bool StatisticsFile(struct stat& st)
{
    return lstat(kNuvdStatisticsFile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the statistics block. Every process that reads the counters is one
// of the set, which inherits the mapping and the counters' names, and
// nothing reads the block by its name: when /dev/shm, which any local user
// may fill, has no room for it, memory that no name holds serves them as
// well. False, after an Error line, when there is none either.
bool InitStatistics()
{
    auto& stats = static_cast<CNUVStatProvider&>(*INUVStatProvider::GetStatProvider());
    _statistics = {};
    try {
        stats.Init(kNuvdStatistics);
        StatisticsFile(_statistics);
        return true;
    } catch (const std::exception&) {
    }
    const std::string why = std::strerror(stats.InitError());
    try {
        stats.InitUnnamed();
        NUV_LOG(llWarning,
                _("The statistics block cannot be made in /dev/shm: %s. The daemon's processes "
                  "keep their counters in memory that they share."),
                why.c_str());
        return true;
    } catch (const std::exception&) {
    }
    NUV_LOG(llError,
            _("The statistics block cannot be made in /dev/shm (%s) nor kept in memory (%s)."),
            why.c_str(), std::strerror(stats.InitError()));
    return false;
}

// Gives the statistics block to the daemon account, so that its process
// may remove the block from the sticky /dev/shm should it be the set's
// last: the block this start made, not what else may hold its name by then.
void HandOverStatistics(uid_t uid, gid_t gid, const std::string& user, const std::string& group)
{
    if (_statistics.st_ino == 0)
        return;
    const CFd block(
        open(kNuvdStatisticsFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (block.get() >= 0 && fstat(block.get(), &st) == 0 && st.st_ino == _statistics.st_ino &&
        st.st_dev == _statistics.st_dev)
        HandOver(kNuvdStatisticsFile, block.get(), uid, gid, user, group);
}

// Removes the statistics block's name while it holds this start's block: a
// later start replaces it with its own.
void RemoveOwnStatistics()
{
    struct stat now {};
    if (_statistics.st_ino == 0 || !StatisticsFile(now) || now.st_ino != _statistics.st_ino ||
        now.st_dev != _statistics.st_dev)
        return;
    if (shm_unlink(kNuvdStatistics) != 0 && errno != ENOENT)
        NUV_LOG(llWarning, _("Failed to remove the statistics block '%s': %m."), kNuvdStatistics);
}

// At the end of the RPC server or the task process: the pid file goes while
// the lock is still held, since once the last holder lets go the next set
// may already write its own.
void RemovePidFile()
{
    try {
        RemoveFile(kNuvdPidFile);
    } catch (...) {
        LogCaught(llError, NUV_SITE);
    }
}

// At the end of a process of a start: closes its descriptor of the set's
// lock, and the start's last process removes the statistics block. That is
// the one that finds the lock free then (it removes the block while it
// holds it), or one that holds no lock: its start never forked.
void LeaveTheStart(int& lockFd)
{
    if (lockFd < 0) {
        RemoveOwnStatistics();
        return;
    }
    close(lockFd);
    lockFd = -1;
    CFd lock(open(kNuvdLockFile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (lock.get() >= 0 && fcntl(lock.get(), F_OFD_SETLK, &whole) == 0)
        RemoveOwnStatistics();
}

} // namespace

// ---------------------------------------------------------------------------
// Process-wide objects

std::mutex& nuvdmtx() { return _nuvdmtx; }
std::mutex& nuvdcoremtx() { return _nuvdcoremtx; }

int evDoTasks() { return _evDoTasks; }
int CreateEvTasks() { return CreateEvent(_evDoTasks); }
int ReleaseEvTasks() { return ReleaseEvent(_evDoTasks); }
int DoTasks() { return eventfd_write(_evDoTasks, 1); }
int evDoReconf() { return _evDoReconf; }
int CreateEvReconf() { return CreateEvent(_evDoReconf); }
int ReleaseEvReconf() { return ReleaseEvent(_evDoReconf); }
int DoReconf() { return eventfd_write(_evDoReconf, 1); }

int TaskProcessWatch() { return _taskWatch[0]; }

WatchedProcess ReadTaskProcessWatch() { return ReadWatch(_taskWatch[0]); }

void ReleaseTaskProcessWatch() { CloseWatchEnd(_taskWatch[0]); }

void ReleaseServerWatch() { CloseWatchEnd(_serverWatch[1]); }

bool IsNUVDRpcChild() { return _bnuvdrpcchild != 0; }
void SetNUVDRpcChild() { _bnuvdrpcchild = 1; }

CNUVApplication* getApplication() { return _theApp; }

void CloseStartLock()
{
    if (_theApp != nullptr)
        _theApp->CloseStartLock();
}

int NuvdMain(int argc, char** argv)
{
    _bnuvdrpcchild = 0;
    int code = 0;
    {
        CNUVDaemon daemon;
        _theApp = &daemon;
        code = daemon.Run(argc, argv);
        // Only a session process returns here with the flag set (the
        // starter and the processes it forks ahead end in their loops).
        // Where Debug lines are wanted the whole teardown runs, to write its
        // own.
        if (IsNUVDRpcChild() && !LogWanted(llDebug))
            daemon.EndSessionProcess(code);
    }
    _theApp = nullptr;
    return code;
}

WatchedProcess WaitForTermination(INUVCore& core, int watch)
{
    sigset_t termination, previous;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGQUIT);
    // Blocked between the test of the flag and the wait, so that a signal
    // in between still ends the wait.
    pthread_sigmask(SIG_BLOCK, &termination, &previous);
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGQUIT);
    WatchedProcess watched = WatchedProcess::kRunning;
    while (!core.IfSigTerm() && watched == WatchedProcess::kRunning) {
        // A signal that another thread of the process takes sets the flag
        // without waking this one: look again after a while.
        const timespec pause{1, 0};
        fd_set readable;
        FD_ZERO(&readable);
        if (watch >= 0)
            FD_SET(watch, &readable);
        if (pselect(watch + 1, &readable, nullptr, nullptr, &pause, &waiting) > 0 && watch >= 0 &&
            FD_ISSET(watch, &readable))
            watched = ReadWatch(watch);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return watched;
}

void ChangeConnectionState(INUVCore& core, bool lost)
{
    try {
        const std::string marker = core.SettingsValue("NUV_PRM_CONN_LOCK_FILE");
        const bool present = MarkerPresent(marker);
        if (lost && present) {
            NUV_LOG(llNotice, _("Connection lost."));
            RemoveFile(marker);
            core.TriggerAction("ConnectionLost", "NUVD_TASKS", nullptr, nullptr);
            InvalidateNSCD();
        } else if (!lost && !present) {
            NUV_LOG(llNotice, _("Connection restored."));
            CreateMarker(marker);
            core.TriggerAction("ConnectionRestored", "NUVD_TASKS", nullptr, nullptr);
            InvalidateNSCD();
        }
    } catch (...) {
        LogCaught(llWarning, NUV_SITE);
    }
}

void LoadDaemonSettings(INUVCore& core)
{
    core.LoadSettings();
    SetOwnSettings(core);
}

bool ReloadSettings(INUVCore& core)
{
    try {
        LoadDaemonSettings(core);
        return true;
    } catch (...) {
        const std::string why = CaughtByKind(UnexpectedErrorText(NUV_SITE));
        NUV_LOG(llError,
                _("The settings were not reloaded: %s\nThe daemon goes on with the settings it "
                  "had."),
                why.c_str());
    }
    // Served all the same: the next SIGHUP tries again, none before it.
    core.ClearSignal(SIGHUP);
    return false;
}

bool CheckConnectionState(INUVCore& core)
{
    try {
        return MarkerPresent(core.SettingsValue("NUV_PRM_CONN_LOCK_FILE"));
    } catch (...) {
        LogCaught(llWarning, NUV_SITE);
    }
    return false;
}

// ---------------------------------------------------------------------------
// CNUVDaemon

CNUVDaemon::CNUVDaemon()
{
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    log.dest = ldCsvLog;
    log.level = llNotice;
    // Root writes the logs in a directory that the daemon account and the
    // directory server's group may write to.
    log.fileNoFollow = true;
    // Until the start has split into its processes, whoever started it
    // learns why it failed; afterwards only the log files do.
    log.errorsToStdErr = true;
    m_name = "nuvd";
    m_core->SetApplicationName(m_name);
    m_logFile = kNuvdLogDir + "/" + m_name + ".log";
    m_description = _("Lumra Linux Directory Daemon");
    m_commandOptional = true;
    m_detectServer = false;
    // A host that has not joined yet refuses the start-up.
    m_usageNeedsNoCore = true;
    CNUVCommandOptions& common = *m_core->CommonCLOptions();
    for (const char* option : {"force", "verbose", "forget-admin", "paranoid", "pass-file"})
        common.Remove(option);
}

CNUVDaemon::~CNUVDaemon()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    if (m_forkResult == 0 && !IsNUVDRpcChild()) {
        try {
            m_taskThread.reset();
        } catch (...) {
            LogCaught(llError, NUV_SITE);
        }
        RemovePidFile();
    }
    // Only the descriptor goes: the lock is the whole set's and ends with
    // the last process that holds it, which also takes the statistics
    // block's name with it.
    if (!IsNUVDRpcChild())
        LeaveTheStart(m_lockFd);
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

void CNUVDaemon::LoadSettings() {}

void CNUVDaemon::EndSessionProcess(int code)
{
    // The rest of a session process's teardown (each module's module_done
    // taking back what it registered in this core, the libraries closed,
    // the heap freed) changes nothing outside the process, and it ran while
    // the next connection was being set up: back to back it made that
    // set-up 1.4 ms slower. What does reach outside stays: the
    // administration session's logout, which destroys its credential
    // cache, and the log file's closing banner.
    try {
        m_core->ForgetAdmin();
    } catch (...) {
        LogCaught(llError, NUV_SITE);
    }
    std::fflush(nullptr);
    CNUVLogProvider::GetLogProvider()->CloseLog();
#if defined(__SANITIZE_ADDRESS__)
    // What the process still holds is reachable; what it lost is a leak.
    __lsan_do_leak_check();
#endif
    _exit(code);
}

void CNUVDaemon::CloseStartLock()
{
    if (m_lockFd >= 0)
        close(m_lockFd);
    m_lockFd = -1;
}

// ---------------------------------------------------------------------------
// Owners

void CNUVDaemon::Owners::Add(uid_t uid, const std::string& name)
{
    if (!Accepts(uid))
        accounts.emplace_back(uid, name);
}

bool CNUVDaemon::Owners::Accepts(uid_t owner) const
{
    return owner == 0 || std::any_of(accounts.begin(), accounts.end(),
                                     [owner](const auto& account) { return account.first == owner; });
}

std::string CNUVDaemon::Owners::Expected() const
{
    std::string names = _("root");
    for (size_t i = 0; i < accounts.size(); ++i)
        names += (i + 1 < accounts.size() ? std::string(", ") : std::string(_(" or "))) +
                 accounts[i].second;
    return names;
}

CNUVDaemon::Owners CNUVDaemon::SettingOwners() const
{
    Owners owners;
    const std::string name = m_core->SettingsValue("NUVD_USER");
    if (const passwd* account = name.empty() ? nullptr : getpwnam(name.c_str()))
        owners.Add(account->pw_uid, name);
    return owners;
}

void CNUVDaemon::SettleDirectories(const Owners& owners)
{
    const auto unsettled = std::move(m_unsettled);
    m_unsettled.clear();
    for (const auto& directory : unsettled)
        PrepareDirectory(directory.first, directory.second, owners);
}

// ---------------------------------------------------------------------------

int CNUVDaemon::Init()
{
    // A directory of another account may be one an earlier start handed to
    // the account that this start names too: it is judged once the command
    // line has named that account.
    const Owners owners = SettingOwners();
    const std::pair<const std::string*, mode_t> directories[] = {
        {&kNuvdRunDir, 0755}, {&kNuvdLogDir, 0770}, {&kNuvdKrbLogDir, 0770},
        {&kNuvdLibDir, 0755}, {&kNuvdLockDir, 0755},
    };
    m_unsettled.clear();
    for (const auto& directory : directories)
        PrepareDirectory(*directory.first, directory.second, owners, &m_unsettled);
    // The library's default replay cache lies in a directory every local
    // user may write to, and a file planted there first would refuse every
    // authentication: the daemon keeps its own (made once the lib directory
    // proved writable), named before any Kerberos call.
    SetEnvironment("KRB5RCACHEDIR", kNuvdReplayCacheDir);
    RequireConfigured(*m_core);

    m_core->UseInterface("nuv-config", "server");
    GetConfig(*m_core);

    if (const char* keytab = std::getenv("KRB5_KTNAME")) {
        _inheritedKeytab = keytab;
        m_core->SetSettingsValue("SERVER_KEYTAB", keytab);
    } else {
        SetEnvironment("KRB5_KTNAME", m_core->SettingsValue("SERVER_KEYTAB"));
    }

    for (const char* interface : {"ldap", "kadmin", "nuv-rpc"})
        m_core->UseInterface(interface, "admin");
    // Each module decides in its first mode: the configurators act as
    // clients, the plug-in adds its server part.
    m_core->UseConfigurators("client");
    m_core->UseConfigurators("server");
    m_core->InitPlugins("server");
    m_core->InitPlugins("client");

    const auto command = std::make_shared<CNUVDRpcSrv>(*m_core);
    m_daemonCommand = command.get();
    m_core->CLCommands()->Add(command);
    return 0;
}

int CNUVDaemon::InitDaemon(const Owners& owners)
{
    // A daemon without its log file would run and tell nobody anything.
    const CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    if ((log.dest & ldCsvLog) != 0 && !log.IsLogOpen()) {
        if (m_core->CommonCLOptions()->IsActive("log-file"))
            NUV_LOG(llError, _("Invalid param --log-file. Failed to open file '%s'."),
                    log.strLogFile().c_str());
        else
            NUV_LOG(llError, _("Failed to open file '%s'."), log.strLogFile().c_str());
        return kNuvdStartFailed;
    }
    // The lib directory must be writable. Root writes in a directory of the
    // daemon account: only a regular file of one name is taken.
    {
        CFd stamp(open(kNuvdTimestampFile.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (stamp.get() < 0 || !IsRegularFile(stamp.get()) || ftruncate(stamp.get(), 0) != 0 ||
            !stamp.Close()) {
            NUV_LOG(llError, _("Failed to create '%s'."), kNuvdTimestampFile.c_str());
            return kNuvdStartFailed;
        }
    }
    umask(077);

    // An open-file lock: every process of the set inherits the descriptor,
    // so a second start waits until the last of them has ended.
    m_lock = {};
    m_lock.l_type = F_WRLCK;
    m_lock.l_whence = SEEK_SET;
    m_lockFd = open(kNuvdLockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0644);
    if (m_lockFd < 0 || !IsRegularFile(m_lockFd)) {
        NUV_LOG(llError, _("Failed to open file '%s'."), kNuvdLockFile.c_str());
        if (m_lockFd >= 0)
            close(m_lockFd);
        m_lockFd = -1;
        return kNuvdStartFailed;
    }
    // Beside a running set the start waits, and says so once. SIGTERM ends
    // the wait: the core's handler lets an interrupted call go on, so it is
    // installed without that for the wait.
    bool waiting = false;
    while (fcntl(m_lockFd, waiting ? F_OFD_SETLKW : F_OFD_SETLK, &m_lock) != 0) {
        const int error = errno;
        if (!waiting && (error == EAGAIN || error == EACCES)) {
            waiting = true;
            SetTermSignalsRestart(false);
            std::fprintf(stderr, "%s\n",
                         NUV_FMT(_("'%s' is held by a running nuvd: waiting until it has ended."),
                                 kNuvdLockFile.c_str())
                             .c_str());
            if (!m_core->IfSigTerm())
                continue;
        }
        if (error == EINTR && !m_core->IfSigTerm())
            continue;
        SetTermSignalsRestart(true);
        errno = error;
        if (error == EINTR)
            NUV_LOG(llError,
                    _("Failed to lock '%s'. The start was stopped while it waited for the "
                      "running nuvd."),
                    kNuvdLockFile.c_str());
        else
            NUV_LOG(llError, _("Failed to lock '%s'. %m."), kNuvdLockFile.c_str());
        close(m_lockFd);
        m_lockFd = -1;
        return kNuvdStartFailed;
    }
    SetTermSignalsRestart(true);
    RemoveFile(kNuvdTimestampFile);
    try {
        PrepareDirectory(kNuvdReplayCacheDir, 0700, owners);
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
        close(m_lockFd);
        m_lockFd = -1;
        return kNuvdStartFailed;
    }

    SetOwnSettings(*m_core);
    // Made once the lock is this start's: a check of the settings, or a
    // start that waits beside a running set, leaves that set's block alone.
    if (!InitStatistics()) {
        close(m_lockFd);
        m_lockFd = -1;
        return kNuvdStartFailed;
    }
    // Registered before the set splits into its processes: each of them
    // knows every counter by name, and no index depends on which process
    // registered first.
    CNUVDRpcSrv::RegisterCounters();
    CNDTaskThread::RegisterCounters();
    CreateEvTasks();
    CreateEvReconf();
    return 0;
}

CNUVDaemon::Account CNUVDaemon::ResolveAccount()
{
    Account account;
    account.user = account.group = m_core->SettingsValue("NUVD_USER");
    const auto given = [this](const char* name, std::string& value) {
        const CNUVCommandOptionPtr option = m_currentCommand->OptionByName(name);
        if (option && option->IsActive())
            value = option->argument();
    };
    given("user", account.user);
    given("group", account.group);

    // The user first: without the daemon's account, the group of that name
    // is missing too, and a user given but unknown is the error to name.
    const passwd* userEntry = Entry(account.user, getpwuid, getpwnam);
    if (userEntry == nullptr && !account.user.empty())
        throw ENUVError(
            NUV_FMT(_("Invalid param --user. User '%s' not found."), account.user.c_str()), "");
    if (userEntry != nullptr) {
        account.uid = userEntry->pw_uid;
        account.user = userEntry->pw_name;
    }

    const group* groupEntry = Entry(account.group, getgrgid, getgrnam);
    if (groupEntry == nullptr && !account.group.empty())
        throw ENUVError(
            NUV_FMT(_("Invalid param --group. Group '%s' not found."), account.group.c_str()), "");
    if (groupEntry != nullptr) {
        account.gid = groupEntry->gr_gid;
        account.group = groupEntry->gr_name;
    }
    return account;
}

int CNUVDaemon::Exec()
{
    // What an earlier start as the same account handed over, this one takes.
    const Account account = ResolveAccount();
    Owners owners = SettingOwners();
    owners.Add(account.uid, account.user);
    SettleDirectories(owners);
    if (InitDaemon(owners) == kNuvdStartFailed)
        return kNuvdStartFailed;
    RemoveStalePidFile();
    NUV_LOG(llNotice, _("Daemon will be started on behalf of %s:%s."), account.user.c_str(),
            account.group.c_str());
    for (const int signo : {SIGTTOU, SIGTTIN, SIGTSTP, SIGPIPE})
        std::signal(signo, SIG_IGN);
    std::signal(SIGALRM, SIG_DFL);

    if (!m_core->TriggerAction("DaemonFork", "prefork", nullptr, nullptr))
        throw ENUVError(NUV_FMT(_("Failed to fork. %s"), _("Prefork trigger error")), "");
    if (pipe2(_taskWatch, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(_serverWatch, O_CLOEXEC | O_NONBLOCK) != 0)
        throw ENUVError(NUV_FMT(_("Failed to fork. %s"), _("System error")), "");
    std::fflush(nullptr);
    m_forkResult = fork();
    if (m_forkResult < 0)
        throw ENUVError(NUV_FMT(_("Failed to fork. %s"), _("System error")), "");
    CNUVLogProvider::GetLogProvider()->errorsToStdErr = false;
    if (m_forkResult == 0) {
        CloseWatchEnd(_taskWatch[1]);
        CloseWatchEnd(_serverWatch[0]);
        const int result = ServeRpc(account);
        if (result == 0)
            TellStopped(_serverWatch[1], "task process");
        return result;
    }
    // Only the server holds the writing end of its watch.
    CloseWatchEnd(_serverWatch[1]);

    m_core->TriggerAction("DaemonFork", "parent", nullptr, nullptr);
    std::fflush(nullptr);
    m_forkResult = fork();
    if (m_forkResult < 0)
        throw ENUVError(NUV_FMT(_("Failed to fork. %s"), _("System error")), "");
    if (m_forkResult == 0) {
        ReleaseTaskProcessWatch();
        return RunTasks();
    }
    ReleaseTaskProcessWatch();
    CloseWatchEnd(_taskWatch[1]);
    CloseWatchEnd(_serverWatch[0]);

    NUV_LOG(llNotice, _("NUV Daemon starter exitted."));
    CNUVLogProvider::GetLogProvider()->dest = 0;
    return 0;
}

int CNUVDaemon::ServeRpc(const Account& account)
{
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    const unsigned long dest = log.dest;
    log.dest = 0;
    log.CloseLog();
    const std::string current = log.strLogFile();
    const std::string ident = log.strLogIdent();
    log.dest = dest;
    log.OpenLog(ident, NUV_FMT("%s/nuvd-rpc.%s", GetFilePath(current).c_str(),
                               GetFileExt(current).c_str()));
    log.TieToLogFile(STDOUT_FILENO);
    log.TieToLogFile(STDERR_FILENO);

    if (!m_core->TriggerAction("DaemonFork", "child", nullptr, nullptr))
        throw ENUVError(NUV_FMT(_("Failed to fork. %s"), _("Child fork trigger error")), "");
    DropToAccount(account);

    FILE* pidFile = std::fopen(kNuvdPidFile.c_str(), "we");
    if (pidFile == nullptr) {
        NUV_LOG(llError, _("Failed to create '%s'."), kNuvdPidFile.c_str());
        return kNuvdStartFailed;
    }
    const bool written = std::fprintf(pidFile, "%d", static_cast<int>(getpid())) > 0;
    if (std::fclose(pidFile) != 0 || !written)
        throw ENUVError(NUV_FMT(_("Failed to save file '%s'."), kNuvdPidFile.c_str()), "");
    Chmod(kNuvdPidFile, 0644, false);

    NUV_LOG(llNotice, _("NUV Daemon started."));
    return CNUVApplication::Exec();
}

void CNUVDaemon::DropToAccount(const Account& account)
{
    // The account's own supplementary groups replace the starter's.
    if ((account.uid != 0 || account.gid != 0) && initgroups(account.user.c_str(), account.gid) != 0)
        throw ENUVError(
            NUV_FMT(_("Failed to set the groups of user '%s': %m."), account.user.c_str()), "");
    if (account.gid != 0 && setgid(account.gid) != 0)
        throw ENUVError(NUV_FMT(_("Failed to setgid(%d): %m."), static_cast<int>(account.gid)), "");
    if (prctl(PR_SET_KEEPCAPS, 1) != 0)
        throw ENUVError(_("Failed to prctl(PR_SET_KEEPCAPS)"), "");

    if (account.uid != 0) {
        const group* ldapGroup = getgrnam("openldap");
        const gid_t logGid = ldapGroup != nullptr ? ldapGroup->gr_gid : account.gid;
        const std::string logGroup = ldapGroup != nullptr ? "openldap" : account.group;
        HandOver(kNuvdRunDir, -1, account.uid, account.gid, account.user, account.group);
        HandOver(kNuvdLogDir, -1, account.uid, logGid, account.user, logGroup);
        HandOver(kNuvdLibDir, -1, account.uid, account.gid, account.user, account.group);
        HandOver(kNuvdReplayCacheDir, -1, account.uid, account.gid, account.user, account.group);
        HandOver(kNuvdLockDir, -1, account.uid, account.gid, account.user, account.group);
        HandOver(kNuvdLockFile, m_lockFd, account.uid, account.gid, account.user, account.group);
        HandOverStatistics(account.uid, account.gid, account.user, account.group);
        // Everything else of root's goes before the switch; nothing is left
        // for the programs the process may run.
        LinuxCapsKeepOnly({CAP_CHOWN, CAP_SETUID, CAP_SETGID});
        if (setuid(account.uid) != 0)
            throw ENUVError(NUV_FMT(_("Failed to setuid(%d): %m."), static_cast<int>(account.uid)),
                            "");
    }
    // Only permitted: a session raises them itself when it becomes its
    // authenticated user, and before that nothing runs with them.
    LinuxCapMod(CAP_SETUID, lcPermitted, CAP_SET);
    LinuxCapMod(CAP_SETGID, lcPermitted, CAP_SET);
    LinuxCapMod(CAP_CHOWN, lcEffective | lcPermitted, CAP_SET);
}

int CNUVDaemon::RunTasks()
{
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    log.TieToLogFile(STDOUT_FILENO);
    log.TieToLogFile(STDERR_FILENO);
    m_taskThread = std::make_unique<CNDTaskThread>(*m_core, evDoTasks());
    NUV_LOG(llNotice, _("NUV Daemon task process started."));
    m_taskThread->Start();
    // Without the RPC server nobody wakes the passes, and the set's lock,
    // which this process holds too, would keep every later start waiting:
    // the server's end, whichever way, ends this process.
    const WatchedProcess server = WaitForTermination(*m_core, _serverWatch[0]);
    int result = 0;
    if (server == WatchedProcess::kRunning) {
        TellStopped(_taskWatch[1], "RPC server");
    } else if (server == WatchedProcess::kStopped) {
        NUV_LOG(llNotice, _("The RPC server has stopped."));
    } else {
        NUV_LOG(llError, _("The RPC server has ended without being stopped."));
        result = kNuvdFailed;
    }
    CloseWatchEnd(_taskWatch[1]);
    CloseWatchEnd(_serverWatch[0]);
    if (!m_taskThread->StopWithin(kPassGrace))
        EndWithoutThePass();
    m_taskThread->Release();
    ReleaseEvTasks();
    ReleaseEvReconf();
    return result;
}

void CNUVDaemon::EndWithoutThePass()
{
    // A pass may wait half a minute and more on a directory server or a
    // KDC that does not answer, and the set's lock, which this process
    // holds, keeps every new start waiting meanwhile. The queues are kept
    // so that an end at any point, as a SIGKILL would make it, loses
    // nothing: the next start takes up what the pass had not finished. The
    // process ends, its thread with it; the core that the thread still uses
    // is left as it is.
    NUV_LOG(llError,
            _("The task pass has not ended within %d s of the stop: the task process ends "
              "without it."),
            static_cast<int>(kPassGrace.count()));
    RemovePidFile();
    LeaveTheStart(m_lockFd);
    _exit(kNuvdFailed);
}

int CNUVDaemon::SimpleExec()
{
    const Owners owners = SettingOwners();
    SettleDirectories(owners);
    if (InitDaemon(owners) == kNuvdStartFailed)
        return kNuvdStartFailed;
    m_currentCommand = m_core->CLCommands()->CommandByName("daemon");
    // Ctrl-C, the README's way to end it, ends it as SIGTERM does: in
    // order, its statistics block and its socket gone.
    m_core->UseSigInt();
    CNUVLogProvider::GetLogProvider()->errorsToStdErr = false;
    NUV_LOG(llNotice, _("NUV Daemon started."));
    return CNUVApplication::Exec();
}

void CNUVDaemon::ShowUsage()
{
    std::cout << _("Usage: nuvd [daemon] [options]") << "\n"
              << _("If specified command 'daemon' nuvd starts as daemon.") << "\n"
              << _("Options:") << "\n"
              << _(" --user=user        nuvd daemon user.") << "\n"
              << _(" --group=group      nuvd daemon group.") << "\n"
              << NUV_CORE_TEXT(" --log-file=file    set path to log file.") << "\n"
              << NUV_CORE_TEXT(" --log-dest=dests   set log destination, where dests is taken as "
                               "a set of bits:\n                      1 - stderr, 2 - syslog, "
                               "4 - csvlog.")
              << "\n"
              << NUV_CORE_TEXT(" --log-level=level  set log sensitivity:\n                      "
                               "0 - Error, 1 - Warning, 2 - Notice, 3 - Info, 4 - Debug, 5 - "
                               "Trace.")
              << "\n"
              << NUV_CORE_TEXT(" -t, --testparm     check NUV configuration and exit.") << "\n"
              << NUV_CORE_TEXT(" -V, --version      print version and exit.") << "\n"
              << NUV_CORE_TEXT(" -?, --help         show help message and exit.") << "\n"
              << "\n";
}

} // namespace NUV

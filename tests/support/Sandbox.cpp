#include "Sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace nuvtest {

namespace {

bool g_inSandbox = false;
const char* const kSandboxBase = "/tmp/.sandbox";
const char* const kPrivateDirs[] = {"/etc", "/usr", "/var", "/run", "/root", "/dev",
                                    "/home", "/srv", "/mnt", "/opt"};
// What the machine's processes share while they run, below the private
// places and often mounts of their own (POSIX shared memory, lock files,
// users' runtime directories): the sandbox gives each an empty tmpfs.
const struct {
    const char* dir;
    const char* mode;
} kPrivateTmpfs[] = {{"/dev/shm", "1777"}, {"/run/lock", "1777"}, {"/run/user", "755"}};

bool Fail(std::string* why, const std::string& what)
{
    if (why)
        *why = what + ": " + std::strerror(errno);
    return false;
}

bool MakeDirs(const std::string& path)
{
    std::string partial;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Mount points strictly below `dir`, parents first.
std::vector<std::string> SubMounts(const std::string& dir)
{
    std::vector<std::string> found;
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        if (point.size() > dir.size() && point.compare(0, dir.size(), dir) == 0 &&
            point[dir.size()] == '/')
            found.push_back(point);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

bool Below(const std::string& path, const std::string& dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (dir == "/" || path[dir.size()] == '/');
}

bool AtOrBelowAPrivateTmpfs(const std::string& path)
{
    for (const auto& place : kPrivateTmpfs)
        if (path == place.dir || Below(path, place.dir))
            return true;
    return false;
}

// A file the machine binds below a private place (a container runtime's
// /etc/hosts, /etc/resolv.conf, /etc/hostname): its content, owner and mode
// go into the overlay at its path, where the tests may change them.
bool CopyBoundFile(const std::string& source, const std::string& path, std::string* why)
{
    struct stat st;
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || fstat(in, &st) != 0) {
        const int error = errno;
        if (in >= 0)
            close(in);
        errno = error;
        return Fail(why, "read " + source);
    }
    const int out = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool copied = out >= 0;
    char buffer[65536];
    for (ssize_t n; copied && (n = read(in, buffer, sizeof buffer)) != 0;)
        copied = n > 0 && write(out, buffer, static_cast<size_t>(n)) == n;
    copied = copied && fchown(out, st.st_uid, st.st_gid) == 0 &&
             fchmod(out, st.st_mode & 07777) == 0;
    const int error = errno;
    close(in);
    if (out >= 0)
        close(out);
    errno = error;
    return copied || Fail(why, "copy " + source + " into the overlay");
}

// Whether `path` is a bound file whose content the overlay can take: a
// namespace's file (`ip netns add`'s, a container runtime's, snapd's) looks
// like a regular file but cannot be read, and is bound back like a
// directory.
bool CopyableFile(const std::string& path)
{
    struct stat st;
    struct statfs fs;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           statfs(path.c_str(), &fs) == 0 && fs.f_type != NSFS_MAGIC;
}

// The machine's `dir` under a writable overlay whose lower layer is the
// machine's tree, bound read-only with every mount below it. The mounts
// below `dir` come back at their places read-only, but for the places of
// kPrivateTmpfs (a tmpfs of their own follows) and bound files with a
// content, which is copied into the overlay: nothing of the machine's is
// written through the sandbox.
bool Overlay(const std::string& base, const std::string& dir, std::string* why)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return true; // nothing to cover (e.g. /var/run is a link into /run)
    const std::vector<std::string> subs = SubMounts(dir);
    const std::string lower = base + "/lower" + dir;
    const std::string upper = base + "/upper" + dir;
    const std::string work = base + "/work" + dir;
    if (!MakeDirs(lower) || !MakeDirs(upper) || !MakeDirs(work))
        return Fail(why, "mkdir under " + base);
    // A recursive bind keeps the submounts reachable once the overlay hides them.
    if (mount(dir.c_str(), lower.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return Fail(why, "bind " + dir);
    mount_attr readOnly = {};
    readOnly.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(AT_FDCWD, lower.c_str(), AT_RECURSIVE, &readOnly, sizeof readOnly) != 0)
        return Fail(why, "make " + lower + " read-only");
    if (!MountOverlay(dir, {lower}, upper, work, why))
        return false;
    std::vector<std::string> back; // bound back with all below them
    for (const std::string& sub : subs) {
        if (AtOrBelowAPrivateTmpfs(sub) ||
            std::any_of(back.begin(), back.end(),
                        [&](const std::string& done) { return Below(sub, done); }))
            continue;
        const std::string source = lower + sub.substr(dir.size());
        if (CopyableFile(source)) {
            if (!CopyBoundFile(source, sub, why))
                return false;
            continue;
        }
        // Read-only as the lower layer it comes from (a device bound there
        // stays usable).
        if (mount(source.c_str(), sub.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return Fail(why, "rebind " + sub);
        back.push_back(sub);
    }
    return true;
}

// An empty tmpfs at each place of kPrivateTmpfs that the machine has as a
// directory.
bool PrivateTmpfs(std::string* why)
{
    for (const auto& place : kPrivateTmpfs) {
        struct stat st;
        if (lstat(place.dir, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (mount("tmpfs", place.dir, "tmpfs", MS_NOSUID | MS_NODEV,
                  (std::string("mode=") + place.mode).c_str()) != 0)
            return Fail(why, std::string("tmpfs on ") + place.dir);
    }
    return true;
}

// The root's mount made read-only, its other flags kept (a container may
// lock them).
bool RootReadOnly(std::string* why)
{
    struct statvfs vfs;
    if (statvfs("/", &vfs) != 0)
        return Fail(why, "statvfs /");
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_NOSUID, MS_NOSUID},     {ST_NODEV, MS_NODEV},         {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    for (const auto& flag : kept)
        if ((vfs.f_flag & flag.first) != 0)
            flags |= flag.second;
    if (mount(nullptr, "/", nullptr, flags, nullptr) != 0)
        return Fail(why, "make / read-only");
    return true;
}

} // namespace

std::vector<std::string> TreesInUse()
{
    std::vector<std::string> paths = {NUV_TEST_SOURCE_DIR, NUV_TEST_BINARY_DIR};
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer))
        paths.push_back(buffer);
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        const std::string exe(buffer, static_cast<size_t>(n));
        paths.push_back(exe.substr(0, exe.rfind('/')));
    }
    std::vector<std::string> trees;
    for (const std::string& path : paths) {
        char real[PATH_MAX];
        if (!realpath(path.c_str(), real))
            continue;
        // A top directory ("/", "/tmp", "/home") is no tree: kept, it would
        // open the machine's own to the tests.
        const std::string tree = real;
        const size_t second = tree.find('/', 1);
        if (second == std::string::npos || second + 1 == tree.size())
            continue;
        trees.push_back(tree);
    }
    std::vector<std::string> outer;
    for (const std::string& tree : trees)
        if (std::none_of(trees.begin(), trees.end(),
                         [&](const std::string& other) { return Below(tree, other); }) &&
            std::find(outer.begin(), outer.end(), tree) == outer.end())
            outer.push_back(tree);
    return outer;
}

KeptTrees::KeptTrees(const std::vector<std::string>& trees)
{
    for (const std::string& tree : trees) {
        const int fd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            m_trees.emplace_back(tree, fd);
    }
}

KeptTrees::~KeptTrees()
{
    for (const auto& tree : m_trees)
        close(tree.second);
}

bool KeptTrees::Restore(std::string* why) const
{
    for (const auto& tree : m_trees) {
        struct stat st;
        // A private tmpfs does not have the tree's directories yet.
        if (stat(tree.first.c_str(), &st) != 0 && !MakeDirs(tree.first))
            return Fail(why, "mkdir " + tree.first);
        const std::string source = "/proc/self/fd/" + std::to_string(tree.second);
        if (mount(source.c_str(), tree.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return Fail(why, "keep " + tree.first);
    }
    return true;
}

bool MountOverlay(const std::string& target, const std::vector<std::string>& lowers,
                  const std::string& upper, const std::string& work, std::string* why)
{
    std::vector<int> fds;
    const auto layer = [&](const std::string& dir) {
        const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            fds.push_back(fd);
        return "/proc/self/fd/" + std::to_string(fd);
    };
    std::string lowerList;
    for (const std::string& lower : lowers)
        lowerList += (lowerList.empty() ? "" : ":") + layer(lower);
    const std::string options =
        "lowerdir=" + lowerList + ",upperdir=" + layer(upper) + ",workdir=" + layer(work);
    const bool opened = fds.size() == lowers.size() + 2;
    const bool mounted =
        opened && mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0;
    const int error = errno;
    for (const int fd : fds)
        close(fd);
    errno = error;
    if (!mounted)
        return Fail(why, std::string(opened ? "overlay " : "open the layers of ") + target);
    return true;
}

namespace {

bool OwnMountNamespace(std::string* why)
{
    if (unshare(CLONE_NEWNS) != 0)
        return Fail(why, "unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(why, "make / private");
    return true;
}

bool OwnTmp(std::string* why)
{
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return Fail(why, "tmpfs on /tmp");
    return true;
}

// The working directory was taken before the mounts: by its path again it
// lies in the kept tree or the private overlay, not below them.
bool EnterWorkingDirectoryAgain(std::string* why)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr || chdir(cwd) != 0)
        return Fail(why, "enter the working directory again");
    return true;
}

} // namespace

bool EnterSandbox(std::string* why)
{
    if (geteuid() != 0) {
        if (why)
            *why = "not running as root";
        return false;
    }
    if (!OwnMountNamespace(why))
        return false;
    // A private /tmp: the overlays' layers and every temporary directory of
    // the tests vanish with the namespace. Private overlays over the places
    // tests write in, and the root itself read-only: a test that writes
    // anywhere else fails instead of changing the machine. The checkout
    // and the build tree stay visible and writable at their own paths.
    const KeptTrees trees;
    if (!OwnTmp(why))
        return false;
    const std::string base = kSandboxBase;
    if (!MakeDirs(base))
        return Fail(why, "mkdir " + base);
    for (const char* dir : kPrivateDirs)
        if (!Overlay(base, dir, why))
            return false;
    if (!PrivateTmpfs(why) || !trees.Restore(why) || !RootReadOnly(why) ||
        !EnterWorkingDirectoryAgain(why))
        return false;
    g_inSandbox = true;
    return true;
}

bool EnterPrivateTmp(std::string* why)
{
    if (!OwnMountNamespace(why))
        return false;
    // Held open in the new namespace, whose mounts alone can be bound back.
    const KeptTrees trees;
    return OwnTmp(why) && trees.Restore(why) && EnterWorkingDirectoryAgain(why);
}

bool InSandbox() { return g_inSandbox; }

std::string MachineDir(const std::string& dir) { return kSandboxBase + std::string("/lower") + dir; }

} // namespace nuvtest

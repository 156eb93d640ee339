#include "Sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
        return Fail(why, "overlay " + dir);
    for (const std::string& sub : subs) {
        const std::string source = lower + sub.substr(dir.size());
        if (mount(source.c_str(), sub.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return Fail(why, "rebind " + sub);
    }
    return true;
}

// The entries of /tmp that hold this test's program, its working directory or
// the project's trees.
std::vector<std::string> TmpTopsInUse()
{
    std::vector<std::string> paths = {NUV_TEST_SOURCE_DIR, NUV_TEST_BINARY_DIR};
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer))
        paths.push_back(buffer);
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0)
        paths.push_back(std::string(buffer, static_cast<size_t>(n)));
    std::vector<std::string> tops;
    for (const std::string& path : paths) {
        char real[PATH_MAX];
        const std::string resolved = realpath(path.c_str(), real) ? real : path;
        if (resolved.compare(0, 5, "/tmp/") != 0)
            continue;
        const std::string top = resolved.substr(5, resolved.find('/', 5) - 5);
        if (!top.empty() && std::find(tops.begin(), tops.end(), top) == tops.end())
            tops.push_back(top);
    }
    return tops;
}

} // namespace

bool EnterSandbox(std::string* why)
{
    if (geteuid() != 0) {
        if (why)
            *why = "not running as root";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0)
        return Fail(why, "unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(why, "make / private");
    // A private /tmp: the overlays' layers and every temporary directory of
    // the tests vanish with the namespace. A checkout or build that lives
    // under /tmp stays visible at its path.
    const std::vector<std::string> kept = TmpTopsInUse();
    const int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0)
        return Fail(why, "open /tmp");
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return Fail(why, "tmpfs on /tmp");
    for (const std::string& top : kept) {
        const std::string source = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + top;
        const std::string target = "/tmp/" + top;
        if (mkdir(target.c_str(), 0755) != 0 ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return Fail(why, "keep " + target);
    }
    close(oldTmp);
    const std::string base = kSandboxBase;
    if (!MakeDirs(base))
        return Fail(why, "mkdir " + base);
    for (const char* dir : {"/etc", "/usr", "/var", "/run", "/root", "/dev"})
        if (!Overlay(base, dir, why))
            return false;
    g_inSandbox = true;
    return true;
}

bool InSandbox() { return g_inSandbox; }

std::string MachineDir(const std::string& dir) { return kSandboxBase + std::string("/lower") + dir; }

} // namespace nuvtest

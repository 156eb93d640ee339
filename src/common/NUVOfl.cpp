#include "NUVOfl.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "NUVCheck.h"
#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The longest link target read, as the system's own tools cut it.
constexpr size_t kLinkMax = 511;

// A directory listing closed with the object; an unreadable one is empty.
class CDirList {
public:
    explicit CDirList(const std::string& path) : m_dir(opendir(path.c_str())) {}
    ~CDirList()
    {
        if (m_dir != nullptr)
            closedir(m_dir);
    }
    CDirList(const CDirList&) = delete;
    CDirList& operator=(const CDirList&) = delete;

    bool IsOpen() const { return m_dir != nullptr; }
    // The next entry whose name does not begin with "."; false at the end.
    bool Next(std::string& name)
    {
        while (m_dir != nullptr) {
            const dirent* entry = readdir(m_dir);
            if (entry == nullptr)
                return false;
            if (entry->d_name[0] != '.') {
                name = entry->d_name;
                return true;
            }
        }
        return false;
    }

private:
    DIR* m_dir;
};

bool IsOfType(const std::string& path, mode_t type)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool ReadLink(const std::string& path, std::string& target)
{
    char buffer[kLinkMax];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0)
        return false;
    target.assign(buffer, static_cast<size_t>(length));
    return true;
}

// The mapped file's path of a line of a maps file: the sixth field and the
// rest of the line, blanks included; false for a line without one.
bool MappedPath(const std::string& line, std::string& path)
{
    size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos)
            return false;
        at = line.find_first_of(" \t", at);
        if (at == std::string::npos)
            return false;
    }
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos)
        return false;
    path = line.substr(at);
    return true;
}

// One search of "/proc" for the occupants of a path.
class COccupantSearch {
public:
    COccupantSearch(const std::string& path, unsigned int sig,
                    std::map<std::string, std::string>& found)
        : m_sought(path.substr(0, path.find_last_not_of('/') + 1)), m_sig(sig), m_found(found)
    {
    }

    // Examines one process of the session: its mapped files, its root and
    // working directories and executable, then the open descriptors of
    // each of its tasks.
    void Examine(unsigned int pid)
    {
        m_pid = pid;
        const std::string dir = "/proc/" + u2str(pid);
        if (!IsOfType(dir, S_IFDIR))
            return;
        if (CheckMaps(dir + "/maps"))
            return;
        for (const char* link : {"/root", "/cwd", "/exe"})
            if (CheckLink(dir + link))
                return;
        CheckTasks(dir + "/task");
    }

    bool found() const { return m_foundAny; }

private:
    // The path itself and everything below it: "/home/ab" is not sought
    // inside "/home/abc".
    bool Matches(const std::string& text) const
    {
        return text.compare(0, m_sought.size(), m_sought) == 0 &&
               (text.size() == m_sought.size() || text[m_sought.size()] == '/');
    }

    // Records the occupant and signals it. True when the process needs no
    // more examination; with no signal to send every item is examined.
    bool Occupied()
    {
        m_foundAny = true;
        std::string exe;
        if (ReadLink("/proc/" + u2str(m_pid) + "/exe", exe))
            exe = ExtractFileName(exe.c_str());
        m_found.emplace(exe, u2str(m_pid));
        if (m_sig == 0)
            return false;
        // A process that has gone meanwhile counts as signalled; any other
        // refusal is tried again at the next match.
        return kill(static_cast<pid_t>(m_pid), static_cast<int>(m_sig)) == 0 || errno == ESRCH;
    }

    bool Check(const std::string& text) { return Matches(text) && Occupied(); }

    bool CheckMaps(const std::string& path)
    {
        std::ifstream maps(path);
        std::string line;
        std::string mapped;
        while (std::getline(maps, line))
            if (MappedPath(line, mapped) && Check(mapped))
                return true;
        return false;
    }

    bool CheckLink(const std::string& path)
    {
        std::string target;
        return IsOfType(path, S_IFLNK) && ReadLink(path, target) && Check(target);
    }

    // Every task is visited: their descriptor tables may differ.
    bool CheckTasks(const std::string& path)
    {
        bool done = false;
        CDirList tasks(path);
        std::string task;
        while (tasks.Next(task)) {
            const std::string fdDir = path + "/" + task + "/fd";
            if (!IsOfType(fdDir, S_IFDIR))
                continue;
            CDirList fds(fdDir);
            std::string fd;
            while (fds.Next(fd))
                if (CheckLink(fdDir + "/" + fd)) {
                    done = true;
                    break;
                }
        }
        return done;
    }

    const std::string m_sought;
    const unsigned int m_sig;
    std::map<std::string, std::string>& m_found;
    unsigned int m_pid = 0;
    bool m_foundAny = false;
};

struct CStage {
    bool wanted;
    int signal;
    const char* name;
};

// Waits until `path` has no occupants or `wait` milliseconds have passed,
// counted on the monotonic clock; it looks again every poll step, and at
// least once.
void WaitForOccupants(const std::string& path, unsigned int wait)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait);
    const std::chrono::microseconds step(
        std::max<unsigned long>(1000, static_cast<unsigned long>(wait) / 1000));
    std::map<std::string, std::string> occupants;
    do {
        std::this_thread::sleep_for(step);
        occupants.clear();
        ofl(path, 0, occupants);
    } while (!occupants.empty() && Clock::now() < deadline);
}

} // namespace

bool ofl(const std::string& path, unsigned int sig, std::map<std::string, std::string>& found)
{
    CheckNotEmpty(path, "ofl");
    const pid_t session = getsid(0);
    CDirList proc("/proc");
    if (!proc.IsOpen())
        throw ENUVError(NUV_FMT(_("Failed to open directory '%s'."), "/proc"), "");

    // The caller is passed over: a program working inside the path would
    // otherwise wait out every stage and then stop itself.
    const unsigned int self = static_cast<unsigned int>(getpid());
    COccupantSearch search(path, sig, found);
    std::string name;
    while (proc.Next(name)) {
        unsigned int pid = 0;
        if (name.find_first_not_of("0123456789") != std::string::npos || !str2u(name, pid))
            continue;
        if (pid == self || getsid(static_cast<pid_t>(pid)) != session)
            continue;
        search.Examine(pid);
    }
    return search.found();
}

void KillOccupants(const std::string& path, bool hup, bool term, bool kill, unsigned int wait,
                   bool quiet)
{
    CheckNotEmpty(hup || term || kill ? path : std::string(), "KillOccupants");
    const CStage stages[] = {
        {hup, SIGHUP, "SIGHUP"},
        {term, SIGTERM, "SIGTERM"},
        {kill, SIGKILL, "SIGKILL"},
    };
    for (const CStage& stage : stages) {
        if (!stage.wanted)
            continue;
        std::map<std::string, std::string> occupants;
        if (!ofl(path, static_cast<unsigned int>(stage.signal), occupants))
            continue;
        if (!quiet) {
            std::string list;
            for (const auto& [exe, pid] : occupants)
                StrAppend(list, exe + " (" + pid + ")");
            NUV_LOG_FLAGS(llNotice, 1,
                          _("The following process are using path '%s' and must be stopped:\n%s\n"
                            "The signal '%s' is sended to them. Waiting..."),
                          path.c_str(), list.c_str(), stage.name);
        }
        WaitForOccupants(path, wait);
    }
}

} // namespace NUV

#include "DomainHost.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "Sandbox.h"

namespace nuvtest {

namespace fs = std::filesystem;

namespace {

// Overlaid with the machine's directory as the only lower layer and the host's "<name>.upper" on
// top, so writes land in m_own and never on the machine.
const char* const kOverlaid[] = {"/etc", "/var", "/run"};
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const char* const kState = "/var/lib/nuv-test";

// An empty `options` passes a null data pointer to mount(2); any failure throws with the target's
// path in the message.
void Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const std::string& options = "")
{
    if (mount(source.c_str(), target.c_str(), type, flags,
              options.empty() ? nullptr : options.c_str()) != 0)
        throw std::runtime_error("domain host: cannot mount " + target);
}

// Drops the leading slash, as in "/etc" to "etc", to name "etc.upper" and "etc.work"; `dir` must
// be at least one character long.
std::string Name(const std::string& dir) { return dir.substr(1); }

} // namespace

DomainHost::DomainHost(const std::string& hostName, const std::string& hostsFile, bool ownTmp)
    : DaemonHost(hostName, hostsFile)
{
    // /home and /tmp use only their ".upper" directory, bound directly rather than overlaid.
    for (const char* dir : {"etc", "var", "run", "usr", "home", "tmp"}) {
        fs::create_directories(m_own / (std::string(dir) + ".upper"));
        fs::create_directories(m_own / (std::string(dir) + ".work"));
    }
    // Sticky and writable by all, as a /tmp has to be for users other than root.
    chmod((m_own / "tmp.upper").c_str(), 01777);
    // The daemon host's places are taken over whole: the build's modules
    // replace the stand-ins it installed.
    fs::copy(NUV_DOMAIN_STAGE + std::string(kModuleDir), Path(kModuleDir),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    // Taken before Run, so the list reflects the program's own view of the trees, not the host's.
    const std::vector<std::string> inUse = TreesInUse();
    // Errors are caught inside and turned into exit code 1 with a message on stderr, since only
    // the exit status comes back from Run.
    const int status = Run([&] {
        try {
            // Held open before the mounts below hide them (under /tmp or
            // /home), bound back after them.
            const KeptTrees trees(inUse);
            std::string why;
            for (const char* dir : kOverlaid)
                if (!MountOverlay(dir, {MachineDir(dir)}, m_own / (Name(dir) + ".upper"),
                                  m_own / (Name(dir) + ".work"), &why))
                    throw std::runtime_error(why);
            // The stage is listed before the machine's /usr, so its programs and modules take the
            // place of the machine's at the same paths.
            if (!MountOverlay("/usr", {NUV_DOMAIN_STAGE "/usr", MachineDir("/usr")},
                              m_own / "usr.upper", m_own / "usr.work", &why))
                throw std::runtime_error(why);
            // A plain bind, not an overlay: the host sees only its own, initially empty, homes.
            Mount(m_own / "home.upper", "/home", nullptr, MS_BIND);
            // Below the host's own /var: the machine's root is not the host's.
            fs::create_directories(kExportDir);
            // What the daemon host bound before lies below the overlays now.
            Mount(hostsPath(), "/etc/hosts", nullptr, MS_BIND);
            // Each place is created first so the bind has a mount point inside the new overlay.
            for (const std::string& place : Places()) {
                fs::create_directories(place);
                Mount(Path(place), place, nullptr, MS_BIND);
            }
            Mount(Path("/etc/passwd"), "/etc/passwd", nullptr, MS_BIND);
            Mount(Path("/etc/group"), "/etc/group", nullptr, MS_BIND);
            WriteFile("/etc/nsswitch.conf",
                      "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
            // Both programs become the same script; 0755 makes it runnable by the scenario's
            // calls.
            for (const char* program : {"/usr/sbin/systemctl", "/usr/sbin/pam-auth-update"}) {
                fs::copy_file(NUV_TEST_SOURCE_DIR "/tests/demo/domain-systemctl", program,
                              fs::copy_options::overwrite_existing);
                chmod(program, 0755);
            }
            fs::create_directories(kState);
            // Last: the sources of the binds above lie in the program's /tmp.
            if (ownTmp)
                Mount(m_own / "tmp.upper", "/tmp", nullptr, MS_BIND);
            // The stage, the lab's modules and the stand-ins' sources are
            // read from the trees at their own paths.
            if (!trees.Restore(&why))
                throw std::runtime_error(why);
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "domain host: %s\n", e.what());
            return 1;
        }
    });
    // Only the exit code is known here; the reason was already printed on stderr.
    if (ExitCode(status) != 0)
        throw std::runtime_error("domain host: the host's own trees could not be set up");
}

// For "/var" this is m_own/"var.upper": the host's writes, readable from the test program without
// entering the host.
std::string DomainHost::Own(const std::string& dir) const { return m_own / (Name(dir) + ".upper"); }

std::vector<std::vector<std::string>> DomainHost::ServiceCalls() const
{
    std::vector<std::vector<std::string>> calls;
    // One call per line, fields separated by tabs; an empty line yields an empty word list.
    std::istringstream lines(ReadFile(Own("/var") + "/lib/nuv-test/calls"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> words;
        std::istringstream fields(line);
        for (std::string word; std::getline(fields, word, '\t');)
            words.push_back(word);
        calls.push_back(words);
    }
    return calls;
}

std::vector<pid_t> DomainHost::UnitProcesses(const std::string& unit) const
{
    std::vector<pid_t> pids;
    const std::string session = ReadFile(Own("/var") + "/lib/nuv-test/" + unit + ".session");
    // No session file content means the unit was never started, so no processes.
    if (session.empty())
        return pids;
    const pid_t sid = std::stoi(session);
    // Keeps each numeric /proc entry whose session id matches; a process that exits meanwhile
    // makes getsid fail and is skipped.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (getsid(pid) == sid)
            pids.push_back(pid);
    }
    return pids;
}

int DomainHost::Systemctl(const std::string& verb, const std::string& unit) const
{
    return ExitCode(Run([&] {
        return RunProgram({"/usr/sbin/systemctl", verb, unit}, "",
                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"})
            .exitCode;
    }));
}

} // namespace nuvtest

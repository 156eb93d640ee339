// nuvd in the foreground in the test sandbox, answering local calls.
#include "ForegroundDaemon.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "NUVRpcUtils.h"

namespace nuvtest {

const char* const kClientPlugin = NUV_CORE_C_PLUGIN;

namespace {

namespace fs = std::filesystem;

// The constructor copies plug-ins into its "plugins" subdirectory; nuvd's modules are expected
// directly in it.
const std::string kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
// Log() appends every file found here after the captured output.
const std::string kLogDir = "/var/log/nuv";

} // namespace

void InstallDaemonModules(const std::string& dir)
{
    fs::create_directories(dir);
    // Each pair is a built module and the file name it is installed under.
    const std::pair<const char*, const char*> modules[] = {
        {NUV_DAEMON_CONFIG_MODULE, "libnuv-config.so"},
        {NUV_DAEMON_LDAP_MODULE, "libnuv-ldap-wrapper.so"},
        {NUV_DAEMON_KADM5_MODULE, "libnuv-kadm5-wrapper.so"},
        {NUV_DAEMON_RPC_STAND_IN, "libnuv-rpc.so"},
    };
    for (const auto& module : modules)
        fs::copy_file(module.first, dir + "/" + module.second,
                      fs::copy_options::overwrite_existing);
}

ForegroundDaemon::ForegroundDaemon(const std::vector<std::string>& plugins, Network network)
    : m_dir(std::make_unique<TempDir>())
{
    const std::string pluginDir = kModuleDir + "/plugins";
    fs::create_directories(pluginDir);
    for (const std::string& plugin : plugins)
        fs::copy_file(plugin, pluginDir + "/" + fs::path(plugin).filename().string(),
                      fs::copy_options::overwrite_existing);
    std::vector<std::string> argv = {NUV_DAEMON_PROGRAM};
    // With OwnNetwork the program started is unshare, which runs nuvd in a new network namespace:
    // {"/usr/bin/unshare", "--net", NUV_DAEMON_PROGRAM}.
    if (network == OwnNetwork)
        argv.insert(argv.begin(), {"/usr/bin/unshare", "--net"});
    const std::string out = *m_dir / "nuvd.out";
    // One descriptor serves as both standard output and error; O_TRUNC drops what an earlier
    // daemon wrote there.
    const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_pid = StartProgram(argv, {}, -1, log, log, true);
    close(log);
    // A refusal (no plug-in with the counters) also shows that the socket
    // is served.
    m_answers = WaitUntil([this] {
        // Stops on the daemon's end, an answered call, or EPROTO; m_answers is true only when the
        // wait succeeded and nuvd still runs.
        char reply[16];
        return Ended() || nuv_lpc_call("lpc-get-counter:up", reply, sizeof reply, nullptr) >= 0 ||
               errno == EPROTO;
    }, 20) && !Ended();
}

ForegroundDaemon::~ForegroundDaemon() { Stop(); }

void ForegroundDaemon::Stop(int signo)
{
    // Ended() reaps first, so a daemon that already exited is not signalled.
    if (Ended())
        return;
    StopHelper(m_pid, signo);
    m_pid = -1;
}

bool ForegroundDaemon::Ended()
{
    // WNOHANG never blocks; once waitpid returns the pid, the child is reaped and m_pid goes to
    // -1, so it is not waited for again.
    if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        m_pid = -1;
    return m_pid <= 0;
}

std::string ForegroundDaemon::Log() const
{
    std::string text = ReadFile(*m_dir / "nuvd.out");
    // The error_code overload makes a missing log directory yield no entries instead of throwing.
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(kLogDir, none))
        text += ReadFile(entry.path());
    return text;
}

} // namespace nuvtest

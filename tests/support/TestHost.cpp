/*
 * Gives each TestHost a forked anchor process that unshares mount, UTS and network namespaces,
 * bind-mounts a per-host file over /etc/hosts, sets the host name and then blocks on a pipe until
 * the object closes its end. Code runs on the host in children that first join the anchor's
 * namespaces through /proc/<anchor>/ns, so any join needs the anchor alive. Interfaces and links
 * are made by running ip commands inside the host.
 */
#include "TestHost.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <cstdlib>
#include <stdexcept>

#include "TestUtils.h"

namespace nuvtest {

namespace {

void Check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error("test host: " + what + " failed");
}

// Joins net, UTS and mount namespaces in that order. A failing open or setns returns false,
// possibly after some namespaces were already joined.
bool JoinNamespaces(pid_t anchor)
{
    for (const char* ns : {"net", "uts", "mnt"}) {
        const std::string path = "/proc/" + std::to_string(anchor) + "/ns/" + ns;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, 0) != 0)
            return false;
        close(fd);
    }
    return true;
}

} // namespace

TestHost::TestHost(const std::string& hostName, const std::string& hostsFile)
{
    static int serial = 0;
    m_hostsPath = "/tmp/.testhost-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    WriteFile(m_hostsPath, hostsFile);

    int ready[2], release[2];
    // ready carries the anchor's one-byte verdict to the parent. release is never written: the
    // anchor reads it until EOF, which comes when the parent's end is closed.
    Check(pipe2(ready, O_CLOEXEC) == 0 && pipe2(release, O_CLOEXEC) == 0, "pipe");
    m_anchor = fork();
    Check(m_anchor >= 0, "fork");
    if (m_anchor == 0) {
        close(ready[0]);
        close(release[1]);
        // Nothing else stays open here: a host's anchor must not keep the
        // release end of another host, which would then outlive its object.
        const int low = std::min(ready[1], release[0]);
        const int high = std::max(ready[1], release[0]);
        // The three ranges around low and high spare exactly ready[1] and release[0], besides
        // descriptors 0 to 2.
        close_range(3, low - 1, 0);
        close_range(low + 1, high - 1, 0);
        close_range(high + 1, ~0U, 0);
        // Recursive private propagation keeps the /etc/hosts bind mount from reaching the outer
        // mount namespace.
        const bool ok =
            unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(m_hostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
            sethostname(hostName.data(), hostName.size()) == 0 &&
            std::system("ip link set lo up") == 0;
        const char answer = ok ? '1' : '0';
        (void)!write(ready[1], &answer, 1);
        char byte;
        // Blocks until the parent closes m_release (read returns 0) or the pipe fails; the
        // namespaces stay alive meanwhile.
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    m_release = release[1];
    char answer = '0';
    // If the anchor exits early, ready[1] closes and read returns 0, which counts as failure, as
    // does a '0'.
    const bool started = read(ready[0], &answer, 1) == 1 && answer == '1';
    close(ready[0]);
    if (!started) {
        close(m_release);
        waitpid(m_anchor, nullptr, 0);
        throw std::runtime_error("test host: namespaces could not be set up (root needed)");
    }
}

TestHost::~TestHost()
{
    close(m_release);
    // Closing the release end lets the anchor exit. Waiting reaps it before its mounted hosts file
    // is removed.
    waitpid(m_anchor, nullptr, 0);
    unlink(m_hostsPath.c_str());
}

int TestHost::Run(const std::function<int()>& body) const
{
    return RunInChild([&] { return JoinNamespaces(m_anchor) ? body() : 98; });
}

std::string TestHost::Output(const std::function<std::string()>& body) const
{
    return OutputOfChild(
        [&] { return JoinNamespaces(m_anchor) ? body() : std::string("cannot join the test host"); });
}

ProgramResult TestHost::ProgramOn(const std::function<ProgramResult()>& body) const
{
    // Exit code, size of the output, then the output and the error text.
    const std::string packed = Output([&] {
        const ProgramResult run = body();
        return std::to_string(run.exitCode) + "\n" + std::to_string(run.out.size()) + "\n" +
               run.out + run.err;
    });
    ProgramResult result;
    std::istringstream in(packed);
    int exitCode = -1;
    size_t outSize = 0;
    // Example: exit code 0, output "hi" and error "oops" arrive as "0\n2\nhioops". get consumes
    // the newline after the size, and the rest splits after 2 characters. The min calls keep a
    // short packet from throwing.
    if (!(in >> exitCode >> outSize) || in.get() != '\n') {
        // The child could not run it (it could not join the host, say).
        result.err = packed;
        return result;
    }
    result.exitCode = exitCode;
    const std::string rest = packed.substr(static_cast<size_t>(in.tellg()));
    result.out = rest.substr(0, std::min(outSize, rest.size()));
    result.err = rest.substr(std::min(outSize, rest.size()));
    return result;
}

int TestHost::Shell(const std::string& command) const
{
    // ExitCode is applied twice: first to the status std::system gives, which becomes the child's
    // result, then to the child's wait status that Run returns.
    return ExitCode(Run([&] { return ExitCode(std::system(command.c_str())); }));
}

pid_t TestHost::StartHelper(const std::function<void(int ready)>& body) const
{
    return nuvtest::StartHelper([&](int ready) {
        if (JoinNamespaces(m_anchor))
            body(ready);
    });
}

void TestHost::Enter() const
{
    Check(JoinNamespaces(m_anchor), "entering the host (one thread only)");
}

void TestHost::SetHostsFile(const std::string& content) const
{
    // Written in place: the bind mount keeps pointing at the same file.
    WriteFile(m_hostsPath, content);
}

void TestHost::AddInterface(const std::string& name, const std::string& cidr) const
{
    const std::string peer = name + "p";
    Check(Shell("ip link add " + name + " type veth peer name " + peer + " && ip addr add " +
                cidr + " brd + dev " + name + " && ip link set " + peer + " up && ip link set " +
                name + " up") == 0,
          "interface " + name);
}

namespace {

// Makes the veth pair `name`/`peer` with `peer` in the network namespace of
// `peerPid`, and gives `name` its address.
std::string VethTo(const std::string& name, const std::string& cidr, const std::string& peer,
                   pid_t peerPid)
{
    return "ip link add " + name + " type veth peer name " + peer + " netns " +
           std::to_string(peerPid) + " && ip addr add " + cidr + " brd + dev " + name +
           " && ip link set " + name + " up";
}

// Gives the other end of a pair its address.
std::string PeerUp(const std::string& name, const std::string& cidr)
{
    return "ip addr add " + cidr + " brd + dev " + name + " && ip link set " + name + " up";
}

} // namespace

void TestHost::Link(const TestHost& other, const std::string& name, const std::string& cidr,
                    const std::string& otherName, const std::string& otherCidr) const
{
    // VethTo runs in this host and creates otherName directly in the other host's network
    // namespace, found by its anchor's pid. The other host then addresses it and brings it up.
    Check(Shell(VethTo(name, cidr, otherName, other.m_anchor)) == 0, "link " + name);
    Check(other.Shell(PeerUp(otherName, otherCidr)) == 0, "link " + otherName);
}

void TestHost::LinkHere(const std::string& name, const std::string& cidr,
                        const std::string& hereName, const std::string& hereCidr) const
{
    // Here the peer goes into the caller's own network namespace. Its address is set by
    // std::system in the caller rather than in a host child.
    Check(Shell(VethTo(name, cidr, hereName, getpid())) == 0, "link " + name);
    Check(ExitCode(std::system(PeerUp(hereName, hereCidr).c_str())) == 0, "link " + hereName);
}

} // namespace nuvtest

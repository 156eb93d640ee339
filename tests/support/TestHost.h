// A test host: private mount, UTS and network namespaces held open by a small
// anchor process, with its own host name, its own /etc/hosts and only the
// interfaces the test gives it. Code runs "on" the host in forked children
// that join those namespaces, so several processes (a daemon and its client)
// can share one host, and hosts can be wired together with veth pairs.
// Traffic never leaves the namespaces. Needs root (use inside the sandbox).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "TestUtils.h"

namespace nuvtest {

class TestHost {
public:
    TestHost(const std::string& hostName, const std::string& hostsFile);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Runs `body` in a child inside the host; returns the wait status.
    int Run(const std::function<int()>& body) const;
    // Runs `body` in a child inside the host and returns the text it gives back.
    std::string Output(const std::function<std::string()>& body) const;
    // Runs `body` (a program's run) in a child inside the host and returns
    // its result.
    ProgramResult ProgramOn(const std::function<ProgramResult()>& body) const;
    // Runs a shell command inside the host; returns its exit code.
    int Shell(const std::string& command) const;
    // Starts a helper process inside the host, as StartHelper (TestUtils.h)
    // does outside.
    pid_t StartHelper(const std::function<void(int ready)>& body) const;

    // Replaces the host's /etc/hosts.
    void SetHostsFile(const std::string& content) const;
    // Adds an interface `name` with the address `cidr` (e.g. "10.77.0.5/24").
    void AddInterface(const std::string& name, const std::string& cidr) const;
    // Wires this host to `other` with a veth pair and gives each end its address.
    void Link(const TestHost& other, const std::string& name, const std::string& cidr,
              const std::string& otherName, const std::string& otherCidr) const;
    // The same with the host the calling process runs on (a lab program's,
    // which is no TestHost): `hereName` and `hereCidr` are its end.
    void LinkHere(const std::string& name, const std::string& cidr, const std::string& hereName,
                  const std::string& hereCidr) const;

    // Moves the calling process into the host for good: its network, UTS
    // and mount namespaces. Only a process with one thread can; throws
    // std::runtime_error otherwise. What it starts afterwards runs there.
    void Enter() const;

    pid_t anchor() const { return m_anchor; }

protected:
    // The file behind the host's /etc/hosts (bind-mounted there).
    const std::string& hostsPath() const { return m_hostsPath; }

private:
    pid_t m_anchor = -1;
    int m_release = -1; // closing it ends the anchor and with it the host
    std::string m_hostsPath;
};

} // namespace nuvtest

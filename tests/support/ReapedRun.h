// A command run under nuv-test-reaper, the tool that scripts/test runs
// ctest under (TestReaper.cpp), for the tests of what a run leaves behind:
// the reaper names each process that outlived the command and kills it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ProcessTree.h"
#include "TestUtils.h"

namespace nuvtest {

// What the reaper writes, on a line of its own, before each process that
// outlived its command.
inline constexpr const char* kLeftRunning = "left running by";

class ReapedRun {
public:
    // Starts the reaper with `command`; its output and errors go to files.
    explicit ReapedRun(const std::vector<std::string>& command);
    // Whatever is left of the run is killed.
    ~ReapedRun();
    ReapedRun(const ReapedRun&) = delete;
    ReapedRun& operator=(const ReapedRun&) = delete;

    // The reaper's process id; the command is its first child.
    pid_t pid() const { return m_pid; }
    // The reaper's wait status once it has ended; throws std::runtime_error
    // when it has not ended within `seconds` (scaled).
    int WaitEnd(int seconds);
    std::string Out() const;
    std::string Err() const;
    // The reaper's lines that name a process left running, "" for none.
    std::string LeftRunning() const;
    // The process ids those lines name.
    std::vector<pid_t> LeftPids() const;

private:
    TempDir m_dir;
    pid_t m_pid = -1;
};

} // namespace nuvtest

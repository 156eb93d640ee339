/*
 * Runs a command under the reaper with its output and errors in files of a temporary directory,
 * and reads back the lines in which the reaper names processes left running. WaitEnd reaps the
 * reaper and sets the pid to -1, so the destructor has nothing left to kill; until then, the
 * destructor kills whatever is still below it.
 */
#include "ReapedRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace nuvtest {

ReapedRun::ReapedRun(const std::vector<std::string>& command)
{
    std::vector<std::string> argv = {NUV_TEST_REAPER};
    argv.insert(argv.end(), command.begin(), command.end());
    const int out = open((m_dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open((m_dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    try {
        m_pid = StartProgram(argv, {}, -1, out, err, true);
    } catch (...) {
        close(out);
        close(err);
        throw;
    }
    close(out);
    close(err);
}

ReapedRun::~ReapedRun()
{
    if (m_pid <= 0)
        return;
    // Descendants are killed before the reaper, because once it is gone its children get another
    // parent and are no longer found below m_pid.
    for (const pid_t pid : DescendantsOf(m_pid))
        kill(pid, SIGKILL);
    StopHelper(m_pid, SIGKILL);
}

int ReapedRun::WaitEnd(int seconds)
{
    int status = 0;
    if (!WaitUntil([&] {
            const pid_t ended = waitpid(m_pid, &status, WNOHANG);
            // Polling stops when the reaper is reaped or on any error other than an interrupted
            // call, such as no such child.
            return ended == m_pid || (ended < 0 && errno != EINTR);
        }, seconds))
        throw std::runtime_error("the reaper did not end; its errors:\n" + Err());
    m_pid = -1;
    return status;
}

std::string ReapedRun::Out() const { return ReadFile(m_dir / "out"); }
std::string ReapedRun::Err() const { return ReadFile(m_dir / "err"); }

std::string ReapedRun::LeftRunning() const
{
    std::string lines;
    std::istringstream err(Err());
    for (std::string line; std::getline(err, line);)
        if (line.find(std::string(": ") + kLeftRunning + " '") != std::string::npos)
            lines += line + "\n";
    return lines;
}

std::vector<pid_t> ReapedRun::LeftPids() const
{
    std::vector<pid_t> pids;
    std::istringstream lines(LeftRunning());
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.rfind("': PID ");
        if (at != std::string::npos)
            pids.push_back(std::atoi(line.c_str() + at + 7));
    }
    return pids;
}

} // namespace nuvtest

/*
 * Installs a copy of the recording script in a directory of its own and reads back what the script
 * records beside itself: its calls, one tab-separated line each, and the environment of the last
 * call. A "fail" file in the same directory decides which calls exit with a non-zero code. The two
 * derived classes make the copy reachable, either by putting its directory first on PATH or by
 * writing a wrapper script at a fixed path. Each of their constructors changes PATH or the file
 * system, and its destructor undoes the change.
 */
#include "RecordingSystemctl.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nuvtest {

namespace fs = std::filesystem;

namespace {

// Mode 0755: the copied script and the wrapper are runnable by every user.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;

} // namespace

RecordingProgram::RecordingProgram(const std::string& name) : m_program(m_dir / name)
{
    fs::copy_file(NUV_TEST_SOURCE_DIR "/tests/support/systemctl", m_program);
    fs::permissions(m_program, kExecutable);
}

std::vector<std::vector<std::string>> RecordingProgram::Calls() const
{
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(ReadFile(m_dir / "calls"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> arguments;
        std::istringstream words(line);
        for (std::string word; std::getline(words, word, '\t');)
            arguments.push_back(word);
        calls.push_back(arguments);
    }
    return calls;
}

void RecordingProgram::Fail(const std::string& last, int code)
{
    // The file is appended to, so several failing last arguments can be in force at once, each
    // written as the argument and its code separated by a tab.
    std::ofstream(m_dir / "fail", std::ios::app) << last << '\t' << code << '\n';
}

void RecordingProgram::Succeed() { std::filesystem::remove(m_dir / "fail"); }

std::vector<std::string> RecordingProgram::Environment() const
{
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(m_dir / "environ"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

RecordingProgramOnPath::RecordingProgramOnPath(const std::string& name) : RecordingProgram(name)
{
    const char* path = std::getenv("PATH");
    m_hadPath = path != nullptr;
    m_path = m_hadPath ? path : "";
    setenv("PATH", (dir() + (m_hadPath ? ":" + m_path : "")).c_str(), 1);
}

RecordingProgramOnPath::~RecordingProgramOnPath()
{
    if (m_hadPath)
        setenv("PATH", m_path.c_str(), 1);
    else
        unsetenv("PATH");
}

// The script finds its records beside itself, so the fixed path gets a
// script that runs it from its directory.
RecordingProgramAt::RecordingProgramAt(const std::string& at, const std::string& afterSuccess)
    : RecordingProgram(fs::path(at).filename()), m_at(at), m_kept(at + ".kept-by-test"),
      m_hadProgram(Exists(at))
{
    if (m_hadProgram)
        fs::rename(m_at, m_kept);
    fs::create_directories(fs::path(m_at).parent_path());
    WriteFile(m_at, afterSuccess.empty()
                        ? "#!/bin/sh\nexec '" + path() + "' \"$@\"\n"
                        : "#!/bin/sh\n'" + path() + "' \"$@\" || exit\n" + afterSuccess + "\n");
    fs::permissions(m_at, kExecutable);
}

RecordingProgramAt::~RecordingProgramAt()
{
    // Errors are ignored because a destructor must not throw, and the real program is put back
    // even when the wrapper is already gone.
    std::error_code ignored;
    fs::remove(m_at, ignored);
    if (m_hadProgram)
        fs::rename(m_kept, m_at, ignored);
}

} // namespace nuvtest

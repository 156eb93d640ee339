#include "RecordingSystemctl.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nuvtest {

namespace fs = std::filesystem;

RecordingSystemctl::RecordingSystemctl()
{
    const char* path = std::getenv("PATH");
    m_hadPath = path != nullptr;
    m_path = m_hadPath ? path : "";
    const std::string script = m_dir / "systemctl";
    fs::copy_file(NUV_TEST_SOURCE_DIR "/tests/support/systemctl", script);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    setenv("PATH", (m_dir.path() + (m_hadPath ? ":" + m_path : "")).c_str(), 1);
}

RecordingSystemctl::~RecordingSystemctl()
{
    if (m_hadPath)
        setenv("PATH", m_path.c_str(), 1);
    else
        unsetenv("PATH");
}

std::vector<std::vector<std::string>> RecordingSystemctl::Calls() const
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

void RecordingSystemctl::Fail(const std::string& unit, int code)
{
    std::ofstream(m_dir / "fail", std::ios::app) << unit << '\t' << code << '\n';
}

} // namespace nuvtest

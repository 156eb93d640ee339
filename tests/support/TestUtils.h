// Small helpers shared by the tests.
#pragma once

#include <functional>
#include <string>

namespace nuvtest {

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Runs `body` in a forked child and returns its wait status. The body's
// return value is the child's exit code; an exception exits with 99.
int RunInChild(const std::function<int()>& body);

// The what() text of the exception `body` throws, or "" when it throws none.
std::string ErrorOf(const std::function<void()>& body);

// Exit code of a wait status, or -1 when the child did not exit normally.
int ExitCode(int status);

} // namespace nuvtest

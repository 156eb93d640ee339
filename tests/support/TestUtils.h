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
// Whether anything is at the path (a link is not followed).
bool Exists(const std::string& path);
// The permission bits of the file at the path (a link is followed); a
// missing file is a test failure.
unsigned int ModeOf(const std::string& path);

// Runs `body` in a forked child and returns its wait status. The body's
// return value is the child's exit code; an exception exits with 99.
int RunInChild(const std::function<int()>& body);

// Runs `body` in a forked child and returns the text it produced (at most
// 64 KiB, what a pipe holds), or a note on how the child ended when it
// failed. For tests that change process-wide state (time zone, locale, host
// name, user) and check the outcome as text.
std::string OutputOfChild(const std::function<std::string()>& body);

// The message of the error `body` throws: msg() of an ENUVError, what() of
// another exception, "" when it throws none. For tables of failing calls.
std::string ErrorOf(const std::function<void()>& body);

// Lets the calling process map at most `headroom` more bytes than it has
// now, so that a larger allocation fails; for forked children. False when
// the cap cannot be set.
bool CapAddressSpace(unsigned long headroom);

// Exit code of a wait status, or -1 when the child did not exit normally.
int ExitCode(int status);

// What `body` writes to standard error (the log's default destination).
std::string StderrOf(const std::function<void()>& body);

// Puts the process's log provider and the terminal colours back to their
// defaults: tests that change them share the one provider of the process.
void ResetLogProvider();

} // namespace nuvtest

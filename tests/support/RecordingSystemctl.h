// Recording stand-ins for programs that the code under test runs and that
// must not run where the tests run: systemctl at its fixed path (systemd does
// not run here), and any program at its fixed path or first on PATH. The
// stand-in itself is the script tests/support/systemctl.
#pragma once

#include <string>
#include <vector>

#include "TestUtils.h"

namespace nuvtest {

// The stand-in, installed as `name` in a directory of its own.
class RecordingProgram {
public:
    explicit RecordingProgram(const std::string& name);
    RecordingProgram(const RecordingProgram&) = delete;
    RecordingProgram& operator=(const RecordingProgram&) = delete;

    // The calls so far, in order, each as its arguments.
    std::vector<std::vector<std::string>> Calls() const;
    // Calls whose last argument is `last` exit with `code` from now on.
    void Fail(const std::string& last, int code);
    // Every call exits with 0 again.
    void Succeed();
    // The environment of the last call, "NAME=value" lines sorted.
    std::vector<std::string> Environment() const;

    const std::string& dir() const { return m_dir.path(); }
    // The installed stand-in.
    const std::string& path() const { return m_program; }

private:
    TempDir m_dir;
    std::string m_program;
};

// `name` first on PATH; the destructor gives PATH back.
class RecordingProgramOnPath : public RecordingProgram {
public:
    explicit RecordingProgramOnPath(const std::string& name);
    ~RecordingProgramOnPath();

private:
    std::string m_path;
    bool m_hadPath;
};

// The stand-in runs in place of the program at the fixed path `at` (in the
// test sandbox); the destructor puts back what was there. After a call that
// exits with 0 the shell text `afterSuccess` runs with the call's arguments
// ("$@"), for a stand-in whose success changes what others see.
class RecordingProgramAt : public RecordingProgram {
public:
    explicit RecordingProgramAt(const std::string& at, const std::string& afterSuccess = "");
    ~RecordingProgramAt();

private:
    std::string m_at;
    std::string m_kept; // beside it, where the real program waits
    bool m_hadProgram;
};

// systemctl at "/usr/bin/systemctl", where the system finds it.
class RecordingSystemctl : public RecordingProgramAt {
public:
    RecordingSystemctl() : RecordingProgramAt("/usr/bin/systemctl") {}
};

} // namespace nuvtest

// A recording systemctl first on PATH, for tests of code that drives systemd
// units (systemd does not run where the tests run). The stand-in itself is
// the script tests/support/systemctl.
#pragma once

#include <string>
#include <vector>

#include "TestUtils.h"

namespace nuvtest {

class RecordingSystemctl {
public:
    // Installs the stand-in in a directory of its own and puts that first on
    // PATH; the destructor gives PATH back.
    RecordingSystemctl();
    ~RecordingSystemctl();
    RecordingSystemctl(const RecordingSystemctl&) = delete;
    RecordingSystemctl& operator=(const RecordingSystemctl&) = delete;

    // The calls so far, in order, each as its arguments.
    std::vector<std::vector<std::string>> Calls() const;
    // Calls whose last argument is `unit` exit with `code` from now on.
    void Fail(const std::string& unit, int code);

private:
    TempDir m_dir;
    std::string m_path;
    bool m_hadPath;
};

} // namespace nuvtest

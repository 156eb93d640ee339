// The fixture of the CIFS and NFS client modules' tests, in the test
// sandbox: a core with the real "nuv-config" module and the test build of
// the two modules, installed as the product installs them, with the
// stand-ins of the mount programs (MountStandIns.h); nuvd in the
// foreground, new for each test, keeping the use counters; and logins, each
// a record with a real PAM handle whose conversation keeps what the user is
// told.
//
// A program using it is built with nuv_use_net_home_modules
// (tests/modules/CMakeLists.txt).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ForegroundDaemon.h"
#include "MountStandIns.h"
#include "NUVPamUserExtra.h"
#include "PamTest.h"
#include "TestCore.h"

namespace nuvtest {

// One login: its record, made as the login module makes it, on a PAM handle
// of its own.
struct Login {
    Login(const std::string& user, uid_t uid, gid_t gid, const std::string& homeType = "",
          const std::string& homeServer = "");
    PamHandle pam;
    NUV::nuv_pam_user_extra extra;
};

class NetHomeTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new core whose nuv.conf adds (or replaces) `settings`, with both
    // modules loaded and initialised in "client" mode unless `mode` says
    // otherwise ("" loads them only).
    void StartCore(const std::map<std::string, std::string>& settings = {},
                   const std::string& mode = "client");
    // Writes "/etc/nuv/nuv.conf": the tests' settings with `settings` added
    // or replaced.
    void WriteSettings(const std::map<std::string, std::string>& settings = {});
    // Fires `trigger` for the login inside a PAM call on its handle, as the
    // login module does; `log` receives what was logged.
    bool Fire(const std::string& trigger, Login& login, std::string* log = nullptr);
    // Fires "UnMountFS" as the client's "stop" does.
    bool UnmountAll(std::string* log = nullptr);
    // Starts the daemon, anew when it runs: the counters it kept are lost,
    // as when the client's stop and start restart it.
    void StartDaemon();

    // The stand-ins' mount table and calls (MountStandIns.h).
    std::vector<std::string> Table() const { return mounts->Table(); }
    void Mounted(const std::string& line) { mounts->Mounted(line); }
    std::vector<std::vector<std::string>> Runs() const { return mounts->Runs(); }
    // A use counter as the local daemon holds it.
    int Counter(const std::string& name);
    void SetCounterTo(const std::string& name, int value);

    std::unique_ptr<TestCore> core;
    std::unique_ptr<ForegroundDaemon> daemon;
    std::unique_ptr<MountStandIns> mounts;
    std::string nuvConf; // the settings written last
};

} // namespace nuvtest

// The fixture of the CIFS and NFS client modules' tests, in the test
// sandbox: a core with the real "nuv-config" module and the test build of
// the two modules (which reads the mount table that the stand-ins keep),
// installed as the product installs them; recording stand-ins for
// mount.cifs, mount.nfs4 and umount at their places along the fixed PATH;
// nuvd in the foreground, new for each test, keeping the use counters; and
// logins, each a record with a real PAM handle whose conversation keeps
// what the user is told.
//
// A program using it is built with nuv_use_net_home_modules
// (tests/modules/CMakeLists.txt).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NUVPamUserExtra.h"
#include "PamTest.h"
#include "RecordingSystemctl.h"
#include "TestCore.h"
#include "ForegroundDaemon.h"

namespace nuvtest {

// Where the test build of the modules reads its mount table.
extern const char* const kMountTable;
// "CLIENT_MOUNT_DIR" of the tests.
extern const char* const kMountDir;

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

    // The mount table's lines.
    std::vector<std::string> Table() const;
    // Adds a line to the mount table, as a mount the host made already.
    void Mounted(const std::string& line);
    // A use counter as the local daemon holds it.
    int Counter(const std::string& name);
    void SetCounterTo(const std::string& name, int value);
    // The calls of the stand-ins, each as its program's name and its
    // arguments: those of mount.cifs, then mount.nfs4's, then umount's, each
    // program's in the order they were made.
    std::vector<std::vector<std::string>> Runs() const;

    std::unique_ptr<TestCore> core;
    std::unique_ptr<ForegroundDaemon> daemon;
    std::unique_ptr<RecordingProgramAt> mountCifs;
    std::unique_ptr<RecordingProgramAt> mountNfs;
    std::unique_ptr<RecordingProgramAt> umount;
    std::string nuvConf; // the settings written last
};

} // namespace nuvtest

// Network homes in the test sandbox: this host mounts neither CIFS nor NFS,
// so recording stand-ins take the places of mount.cifs, mount.nfs4 and
// umount and keep a mount table of their own, which the test build of the
// CIFS and NFS client modules reads in place of the kernel's.
//
// A program using it is built with nuv_use_mount_stand_ins
// (tests/CMakeLists.txt). Needs the sandbox.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "RecordingSystemctl.h"

namespace nuvtest {

// Where the test build of the modules reads its mount table.
extern const char* const kMountTable;
// "CLIENT_MOUNT_DIR" of the tests.
extern const char* const kMountDir;

// Installs the test build of both modules into the configurators'
// directory `dir` under the product's file names.
void InstallNetHomeModules(const std::string& dir);

class MountStandIns {
public:
    // The table holds /proc's line alone; the stand-ins go to their places
    // along the fixed PATH: a mount that succeeds adds its line, umount
    // takes the line of its mount point away, `unmountSeconds` after its
    // call. As the real programs, they refuse a caller whose real user id
    // is not 0 (exit code 1).
    explicit MountStandIns(int unmountSeconds = 0);

    // The mount table's lines.
    std::vector<std::string> Table() const;
    // Adds a line to the mount table, as a mount the host made already.
    void Mounted(const std::string& line);
    // The next call of a mount program (`program` "mount", of either file
    // system) or of umount ("umount") that succeeds waits `seconds` before
    // it changes the table, or after it did: a program that hangs.
    void SlowNext(const std::string& program, double seconds, bool beforeTheChange);
    // The process id of that slowed call once it has begun, else 0.
    pid_t SlowedCall(const std::string& program) const;
    // The calls of the stand-ins, each as its program's name and its
    // arguments: those of mount.cifs, then mount.nfs4's, then umount's, each
    // program's in the order they were made.
    std::vector<std::vector<std::string>> Runs() const;

    RecordingProgramAt mountCifs;
    RecordingProgramAt mountNfs;
    RecordingProgramAt umount;
};

} // namespace nuvtest

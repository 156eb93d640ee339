// The mount programs' stand-ins and the mount table they keep.
#include "MountStandIns.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

namespace nuvtest {

const char* const kMountTable = NUV_TEST_MOUNT_TABLE;
const char* const kMountDir = "/run/nuv_home";

namespace {

namespace fs = std::filesystem;

// The shell function that writes a mount table field as the kernel does.
const std::string kEncode =
    R"(enc() { printf '%s' "$1" | sed 's/\\/\\134/g; s/ /\\040/g; s/\t/\\011/g'; })";

// Where a stand-in finds the slowness asked of its next call, and where
// that call leaves its process id.
std::string SlowFile(const std::string& program)
{
    return std::string(kMountTable) + ".slow-" + program;
}

// The shell text that runs `change` of the table with the slowness that
// SlowNext asked of `program`, once: "before S" sleeps S seconds before the
// change, "after S" after it.
std::string Slowed(const std::string& program, const std::string& change)
{
    const std::string slow = SlowFile(program);
    return "when=; secs=0\nif [ -f " + slow + " ]; then read when secs < " + slow + "; rm -f " +
           slow + "; echo $$ > " + slow + ".pid; fi\n[ \"$when\" = before ] && sleep $secs\n" +
           change + " || exit\n[ \"$when\" = after ] && sleep $secs\nexit 0";
}

// As the real programs, the stand-ins take a caller whose real user id is
// not root's for a user, who may not mount or unmount there.
const std::string kRootOnly =
    R"sh([ "$(id -ru)" = 0 ] || { echo "$0: must be superuser" >&2; exit 1; })sh";

// What a stand-in of a mount program adds to the table once it succeeded:
// arguments source, mount point, "-o", options.
std::string MountAdds(const std::string& type)
{
    return kRootOnly + "\n" + kEncode + "\n" +
           Slowed("mount", "printf '%s %s " + type +
                               " rw 0 0\\n' \"$(enc \"$1\")\" \"$(enc \"$2\")\" >> " +
                               kMountTable);
}

// What umount's stand-in takes away, after `seconds`: arguments "-l",
// "-f", mount point.
std::string UnmountTakes(int seconds)
{
    const std::string table = kMountTable;
    const std::string wait = seconds > 0 ? "sleep " + std::to_string(seconds) + "\n" : "";
    return kRootOnly + "\n" + wait + kEncode + "\n" +
           Slowed("umount", "MP=$(enc \"$3\") awk '$2 != ENVIRON[\"MP\"]' " + table + " > " +
                                table + ".new && mv " + table + ".new " + table);
}

} // namespace

void InstallNetHomeModules(const std::string& dir)
{
    fs::create_directories(dir);
    fs::copy_file(NUV_SANDBOX_SMBC_MODULE, dir + "/libnuv-cfg-smbc.so",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(NUV_SANDBOX_NFSC_MODULE, dir + "/libnuv-cfg-nfsc.so",
                  fs::copy_options::overwrite_existing);
}

MountStandIns::MountStandIns(int unmountSeconds)
    : mountCifs("/usr/sbin/mount.cifs", MountAdds("cifs")),
      mountNfs("/usr/sbin/mount.nfs4", MountAdds("nfs4")),
      umount("/usr/sbin/umount", UnmountTakes(unmountSeconds))
{
    fs::create_directories(fs::path(kMountTable).parent_path());
    WriteFile(kMountTable, "proc /proc proc rw 0 0\n");
    for (const char* program : {"mount", "umount"}) {
        fs::remove(SlowFile(program));
        fs::remove(SlowFile(program) + ".pid");
    }
}

void MountStandIns::SlowNext(const std::string& program, double seconds, bool beforeTheChange)
{
    WriteFile(SlowFile(program),
              std::string(beforeTheChange ? "before " : "after ") + std::to_string(seconds) + "\n");
}

pid_t MountStandIns::SlowedCall(const std::string& program) const
{
    const std::string pidFile = SlowFile(program) + ".pid";
    return Exists(pidFile) ? static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str())) : 0;
}

std::vector<std::string> MountStandIns::Table() const
{
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(kMountTable));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

void MountStandIns::Mounted(const std::string& line)
{
    WriteFile(kMountTable, ReadFile(kMountTable) + line + "\n");
}

std::vector<std::vector<std::string>> MountStandIns::Runs() const
{
    std::vector<std::vector<std::string>> runs;
    for (const auto& [name, program] :
         {std::pair<const char*, const RecordingProgramAt*>{"mount.cifs", &mountCifs},
          {"mount.nfs4", &mountNfs},
          {"umount", &umount}})
        for (std::vector<std::string> call : program->Calls()) {
            call.insert(call.begin(), name);
            runs.push_back(call);
        }
    return runs;
}

} // namespace nuvtest

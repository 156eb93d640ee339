// The directory daemon's program object and the objects every one of its
// processes shares by inheritance: the pass mutex, the two wake-up event
// descriptors, the session-child flag and the connection marker.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "INUVCore.h"
#include "NUVApplication.h"

namespace NUV {

class CNUVDRpcSrv;
class CNDTaskThread;

// The daemon's fixed places.
extern const std::string kNuvdRunDir;
extern const std::string kNuvdLogDir;
extern const std::string kNuvdKrbLogDir;
extern const std::string kNuvdLibDir;
extern const std::string kNuvdLockDir;
extern const std::string kNuvdReplayCacheDir;
extern const std::string kNuvdTimestampFile;
extern const std::string kNuvdPidFile;
extern const std::string kNuvdLockFile;

// Exit code of a start that could not prepare its files.
constexpr int kNuvdStartFailed = 111;
// Exit code of a process of the set that ended because the set failed.
constexpr int kNuvdFailed = 101;
// How long the task process, once told to stop or left by its RPC server,
// waits for the pass it is in: a new start serves within 15 s whatever the
// pass waits on.
constexpr std::chrono::seconds kPassGrace{5};

// The program nuvd. With the command "daemon" one start becomes a set of
// processes: the starter forks the RPC server process, which drops to the
// daemon account, and the task process, which stays root, and exits.
// Without a command the calling process serves in the foreground.
class CNUVDaemon : public CNUVApplication {
public:
    CNUVDaemon();
    ~CNUVDaemon() override;

    int Exec() override;
    int SimpleExec() override;
    int Init() override;
    void ShowUsage() override;
    void LoadSettings() override;

    // Whose directories a start takes: root's, the account's of the
    // setting "NUVD_USER", and that of the start.
    struct Owners {
        std::vector<std::pair<uid_t, std::string>> accounts;
        void Add(uid_t uid, const std::string& name);
        bool Accepts(uid_t owner) const;
        // "root", "root or nuvd", "root, nuvd or alt".
        std::string Expected() const;
    };

    // The first step of both ways of running: the log file must be open,
    // the lib directory writable, the set's lock is taken (waiting while another set lives),
    // the replay cache directory is one of `owners`', the event descriptors
    // are made. 0, or kNuvdStartFailed.
    int InitDaemon(const Owners& owners);
    void CloseStartLock();
    // Ends a session process whose connection is over with `code`, doing
    // of its teardown only what reaches outside it.
    [[noreturn]] void EndSessionProcess(int code);

private:
    // The account the RPC server process runs as.
    struct Account {
        std::string user;
        std::string group;
        uid_t uid = 0;
        gid_t gid = 0;
    };

    Account ResolveAccount();
    // The owners of the setting "NUVD_USER".
    Owners SettingOwners() const;
    // Judges the directories Init left to the account of the start: taken
    // when `owners` holds theirs, else refused.
    void SettleDirectories(const Owners& owners);
    // The bodies of the two processes that the starter forks.
    int ServeRpc(const Account& account);
    int RunTasks();
    // The task process's end when its pass has not ended within kPassGrace
    // of the stop; logged at Error, exit code kNuvdFailed.
    [[noreturn]] void EndWithoutThePass();
    // The RPC server process's switch to the account.
    void DropToAccount(const Account& account);

    // Process id of the last fork: -1 before it and in the foreground, 0 in
    // every process forked from the starter.
    int m_forkResult = -1;
    // Held by every process of the set: the lock lives on the open file, so
    // it ends only when the last of them has ended.
    int m_lockFd = -1;
    struct flock m_lock {};
    // Owned by the core's command registry.
    CNUVDRpcSrv* m_daemonCommand = nullptr;
    // Only in the task process.
    std::unique_ptr<CNDTaskThread> m_taskThread;
    // Directories of an account other than root and "NUVD_USER", with their
    // modes, from Init.
    std::vector<std::pair<std::string, mode_t>> m_unsettled;
};

// Held by the task thread around each of its passes.
std::mutex& nuvdmtx();
// Guards the core of the RPC server process, which has no lock of its own,
// between the loop's thread and the local-call thread: the loop holds it to
// reload the settings, the local-call session around each call.
std::mutex& nuvdcoremtx();

// The task event wakes the task process's thread to work its queue, the
// reconfigure event to reconfigure the host. A creator makes its eventfd
// only once; a writer adds 1.
int evDoTasks();
int CreateEvTasks();
int ReleaseEvTasks();
int DoTasks();
int evDoReconf();
int CreateEvReconf();
int ReleaseEvReconf();
int DoReconf();

// The RPC server's watch over the task process, a pipe made before the set
// splits: the task process alone holds its writing end, and says on it that
// it stops before it ends; an end without that is its failure. In the RPC
// server, the reading end (-1 in the foreground and once released), and
// what it tells so far; every other process lets go of it. The task process
// watches the RPC server's end the same way: the processes forked from the
// server let go of its writing end (ReleaseServerWatch).
enum class WatchedProcess { kRunning, kStopped, kEnded };
int TaskProcessWatch();
WatchedProcess ReadTaskProcessWatch();
void ReleaseTaskProcessWatch();
void ReleaseServerWatch();

// Set in every session process of the RPC server.
bool IsNUVDRpcChild();
void SetNUVDRpcChild();

// Closes this process's descriptor of the start lock: a process of the set
// that lives on without the server must not keep a later start waiting.
void CloseStartLock();

// The one daemon object of the process.
CNUVApplication* getApplication();

// The body of main: the daemon object lives until it returns.
int NuvdMain(int argc, char** argv);

// Blocks until the core's termination flag is set (SIGTERM, SIGQUIT), or
// the process that the reading end `watch` of a watch watches has ended;
// what the watch told (kRunning when the flag ended the wait).
WatchedProcess WaitForTermination(INUVCore& core, int watch = -1);

// Loads the settings from the defaults and the file, then sets again the
// values the daemon keeps beside them (its own directory and credential
// cache prefix), which every load drops. Throws what the load throws.
void LoadDaemonSettings(INUVCore& core);

// Reloads the settings (LoadDaemonSettings), for SIGHUP: true when they
// were read anew. One that fails (a file that cannot be read, a refused
// value) leaves the process with the settings it had; the refusal is
// logged at Error, naming the key and the value, and the hang-up counts as
// served, so that the next SIGHUP tries again.
bool ReloadSettings(INUVCore& core);

// Keep the connection marker ("NUV_PRM_CONN_LOCK_FILE") in step with the
// daemon's link to the directory, and tell whether it is there. Only a
// regular file at the name counts; failures are logged, never thrown.
void ChangeConnectionState(INUVCore& core, bool lost);
bool CheckConnectionState(INUVCore& core);

} // namespace NUV

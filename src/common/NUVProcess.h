// Child processes, system services and the client mount point: how the
// system runs other programs, drives systemd units and hands the mounting of
// network homes over to the configurator modules.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "INUVCore.h"

namespace NUV {

// The numbers are part of the interface between libnuv-core and its callers.
enum NUVServiceOperation : int {
    nsoStop = 0,
    nsoStart = 1,
    nsoRestart = 2,
    nsoEnable = 3,
    nsoDisable = 4,
    nsoReload = 5, // systemd units are restarted
};

// Lets the process keep the heap it frees instead of handing it back to the
// system after every large body: bodies of up to a few megabytes come from
// the heap, and up to 8 MiB freed at its top stay mapped. For processes that
// send or take RPC bodies of many kilobytes call after call, where mapping
// and faulting the pages in afresh costs more than the copies themselves
// (and the Kerberos library allocates its own copies). Process-wide: the
// program decides, not a module it loads.
void KeepFreedHeap();

// Runs `cmdline` without a shell: it is split at blanks (a quoted stretch
// stays one argument, without its quotes; two blanks give an empty one) and
// its first word is looked up along PATH. The lines of `in` are fed to the
// child's standard input while it runs; what it writes to its standard
// output and standard error is appended to `out` line by line (a last line
// without its line feed gets one), up to execOutputLimit bytes; the first
// 200 lines are logged to the log file, and a count of the rest. Waits about
// a minute (execPollBudget times 10 ms) unless `noTimeout`; the wait ends as
// soon as the child does. A child with that limit leads a process group of
// its own; at the limit the group gets SIGTERM, after a grace of two seconds
// SIGKILL, and the call returns only once the child is reaped (or a grace
// after SIGKILL has passed). It is killed when its caller is (the calling
// thread ends), and a caller in its terminal's foreground group passes on to
// it the terminal's SIGINT, SIGQUIT and SIGHUP that the core's handlers
// take. A caller whose effective user id is 0 runs the program with real,
// effective and saved user id 0, its effective group id as the real and
// saved one, and its umask with 022 added, whoever started the caller (su
// run by a user); the program of any other caller has the caller's ids and
// umask.
//
// Returns the child's exit code; a program that cannot be started gives 255.
// Throws on an empty command line, when the child cannot be made, when it
// was stopped at its time limit (the error says so) and when it did not end
// by itself.
//
// With input, an output line that differs from the next input line not yet
// met is left out; once the input lines are used up every line is taken.
int ExecCommandInOut(const std::string& cmdline, std::list<std::string>& out,
                     const std::list<std::string>& in, bool noTimeout);
// The output is logged and dropped.
int ExecCommand(const std::string& cmdline, bool noTimeout);
int ExecCommandOut(const std::string& cmdline, std::list<std::string>& out, bool noTimeout);

// Runs the program `argv[0]` with the arguments `argv` (the first one
// included) and exactly the environment `env` ("NAME=value" entries), without
// a shell, as ExecCommandInOut runs a command line. A program name without
// "/" is looked up along the PATH that `env` holds ("/bin:/usr/bin" when it
// holds none), never along the caller's. Results and errors as
// ExecCommandInOut; an empty program name throws ENUVCheckError.
// Log lines and errors name the command by `shown`, the whole argument
// vector when it is empty (arguments that must stay out of the log).
int ExecProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::list<std::string>& out, const std::list<std::string>& in, bool noTimeout,
                const std::string& shown = "");
// The words of a command line as ExecCommandInOut splits it, and the
// process's environment as it hands it on.
std::vector<std::string> CommandWords(const std::string& cmdline);
std::vector<std::string> CurrentEnvironment();

// The executable regular file that `name` names along `path` (a PATH value),
// or "" when there is none; a name holding "/" is given back as it is.
std::string FindProgram(const std::string& name, const std::string& path);

// The PATH that programs run as root on behalf of a caller get.
constexpr const char kSafePath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// How many 10 ms steps a child of ExecCommandInOut gets before it is
// stopped: 6000, a minute. Tests lower it.
extern std::atomic<int> execPollBudget;
// How many bytes of a child's output ExecCommandInOut collects:
// 1 MiB, the most an RPC value may carry; the rest is read and dropped,
// and one Warning says how much. Tests lower it.
extern size_t execOutputLimit;

// Runs "systemctl <verb> <service>" and waits for it without a time limit.
// systemctl is found along kSafePath and runs with only that PATH in its
// environment; its output is logged to the log file.
// Returns 0 on success; otherwise throws, or with `noThrow` returns the wait
// status of systemctl as system(3) gives it.
int ManageService(const std::string& service, NUVServiceOperation op, bool noThrow);

// Hooks kept for callers; the name-service cache needs no handling here.
void RestartNSCD();
void InvalidateNSCD();

// Throws unless `valid` is empty or holds `status`.
void CheckValidExits(const std::string& cmdline, int status, std::list<int>& valid);

// Makes the directory of "CLIENT_MOUNT_DIR" (mode 0755) unless the host
// keeps its homes locally.
void CreateClientMountPoint(INUVCore& core);
// Prepares the mount point and fires "MountFS" with `arg`; throws when a
// handler refuses. Does nothing for local homes with the client switched off.
void MountClientMountPoint(INUVCore& core, const std::string& arg);
// Fires "UnMountFS" with `arg`; a refusal is logged, never thrown.
void UmountClientMountPoint(INUVCore& core, const std::string& arg);

} // namespace NUV

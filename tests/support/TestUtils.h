// Small helpers shared by the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "NUVException.h"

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

// Makes `dir` the working directory until the object goes, then returns to
// the one before.
class WorkingDir {
public:
    explicit WorkingDir(const std::string& dir);
    ~WorkingDir();
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

private:
    int m_previous;
};

// Runs `action` when the scope ends, also when an exception or a failed
// assertion leaves it. The action must not throw.
class AtScopeExit {
public:
    explicit AtScopeExit(std::function<void()> action) : m_action(std::move(action)) {}
    ~AtScopeExit() { m_action(); }
    AtScopeExit(const AtScopeExit&) = delete;
    AtScopeExit& operator=(const AtScopeExit&) = delete;

private:
    std::function<void()> m_action;
};

// A German locale in ISO-8859-1 (German day and month names; bytes such
// as 0xE9, "é", are letters), built once for the program into a directory
// of its own for LOCPATH; empty when the locale sources are not installed.
extern const char* const kGermanLocale;
const std::string& GermanLocaleDir();

// Removes `path` and everything below it, never following links.
void RemoveTree(const std::string& path);

std::string ReadFile(const std::string& path);
// Everything `fd` gives until its end, from its start when it can seek.
std::string ReadAll(int fd);
// How often `what` occurs in `text`, overlaps included.
int Occurrences(const std::string& text, const std::string& what);
void WriteFile(const std::string& path, const std::string& content);
// The indented block of the checkout's README whose lines include
// `marker`, without its indentation: commands as an administrator reads
// them; "" when there is none.
std::string ReadmeBlockWith(const std::string& marker);
// The rows of the first table under the README's heading `heading` (its
// text after the "#" marks), each a list of its cells, trimmed; without
// the table's head and the line under it. None when there is no such
// table.
std::vector<std::vector<std::string>> ReadmeTableUnder(const std::string& heading);
// Whether anything is at the path (a link is not followed).
bool Exists(const std::string& path);
// The permission bits of the file at the path (a link is followed); a
// missing file is a test failure.
unsigned int ModeOf(const std::string& path);

// Runs `body` in a forked child and returns its wait status. The body's
// return value is the child's exit code; an exception exits with 99.
int RunInChild(const std::function<int()>& body);

// Runs `body`(0) .. `body`(count - 1) in as many forked children at once:
// all are forked before any begins, so that they race. Returns their wait
// statuses in that order; a body's return value is its child's exit code,
// an exception exits with 99.
std::vector<int> RunInChildrenAtOnce(int count, const std::function<int(int)>& body);

// Runs `body`(0) .. `body`(count - 1) in as many threads, released
// together once all have started, so that they race; returns when all have
// ended.
void RunInThreadsAtOnce(int count, const std::function<void(int)>& body);

// Runs `body` in a forked child and returns the text it produced, however
// long, or a note on how the child ended when it failed. For tests that change process-wide state (time zone, locale, host
// name, user) and check the outcome as text.
std::string OutputOfChild(const std::function<std::string()>& body);

// The message of the error `body` throws: msg() of an ENUVError, what() of
// another exception, "" when it throws none. For tables of failing calls.
std::string ErrorOf(const std::function<void()>& body);

// The message (msg()) of the error `body` throws when that error is exactly
// of the class Error; otherwise a note naming what it threw, or that it
// threw nothing. For checks of an error's class and text at once.
template <typename Error>
std::string ErrorOfClass(const std::function<void()>& body)
{
    try {
        body();
    } catch (const NUV::ENUVError& e) {
        if (typeid(e) == typeid(Error))
            return e.msg();
        return std::string("another class (") + typeid(e).name() + "): " + e.msg();
    } catch (const std::exception& e) {
        return std::string("another exception: ") + e.what();
    }
    return "no exception";
}

// Lets the calling process map at most `headroom` more bytes than it has
// now, so that a larger allocation fails; for forked children. False when
// the cap cannot be set.
bool CapAddressSpace(unsigned long headroom);

// How many times longer than the bounds written in the tests their waits
// and time windows may take on this machine: NUV_TEST_TIME_FACTOR from the
// environment, a number of at least 1 ("2", "1.5"), or 1 when it is unset.
// ctest's limits grow by the same factor (tests/TestTimeFactor.cmake).
// TimeFactorError() is "" when the value can be used, and otherwise says
// why not; test programs refuse to start then.
double TimeFactor();
std::string TimeFactorError();
// A bound of the tests times TimeFactor(): every wait for an event and
// every window a measured time must fall in takes its bound through here
// (the helpers below do so themselves). As a duration, as seconds, and as
// whole seconds rounded up.
std::chrono::milliseconds Scaled(std::chrono::milliseconds bound);
double Scaled(double seconds);
int ScaledSeconds(int seconds);

// Forks a helper process that outlives the call (a daemon, a service, a
// process holding a file). `body` runs in the child with the write end of a
// close-on-exec pipe and reports that the helper is ready by writing to it,
// closing it, or executing a program; it does not return. The child is
// killed when the test process ends. Returns the child's process id once it
// is ready; throws std::runtime_error, the child reaped, when it ended
// instead or was not ready within kBusyMachineSeconds (scaled).
pid_t StartHelper(const std::function<void(int ready)>& body);
// Sends `sig` to a helper and reaps it; returns its wait status. One that
// has not ended within `seconds` (scaled) has its threads' stacks written to
// standard error and is killed, so a hang shows where it hung instead of
// running into the test's time-out.
int StopHelper(pid_t pid, int sig, int seconds = 60);

// Asks `ready` every 10 ms until it answers true or `seconds` (scaled) have
// passed; its last answer. For conditions that other processes bring about.
bool WaitUntil(const std::function<bool()>& ready, int seconds = 30);

// The ids a process runs with; its saved ids are the effective ones.
struct ProcessIds {
    uid_t realUid;
    uid_t effectiveUid;
    gid_t realGid;
    gid_t effectiveGid;
};
// Those of su that the user nobody ran, when it opens the session: root by
// its effective user id only.
constexpr ProcessIds kSuOfNobody = {65534, 0, 65534, 65534};
// Gives the calling process `ids`. For a forked child of a test run as root:
// the C library changes the ids of every thread. False when they cannot be
// set.
bool TakeIds(const ProcessIds& ids);

// Whether the process `pid` sits in the system call `number` (SYS_...):
// waits there, for a process that is blocked.
bool InSystemCall(pid_t pid, long number);

// The SASL plug-ins that the dynamic loader's lines of a run under
// LD_DEBUG=files say it mapped, by file name up to ".so" ("libgssapiv2").
std::set<std::string> SaslPluginsMapped(const std::string& loaderLines);

// The bound of a wait for what a quiet machine brings about in a second or
// two (a helper's start, a daemon's answer, a counter, a log line): what two
// CPUs busy with other work may take under the sanitizers, before the time
// factor. Only a test that fails waits that long.
constexpr int kBusyMachineSeconds = 60;

// The most lines that a limit of one a minute lets a source write between
// `since` and now: its first, then one for each whole minute. A test that
// counts such lines counts them against the minutes it ran, which a busy
// machine stretches.
int OnceAMinuteAllows(std::chrono::steady_clock::time_point since);

// How long, by its own clock, the last run of a program that logged to a
// file took, from the log's text: seconds from the banner a program writes
// when it opens its log file, once it has started, to the one it writes
// when it closes it, before its exit; -1 without such a pair. A bound that
// the program keeps by its clock is measured here: what its start and its
// exit take (loading, the sanitizers' checks) is seconds on a busy machine.
double LoggedRunSeconds(const std::string& log);

// `prefix` followed by `number` in at least four digits: "u0007".
std::string NumberedName(const char* prefix, int number);

// The names in a directory other than "." and "..".
std::set<std::string> EntryNames(const std::string& dir);

// Exit code of a wait status, or -1 when the child did not exit normally.
int ExitCode(int status);

// Whether the process has ended: gone, or a zombie that its parent (init,
// for an orphan) has not reaped yet.
bool ProcessEnded(pid_t pid);

// What `body` writes to standard error (the log's default destination);
// what it throws passes on, its output dropped.
std::string StderrOf(const std::function<void()>& body);
// Within that body: what it has written to standard error so far, for a
// wait on a line that another thread logs.
std::string StderrSoFar();

// Starts the program `argv` (PATH searched, no shell) with the entries
// "NAME=value" of `env` added to or replacing those of this process. Its
// standard input, output and error are the given descriptors (-1: /dev/null);
// no other descriptor is passed on, and signals start out at their defaults.
// With dieWithParent the program gets SIGKILL when the calling thread ends,
// so it cannot outlive a test program that is killed. Returns its pid; a
// program that cannot be executed exits with 127.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int in, int out, int err, bool dieWithParent);

struct ProgramResult {
    int exitCode = -1; // -1: ended by a signal
    std::string out;
    std::string err;
};

// Runs `argv` as StartProgram does, with `input` on its standard input, and
// waits for it.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {});

// Puts the process's log provider and the terminal colours back to their
// defaults: tests that change them share the one provider of the process.
void ResetLogProvider();

// Standard input reads from /dev/null while the object lives, so that a
// prompt fails at once instead of waiting for somebody at a terminal.
class NoInput {
public:
    NoInput();
    ~NoInput();
    NoInput(const NoInput&) = delete;
    NoInput& operator=(const NoInput&) = delete;

private:
    int m_saved;
};

// Sets an environment variable, or unsets it (a null value), for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace nuvtest

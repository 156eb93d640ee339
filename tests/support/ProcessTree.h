// What a test program starts, and how it ends with the program: a PID
// namespace of the program's own, and the processes below a process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nuvtest {

// Makes every process the program starts end with it, however it ends:
// by itself, by a signal or by ctest's SIGKILL at its limit, which only
// reaches the processes it finds below the one it started. The calling
// process stays outside and waits; its child is the first process of a PID
// namespace of its own, which reaps what is left to it; the rest of the
// program runs in that child's child, in a session and a mount namespace of
// its own with a /proc of the namespace. The kernel ends every process of
// the namespace when its first one ends, which it does once the program
// has ended, or at once by its parent-death signal when the waiting
// process is killed. Daemons that left the program's process tree (a
// systemctl stand-in's, started in sessions of their own) end so too.
// SIGINT, SIGTERM, SIGHUP and SIGQUIT are passed on to the program, and the
// waiting process ends as the program did. Needs root and one thread: the
// first thing a main does. Returns in the program's process; false with the
// reason when it cannot.
bool EnterPidNamespace(std::string* why);

// The process ids of the process's children, zombies included: each one
// that lives while it looks, whatever else starts or ends meanwhile.
std::vector<pid_t> ChildrenOf(pid_t pid);

// The processes below `pid` that have not ended, by the parents /proc
// gives them: its children first, then theirs, and so on.
std::vector<pid_t> DescendantsOf(pid_t pid);

// A process's arguments, separated by blanks; "" once it has gone.
std::string CommandLineOf(pid_t pid);

} // namespace nuvtest

// nuv-test-reaper COMMAND [ARGUMENTS...]: runs the command as a child
// subreaper and fails, naming them, when processes it started outlive it.
// scripts/test runs ctest under it: a test whose daemon left its process
// tree and its end shows up here instead of running on, unseen, for good.
//
// Whatever loses its parent below the command is given to this process.
// Once the command has ended, those of its descendants that still run a
// moment later (time to end for what was being killed) are written to
// standard error with their command lines and killed. The exit code is the
// command's (128 + the signal that ended it), and 1 when it ended well but
// left processes behind. SIGINT, SIGTERM, SIGHUP and SIGQUIT are passed on
// to the command, which decides its end; processes this one did not start
// are not looked at.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProcessTree.h"
#include "ReapedRun.h"
#include "TestUtils.h"

namespace {

volatile sig_atomic_t g_command = 0;

// Reaps what has ended among this process's children.
void ReapEnded()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "%s: cannot become a subreaper: %s\n", argv[0], std::strerror(errno));
        return 2;
    }
    std::string shown;
    for (int i = 1; i < argc; ++i)
        shown += (i > 1 ? " " : "") + std::string(argv[i]);
    const pid_t command = fork();
    if (command < 0) {
        std::perror("fork");
        return 2;
    }
    if (command == 0) {
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
        _exit(127);
    }
    g_command = command;
    struct sigaction pass = {};
    pass.sa_handler = [](int sig) { kill(g_command, sig); };
    sigemptyset(&pass.sa_mask);
    pass.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &pass, nullptr);

    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == command)
            break;
        if (ended < 0 && errno != EINTR) {
            std::perror("waitpid");
            return 2;
        }
    }
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // What was being killed as the command ended has a moment to go.
    std::vector<pid_t> left;
    nuvtest::WaitUntil([&] {
        ReapEnded();
        left = nuvtest::DescendantsOf(getpid());
        return left.empty();
    }, 5);
    if (left.empty())
        return exitCode;
    for (const pid_t pid : left)
        std::fprintf(stderr, "%s: %s '%s': PID %d: %s\n", argv[0], nuvtest::kLeftRunning,
                     shown.c_str(), static_cast<int>(pid), nuvtest::CommandLineOf(pid).c_str());
    std::fprintf(stderr, "%s: %zu processes outlived '%s' (above); they are killed\n", argv[0],
                 left.size(), shown.c_str());
    // By their ids, and again for those that the deaths of their parents
    // hand over meanwhile.
    for (int round = 0; round < 100 && !left.empty(); ++round) {
        for (const pid_t pid : left)
            kill(pid, SIGKILL);
        usleep(10000);
        ReapEnded();
        left = nuvtest::DescendantsOf(getpid());
    }
    return exitCode == 0 ? 1 : exitCode;
}

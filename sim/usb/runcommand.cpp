/*
 * Forks, runs the command in the child and waits in the parent, whose signal handler relays to the
 * child.
 */
#include "runcommand.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace usbsim {

namespace {

volatile sig_atomic_t g_child = 0;

void forwardSignal(int sig)
{
    if (g_child > 0)
        kill(g_child, sig);
}

}  // namespace

int runCommand(const char *tool, char **argv)
{
    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "%s: fork: %s\n", tool, std::strerror(errno));
        return 2;
    }
    if (child == 0) {
        execvp(argv[0], argv);
        std::fprintf(stderr, "%s: cannot run %s: %s\n", tool, argv[0], std::strerror(errno));
        // _exit leaves alone the stdio buffers and exit handlers the child copied from its parent.
        _exit(127);
    }
    g_child = child;
    int status = 0;
    // The handlers are installed without SA_RESTART, so a relayed signal ends waitpid with EINTR
    // and the wait resumes.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "%s: waitpid: %s\n", tool, std::strerror(errno));
            return 2;
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // SIGTERM, 15, becomes 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace usbsim

#include "traced_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "trace_log.h"

namespace figures {

traced_program::traced_program(const char *path, const char *argument, const std::string &display,
                               const std::string &trace_path) {
    launched_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("LD_PRELOAD", TRACE_LIBRARY, 1);
        setenv(trace::file_variable, trace_path.c_str(), 1);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        execl(path, path, argument, nullptr);
        _exit(127);
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

traced_program::~traced_program() {
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(pidfd_);
}

bool traced_program::exits_cleanly_within(std::chrono::milliseconds limit) {
    pollfd p = {pidfd_, POLLIN, 0};
    if (!status_ && poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        int raw = 0;
        waitpid(pid_, &raw, 0);
        status_ = raw;
    }
    return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
}

}  // namespace figures

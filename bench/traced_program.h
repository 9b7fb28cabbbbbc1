// A program on the benchmark's X server with the tracer preloaded, its output thrown away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace figures {

// Ended with SIGKILL if it is still running when this goes; its exit is watched through a
// pidfd, so that it is timed to the moment.
class traced_program {
  public:
    // `argument` may be null, for none.
    traced_program(const char *path, const char *argument, const std::string &display,
                   const std::string &trace_path);
    ~traced_program();
    traced_program(const traced_program &) = delete;
    traced_program &operator=(const traced_program &) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Just before the fork that execs it.
    [[nodiscard]] std::chrono::steady_clock::time_point launched() const { return launched_; }

    // True if it ends within `limit`, and with exit code 0.
    bool exits_cleanly_within(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::chrono::steady_clock::time_point launched_;
    std::optional<int> status_;
};

}  // namespace figures

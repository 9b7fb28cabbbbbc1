// A program on the benchmark's X server with the tracer preloaded, its output thrown away,
// started and ended through the launcher the tests use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "process.h"

namespace figures {

// Killed if it is still running when this goes; its end is watched through a pidfd, so that
// it is timed to the moment.
class traced_program {
  public:
    // `argument` may be null, for none.
    traced_program(const char *path, const char *argument, const std::string &display,
                   const std::string &trace_path);

    [[nodiscard]] pid_t pid() const { return process_.pid(); }
    // Just before the fork that starts it.
    [[nodiscard]] std::chrono::steady_clock::time_point launched() const {
        return process_.started_at();
    }

    // True if it ends within `limit`, and with exit code 0.
    bool exits_cleanly_within(std::chrono::milliseconds limit);
    // SIGTERM, and SIGKILL if it has not ended within a second; collected either way.
    void stop() { process_.stop(std::chrono::seconds(1)); }

  private:
    e2e::process process_;
};

}  // namespace figures

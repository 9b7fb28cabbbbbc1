// The program under test, started against an X server as a user starts it, and what the kernel
// says of it while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "x_server.h"

namespace e2e {

using std::chrono::milliseconds;

// A home directory of its own for the program, holding the library's configuration file.
class scratch_home {
  public:
    explicit scratch_home(const std::string &allegro_config);
    [[nodiscard]] const std::string &path() const { return dir_.path(); }

  private:
    scratch_dir dir_;
};

// The program under test, its stderr collected.
class demo_process {
  public:
    // `display` of nullopt runs it with DISPLAY unset.
    explicit demo_process(const std::optional<std::string> &display,
                          const launch_options &options = {});
    ~demo_process();
    demo_process(const demo_process &) = delete;
    demo_process &operator=(const demo_process &) = delete;

    [[nodiscard]] pid_t pid() const;
    // Sends it a signal while it has not been collected; false once it has.
    bool send(int signal_number);
    exit_status wait_for_exit(milliseconds limit);
    [[nodiscard]] bool running();
    std::string stderr_text();
    // The processes it has started and that still run.
    [[nodiscard]] std::vector<pid_t> children() const;
    // Processor time used so far (user + system), from the kernel's accounting.
    [[nodiscard]] std::chrono::microseconds cpu_time() const;

  private:
    std::unique_ptr<process> program_;
};

// The fields of a /proc/.../stat file (of a process or a thread) after the command name, the
// first being the state; empty if it cannot be read.
std::vector<std::string> stat_fields(const std::string &stat_path);
// User plus system time from those fields, in clock ticks.
long long stat_cpu_ticks(const std::vector<std::string> &fields);

// True while `pid` runs (a zombie has ended).
bool process_alive(pid_t pid);

}  // namespace e2e

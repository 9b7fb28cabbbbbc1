// The one way the tests and the benchmarks start a process: an exact environment, optionally as
// another user, its standard streams where the caller wants them, and an end that is always
// collected. Whatever is started dies with the process that started it, so nothing outlives a
// failed or crashed test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using environment = std::vector<std::pair<std::string, std::string>>;

// This process's own environment with `changes` made in order: a value sets its variable, an
// empty value removes it.
environment own_environment_with(const environment &changes);

// A user to run as: a compositor that will not run as root, or a program run as a desktop
// user would run it.
struct account {
    uid_t uid = 0;
    gid_t gid = 0;
};
// The machine's account of that name, if it has one.
std::optional<account> account_named(const std::string &name);

// Where one of the child's standard streams goes. Standard input is only ever discarded
// (/dev/null) or inherited.
struct stream {
    enum class kind { discard, inherit, capture, descriptor };
    kind where = kind::discard;
    int fd = -1;  // for `descriptor`: one of the caller's, a log file say

    static stream discard() { return {}; }
    static stream inherit() { return {kind::inherit, -1}; }
    // Into a pipe the process object reads: stdout_text(), stderr_text(), read_line().
    static stream capture() { return {kind::capture, -1}; }
    static stream into(int fd) { return {kind::descriptor, fd}; }
};

struct launch_plan {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a slash
    environment env;                // the whole of it: nothing else is passed on
    std::optional<account> as;      // switched to before exec
    stream in = stream::discard();
    stream out = stream::discard();
    stream err = stream::discard();
    long open_files_limit = 0;     // RLIMIT_NOFILE, if set
    long address_space_limit = 0;  // RLIMIT_AS in bytes, if set
    // Ignored from the start, as nohup or a shell's background job leaves them; every other
    // signal starts at its default action.
    std::vector<int> ignored_signals;
};

struct exit_status {
    bool exited = false;  // false: still running at the deadline
    int code = -1;        // exit code, when it exited normally
    int signal = 0;       // the signal that ended it, if one did
    bool core_dumped = false;
};
std::string describe(const exit_status &s);

// A file descriptor, closed when this goes.
class descriptor {
  public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    ~descriptor() { reset(); }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool open() const { return fd_ >= 0; }
    void reset(int fd = -1);

  private:
    int fd_;
};

// A started process, killed and collected when this goes if it has not ended by then. Signals
// go only to its own PID, and never once it has been collected, when the PID may be another's.
class process {
  public:
    // Throws std::runtime_error when it cannot be started; a program that is missing or cannot
    // be run as the user ends at once with code 127 or 126.
    explicit process(const launch_plan &plan);
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Just before the fork that starts it.
    [[nodiscard]] std::chrono::steady_clock::time_point started_at() const { return started_at_; }

    [[nodiscard]] bool running();
    // Its end, or `exited` false if it still runs after `limit`; captured output is read
    // meanwhile, so that a full pipe cannot hold it up.
    exit_status wait(std::chrono::milliseconds limit);
    // Sends `signal_number` while it has not been collected; false once it has.
    bool send(int signal_number);
    // SIGKILL, then collects it.
    void kill_now();
    // SIGTERM, and SIGKILL if it has not ended within `grace`.
    void stop(std::chrono::milliseconds grace);

    // What it has written so far to captured streams.
    std::string stdout_text();
    std::string stderr_text();
    // The next line of its captured stdout, without the newline, or nullopt if none comes
    // within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);

  private:
    struct captured {
        descriptor fd;
        std::string text;
    };
    // Reads what is ready on the captured streams, waiting up to `limit` for something to be.
    void read_ready(std::chrono::milliseconds limit);
    bool collect(bool block);

    pid_t pid_ = -1;
    descriptor pidfd_;  // readable once it has ended
    std::chrono::steady_clock::time_point started_at_;
    captured out_;
    captured err_;
    std::optional<exit_status> status_;
};

}  // namespace e2e

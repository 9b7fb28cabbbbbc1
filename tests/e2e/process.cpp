/*
 * Starts a program by fork and exec and follows it to its end. The constructor prepares strings,
 * pipes and descriptors before the fork, so that the child only has to make system calls.
 * Afterwards the parent polls a pidfd and the capture pipes, gathering output into buffers that
 * the text getters and read_line share. The child is reaped in collect alone, which stores the
 * status; once that is set, no more signals are sent, as the PID may be reused.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace e2e {

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// The descriptors the child's standard streams are taken from, made before the fork; -1
// leaves the child's own in place.
struct child_streams {
    int in = -1;
    int out = -1;
    int err = -1;
};

// The descriptor the child gets for `s`. For a capture, the pipe's ends are made here: the read
// end is ours to keep, the write end ours to close once the child has its copy.
int child_end(const stream &s, const descriptor &null_fd, descriptor &read_end,
              descriptor &write_end) {
    switch (s.where) {
        case stream::kind::discard:
            return null_fd.get();
        case stream::kind::inherit:
            return -1;
        case stream::kind::descriptor:
            // Stays the caller's: it is neither owned nor closed here.
            return s.fd;
        case stream::kind::capture: {
            int ends[2];
            // Close-on-exec keeps both ends out of started programs; a stray copy of the write end
            // would keep the reader from ever seeing the end of the stream.
            if (pipe2(ends, O_CLOEXEC) != 0) {
                throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
            }
            read_end.reset(ends[0]);
            write_end.reset(ends[1]);
            // The read end alone, so that drain can stop at an empty pipe while the child's writes
            // still block as usual.
            fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
            return write_end.get();
        }
    }
    return -1;
}

void set_limit(int resource, long value) {
    if (value > 0) {
        // Soft and hard limit alike, so that an unprivileged program cannot raise it again. Zero
        // or less keeps the inherited limit.
        const rlimit r = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
        setrlimit(resource, &r);
    }
}

// In the child, between fork and exec: only calls that are safe there, everything else
// prepared before the fork.
[[noreturn]] void become_program(const launch_plan &plan, const child_streams &fds, pid_t parent,
                                 char *const *argv, char *const *envp) {
    const auto place = [](int from, int to) {
        // dup2 onto itself would leave close-on-exec set.
        if (from == to) {
            fcntl(to, F_SETFD, 0);
        } else if (from >= 0) {
            // The copy has close-on-exec clear, so it survives the exec while the original is
            // closed. For -1 neither branch runs.
            dup2(from, to);
        }
    };
    place(fds.in, STDIN_FILENO);
    place(fds.out, STDOUT_FILENO);
    place(fds.err, STDERR_FILENO);
    // A fresh signal state: nothing held or ignored that the test runner holds or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, unlike handlers, so they are reset by hand. The
    // call fails for SIGKILL and SIGSTOP, which cannot be changed anyway.
    for (int s = 1; s < NSIG; ++s) {
        signal(s, SIG_DFL);
    }
    for (const int s : plan.ignored_signals) {
        signal(s, SIG_IGN);
    }
    // Before the switch of user, since raising a hard limit needs the privilege that the switch
    // may give up.
    set_limit(RLIMIT_NOFILE, plan.open_files_limit);
    set_limit(RLIMIT_AS, plan.address_space_limit);
    // The user goes last: once root is given up, the groups can no longer be changed.
    if (plan.as &&
        (setgroups(0, nullptr) != 0 || setgid(plan.as->gid) != 0 || setuid(plan.as->uid) != 0)) {
        // Not exit(), which would run the parent's exit handlers and flush its copied stdio
        // buffers a second time.
        _exit(126);
    }
    // After the switch of user, which clears it; and the parent may have gone before it was set.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(126);
    }
    // The PATH searched is this process's own, not the one in envp.
    execvpe(argv[0], argv, envp);
    _exit(127);
}

exit_status decode_status(int raw) {
    exit_status s;
    s.exited = true;
    // A signalled process keeps code -1: an end by SIGTERM gives code -1 and signal 15.
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
        s.core_dumped = WCOREDUMP(raw);
    }
    return s;
}

// Reads what `fd` holds now; false once its writers are all gone.
bool drain(int fd, std::string &into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
        } else {
            // An empty pipe or an interrupted read means more may come; zero bytes or another
            // error counts as the end.
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }
}

}  // namespace

void descriptor::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

environment own_environment_with(const environment &changes) {
    environment env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The first equals sign ends the name, so "A=b=c" is A with the value "b=c". Entries
        // without one are dropped.
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            env.emplace_back(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    for (const auto &change : changes) {
        // Removes the name before adding it, so no duplicates remain and the later of two changes
        // to a variable wins.
        std::erase_if(env, [&change](const auto &kv) { return kv.first == change.first; });
        if (!change.second.empty()) {
            env.push_back(change);
        }
    }
    return env;
}

std::optional<account> account_named(const std::string &name) {
    const passwd *entry = getpwnam(name.c_str());
    if (entry == nullptr) {
        return std::nullopt;
    }
    // Copied out at once, as the entry lies in storage that the next lookup may overwrite.
    return account{entry->pw_uid, entry->pw_gid};
}

std::string describe(const exit_status &s) {
    if (!s.exited) {
        return "still running";
    }
    return s.signal != 0 ? "signal " + std::to_string(s.signal) + (s.core_dumped ? " (core)" : "")
                         : "exit code " + std::to_string(s.code);
}

process::process(const launch_plan &plan) {
    if (plan.argv.empty()) {
        throw std::runtime_error("nothing to run");
    }
    std::vector<std::string> env_strings;
    for (const auto &[name, value] : plan.env) {
        env_strings.push_back(name + "=" + value);
    }
    std::vector<char *> argv;
    for (const std::string &a : plan.argv) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    // Pointers are taken only now that env_strings is complete; growing it would move the strings
    // and leave them dangling.
    for (std::string &e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const descriptor null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    descriptor out_write;
    descriptor err_write;
    child_streams fds;
    fds.in = plan.in.where == stream::kind::inherit ? -1 : null_fd.get();
    fds.out = child_end(plan.out, null_fd, out_.fd, out_write);
    fds.err = child_end(plan.err, null_fd, err_.fd, err_write);
    const pid_t parent = getpid();
    started_at_ = steady::now();
    // On Linux the parent-death signal follows the thread that forks, not the whole process, so a
    // program started from a short-lived thread is killed when that thread ends.
    pid_ = fork();
    if (pid_ == 0) {
        become_program(plan, fds, parent, argv.data(), envp.data());
    }
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    // The child is not yet reaped, so the PID is still its own. Where the kernel lacks the call,
    // -1 leaves the descriptor closed and read_ready looks every 5 ms instead.
    pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
}

process::~process() { kill_now(); }

bool process::collect(bool block) {
    // A PID can be reaped just once, so later calls answer from the stored status.
    if (status_) {
        return true;
    }
    int raw = 0;
    if (waitpid(pid_, &raw, block ? 0 : WNOHANG) != pid_) {
        return false;
    }
    status_ = decode_status(raw);
    return true;
}

bool process::running() { return !collect(false); }

void process::read_ready(milliseconds limit) {
    std::vector<pollfd> watched;
    for (const descriptor *fd : {&pidfd_, &out_.fd, &err_.fd}) {
        if (fd->open()) {
            watched.push_back({fd->get(), POLLIN, 0});
        }
    }
    // Without a pidfd its end is noticed only by looking again.
    const milliseconds step = pidfd_.open() ? limit : std::min(limit, milliseconds(5));
    // The result is not needed: the pipes do not block, so each open one is simply drained below.
    poll(watched.data(), watched.size(), static_cast<int>(step.count()));
    for (captured *c : {&out_, &err_}) {
        if (c->fd.open() && !drain(c->fd.get(), c->text)) {
            // Closed at its end, or poll would report the hang-up at once each time and the wait
            // would spin.
            c->fd.reset();
        }
    }
}

exit_status process::wait(milliseconds limit) {
    const auto deadline = steady::now() + limit;
    while (!collect(false)) {
        // Rounded up, so that a last 0.4 ms becomes a 1 ms wait and not an early timeout. As
        // collect runs first, a limit of 0 is a plain check.
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady::now());
        if (left <= milliseconds(0)) {
            return {};
        }
        read_ready(left);
    }
    // Picks up what was written between the last read and the end.
    read_ready(milliseconds(0));
    return *status_;
}

bool process::send(int signal_number) {
    // A child that ends after this check stays a zombie with its PID until collected, so the
    // signal cannot reach a stranger. The first test keeps kill from getting 0 or -1, which
    // address whole groups of processes.
    if (pid_ <= 0 || collect(false)) {
        return false;
    }
    return kill(pid_, signal_number) == 0;
}

void process::kill_now() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        // May block, as SIGKILL can be neither caught nor ignored.
        collect(true);
    }
}

void process::stop(milliseconds grace) {
    if (send(SIGTERM) && !wait(grace).exited) {
        kill_now();
    }
}

std::string process::stdout_text() {
    read_ready(milliseconds(0));
    // Lines already taken by read_line are no longer in it.
    return out_.text;
}

std::string process::stderr_text() {
    read_ready(milliseconds(0));
    return err_.text;
}

std::optional<std::string> process::read_line(milliseconds limit) {
    const auto deadline = steady::now() + limit;
    for (;;) {
        // Looked for before the deadline, so a buffered line is returned even with a limit of 0.
        const auto newline = out_.text.find('\n');
        if (newline != std::string::npos) {
            std::string line = out_.text.substr(0, newline);
            out_.text.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady::now());
        // Text without a final newline is not returned as a line; it stays in the buffer for
        // stdout_text.
        if (!out_.fd.open() || left <= milliseconds(0)) {
            return std::nullopt;
        }
        // Only the stream: the process's end is no reason to stop reading what it wrote.
        pollfd ready = {out_.fd.get(), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
        if (!drain(out_.fd.get(), out_.text)) {
            out_.fd.reset();
        }
    }
}

}  // namespace e2e

// The whole cost of the real program, against a floor, in one run on one private Xvfb.
//
// The floor (bench/floor.cpp) and palcycle take turns on the same server, each for the same
// span of cycling, so that both meet the same machine. For each the kernel's own accounting
// gives the processor time of every thread of the program and of the X server, and their
// voluntary context switches (each one a sleep, so a wake-up after it) and preemptions. A
// tracer preloaded into palcycle times every palette load; the X server's own frame counter
// gives the vblanks over the same span, so rotations and vblanks are both counted, not sampled.
// Then palcycle is started several more times to time start to first picture and last key to
// exit, and the tracer tells how much of the latter is the key being seen and how much the
// teardown. Prints figures and which targets they meet; it passes no other judgement.
//
// Usage: demo_figures [SECONDS_PER_TURN [ROUNDS [KEY_RUNS]]], by default 22 s, 3 and 10.
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/present.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "trace_log.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

// Targets for the figures, at 60 Hz.
constexpr double most_cost_against_floor = 1.00;
constexpr double most_wakeups_per_second = 70;
constexpr double most_key_seen_ms = 17;

double seconds_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double ms_between(steady::time_point a, steady::time_point b) {
    return 1000 * seconds_between(a, b);
}

steady::time_point from_ns(std::int64_t ns) {
    return steady::time_point(
        std::chrono::duration_cast<steady::duration>(std::chrono::nanoseconds(ns)));
}

// ---- The kernel's accounting of one thread, and of every thread of a process.

struct thread_stats {
    std::string name;
    long long cpu_ns = 0;     // time on a processor, exact, from schedstat
    long long cpu_ticks = 0;  // user + system from stat, sampled at the kernel's tick
    long long voluntary = 0;
    long long preempted = 0;

    // The counts only; the name stays.
    thread_stats &operator+=(const thread_stats &o) {
        cpu_ns += o.cpu_ns;
        cpu_ticks += o.cpu_ticks;
        voluntary += o.voluntary;
        preempted += o.preempted;
        return *this;
    }
    thread_stats &operator-=(const thread_stats &o) {
        cpu_ns -= o.cpu_ns;
        cpu_ticks -= o.cpu_ticks;
        voluntary -= o.voluntary;
        preempted -= o.preempted;
        return *this;
    }
};

using process_stats = std::map<int, thread_stats>;

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

thread_stats read_thread(const std::string &task) {
    thread_stats t;
    t.name = read_text(task + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') {
        t.name.pop_back();
    }
    t.cpu_ticks = stat_cpu_ticks(stat_fields(task + "/stat"));
    std::istringstream(read_text(task + "/schedstat")) >> t.cpu_ns;
    std::istringstream status(read_text(task + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
            t.voluntary = std::stoll(line.substr(line.find(':') + 1));
        } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
            t.preempted = std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return t;
}

process_stats read_process(pid_t pid) {
    process_stats out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return out;
    }
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            out[std::atoi(entry->d_name)] = read_thread(tasks + "/" + entry->d_name);
        }
    }
    closedir(dir);
    return out;
}

// What each thread (by name, the first thread named "main") did between two readings.
std::map<std::string, thread_stats> difference(const process_stats &before,
                                               const process_stats &after, pid_t pid) {
    std::map<std::string, thread_stats> out;
    for (const auto &[tid, a] : after) {
        const auto b = before.find(tid);
        thread_stats d = a;
        if (b != before.end()) {
            d -= b->second;
        }
        const std::string name = tid == pid ? "main" : a.name;
        thread_stats &sum = out[name];
        sum.name = name;
        sum += d;
    }
    return out;
}

thread_stats total(const std::map<std::string, thread_stats> &threads) {
    thread_stats sum;
    for (const auto &[name, t] : threads) {
        sum += t;
    }
    return sum;
}

// ---- The X server and the programs.

class traced_log {
  public:
    traced_log() {
        // Memory-backed, so that the program never waits on the disk when it writes to it.
        char name[] = "/dev/shm/palcycle-trace-XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        if (fd_ < 0 || ftruncate(fd_, sizeof(trace::log)) != 0) {
            throw std::runtime_error("cannot make the trace file");
        }
        void *mapped =
            mmap(nullptr, sizeof(trace::log), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapped == MAP_FAILED) {
            throw std::runtime_error("cannot map the trace file");
        }
        log_ = static_cast<trace::log *>(mapped);
    }
    ~traced_log() {
        munmap(log_, sizeof(trace::log));
        close(fd_);
        unlink(path_.c_str());
    }
    traced_log(const traced_log &) = delete;
    traced_log &operator=(const traced_log &) = delete;

    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] const trace::log &log() const { return *log_; }

  private:
    int fd_ = -1;
    std::string path_;
    trace::log *log_ = nullptr;
};

// A program under the benchmark's X server, ended with SIGKILL if it is still running when
// this goes; its exit is watched through a pidfd, so that it is timed to the moment.
class program {
  public:
    program(const char *path, const std::string &display, const std::string &trace_path) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setenv("DISPLAY", display.c_str(), 1);
            if (!trace_path.empty()) {
                setenv("LD_PRELOAD", TRACE_LIBRARY, 1);
                setenv(trace::file_variable, trace_path.c_str(), 1);
            }
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            execl(path, path, nullptr);
            _exit(127);
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~program() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(pidfd_);
    }
    program(const program &) = delete;
    program &operator=(const program &) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The exit status, or nothing if it is still running after `limit`.
    std::optional<int> wait_for_exit(milliseconds limit) {
        pollfd p = {pidfd_, POLLIN, 0};
        if (!status_ && poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            int raw = 0;
            waitpid(pid_, &raw, 0);
            status_ = raw;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// The vblanks of a window, as the X server's Present extension counts and stamps them.
class vblank_clock {
  public:
    // The clock keeps a small window of its own: Present requests from a second client on the
    // program's own window change how Xvfb answers the program's.
    explicit vblank_clock(const std::string &display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t override_redirect = 1;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
        xcb_map_window(connection_, window_);
        const std::uint32_t eid = xcb_generate_id(connection_);
        events_ = xcb_register_for_special_xge(connection_, &xcb_present_id, eid, nullptr);
        xcb_present_select_input(connection_, eid, window_, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
        xcb_flush(connection_);
    }
    ~vblank_clock() {
        xcb_unregister_for_special_event(connection_, events_);
        xcb_disconnect(connection_);
    }
    vblank_clock(const vblank_clock &) = delete;
    vblank_clock &operator=(const vblank_clock &) = delete;

    struct vblank {
        std::uint64_t msc;  // the frame counter
        std::uint64_t ust;  // when it happened: µs of CLOCK_MONOTONIC
    };

    // Waits for the screen's next vblank, which the program sees at the same moment.
    std::optional<vblank> next() {
        xcb_present_notify_msc(connection_, window_, 0, 0, 1, 0);
        xcb_flush(connection_);
        xcb_generic_event_t *event = xcb_wait_for_special_event(connection_, events_);
        if (event == nullptr) {
            return std::nullopt;
        }
        const auto *complete = reinterpret_cast<xcb_present_complete_notify_event_t *>(event);
        const vblank result{complete->msc, complete->ust};
        std::free(event);
        return result;
    }

  private:
    xcb_connection_t *connection_;
    xcb_window_t window_ = 0;
    xcb_special_event_t *events_ = nullptr;
};

// The program's window once it shows the stripes, with the time that happened.
struct first_picture {
    std::optional<unsigned long> window;
    steady::time_point shown;
};

first_picture wait_for_first_picture(x_client &client) {
    first_picture f;
    f.window = poll_until(20s, [&] { return client.find_demo_window(); });
    if (f.window && wait_for_stripes(client, *f.window, 20s).ok) {
        f.shown = steady::now();
    } else {
        f.window.reset();
    }
    return f;
}

// ---- One turn of cycling.

struct turn {
    double seconds = 0;
    std::map<std::string, thread_stats> program_threads;
    std::map<std::string, thread_stats> server_threads;
    std::uint64_t vblanks = 0;
    std::uint64_t rotations = 0;    // palcycle only: palette loads between the two vblanks
    std::uint64_t screen_puts = 0;  // palcycle only: over the span
    double longest_gap_ms = 0;      // palcycle only: between two loads in the span
};

// Loads that followed the vblanks from the one at `first_ust` to the one before `last_ust` (µs
// of CLOCK_MONOTONIC, as the server stamps them), and the longest time between two of them. The
// server's timers keep milliseconds, so a notification can leave a little before its stamp;
// each end of the span is taken half a frame later, which still gives every load to the frame
// it belongs to.
void count_rotations(const trace::log &log, std::uint64_t first_ust, std::uint64_t last_ust,
                     turn &t) {
    const std::uint64_t loads = log.palette_loads;
    const std::uint64_t oldest = loads > trace::log::capacity ? loads - trace::log::capacity : 0;
    const auto half_frame_ns = static_cast<std::int64_t>((last_ust - first_ust) * 500 / t.vblanks);
    const auto span_start_ns = static_cast<std::int64_t>(first_ust) * 1000 + half_frame_ns;
    const auto span_end_ns = static_cast<std::int64_t>(last_ust) * 1000 + half_frame_ns;
    std::int64_t previous = 0;
    for (std::uint64_t n = oldest; n < loads; ++n) {
        const std::int64_t at = log.load_ns[n % trace::log::capacity];
        if (at > span_start_ns && at <= span_end_ns) {
            ++t.rotations;
            if (previous != 0) {
                t.longest_gap_ms =
                    std::max(t.longest_gap_ms, static_cast<double>(at - previous) / 1e6);
            }
            previous = at;
        }
    }
}

std::optional<turn> run_turn(x_server &server, x_client &client, vblank_clock &vblanks,
                             bool palcycle, std::chrono::seconds span) {
    std::optional<traced_log> log;
    if (palcycle) {
        log.emplace();
    }
    program p(palcycle ? PALCYCLE_PROGRAM : FLOOR_PROGRAM, server.display(),
              palcycle ? log->path() : "");
    const first_picture shown = wait_for_first_picture(client);
    if (!shown.window) {
        std::fprintf(stderr, "%s showed no stripes\n", palcycle ? "palcycle" : "floor");
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    // Half a frame on, the program has loaded the palette for that vblank.
    const auto msc_before = vblanks.next();
    std::this_thread::sleep_for(8ms);
    const std::uint64_t puts_before = palcycle ? std::uint64_t{log->log().screen_puts} : 0;
    const auto program_before = read_process(p.pid());
    const auto server_before = read_process(server.pid());
    const auto start = steady::now();
    std::this_thread::sleep_for(span);
    const auto msc_after = vblanks.next();
    std::this_thread::sleep_for(8ms);
    const auto program_after = read_process(p.pid());
    const auto server_after = read_process(server.pid());
    const auto end = steady::now();
    const std::uint64_t puts = palcycle ? std::uint64_t{log->log().screen_puts} : 0;
    if (!msc_before || !msc_after) {
        return std::nullopt;
    }
    turn t;
    t.seconds = seconds_between(start, end);
    t.program_threads = difference(program_before, program_after, p.pid());
    t.server_threads = difference(server_before, server_after, server.pid());
    t.vblanks = msc_after->msc - msc_before->msc;
    t.screen_puts = puts - puts_before;
    if (palcycle && t.vblanks > 0) {
        count_rotations(log->log(), msc_before->ust, msc_after->ust, t);
    }
    return t;
}

// ---- Start and end of the real program.

struct key_run {
    double start_to_first_picture_ms;
    double last_key_to_exit_ms;
    double key_seen_ms;  // last key to the program seeing it
    double teardown_ms;  // from then to the exit
};

std::optional<key_run> run_keys(x_server &server, x_client &client, int run) {
    traced_log log;
    const auto launched = steady::now();
    program p(PALCYCLE_PROGRAM, server.display(), log.path());
    const first_picture shown = wait_for_first_picture(client);
    if (!shown.window) {
        return std::nullopt;
    }
    client.tap(XK_space);
    if (!wait_for_rings(client, *shown.window, 5s).ok) {
        return std::nullopt;
    }
    // Steps of 1.7 ms move the last key through every part of the frame over ten runs.
    std::this_thread::sleep_for(200ms + std::chrono::microseconds(1700 * run));
    const auto key = steady::now();
    client.tap(XK_space);
    const std::optional<int> status = p.wait_for_exit(5s);
    const auto exited = steady::now();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return std::nullopt;
    }
    const steady::time_point seen = from_ns(log.log().key_seen_ns);
    return key_run{ms_between(launched, shown.shown), ms_between(key, exited),
                   ms_between(key, seen), ms_between(seen, exited)};
}

// ---- The tables.

struct spread {
    double median, min, max;
};

spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

struct totals {
    double seconds = 0;
    std::map<std::string, thread_stats> program_threads;
    std::map<std::string, thread_stats> server_threads;
    thread_stats program;
    thread_stats server;
};

void add_threads(const std::map<std::string, thread_stats> &from,
                 std::map<std::string, thread_stats> &into) {
    for (const auto &[name, s] : from) {
        thread_stats &sum = into[name];
        sum.name = name;
        sum += s;
    }
}

totals add_up(const std::vector<turn> &turns) {
    totals sum;
    for (const turn &t : turns) {
        sum.seconds += t.seconds;
        add_threads(t.program_threads, sum.program_threads);
        add_threads(t.server_threads, sum.server_threads);
    }
    sum.program = total(sum.program_threads);
    sum.server = total(sum.server_threads);
    return sum;
}

double cpu_percent(const thread_stats &s, double seconds) {
    return 100.0 * static_cast<double>(s.cpu_ns) / 1e9 / seconds;
}

double cpu_tick_percent(const thread_stats &s, double seconds) {
    return 100.0 * static_cast<double>(s.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           seconds;
}

double per_second(long long count, double seconds) { return static_cast<double>(count) / seconds; }

void print_rule(int columns) {
    std::printf("|%s|", std::string(44, '-').c_str());
    for (int i = 0; i < columns; ++i) {
        std::printf("%s|", std::string(11, '-').c_str());
    }
    std::printf("\n");
}

void print_cost_table(const totals &floor, const totals &palcycle) {
    const double floor_sum =
        cpu_percent(floor.program, floor.seconds) + cpu_percent(floor.server, floor.seconds);
    const double palcycle_sum = cpu_percent(palcycle.program, palcycle.seconds) +
                                cpu_percent(palcycle.server, palcycle.seconds);
    std::printf("| %-42s | %9s | %9s | %9s |\n", "while cycling", "floor", "palcycle", "ratio");
    print_rule(3);
    auto row = [](const char *name, double f, double p, const char *format) {
        const std::string line =
            std::string("| %-42s | ") + format + " | " + format + " | %9.2f |\n";
        std::printf(line.c_str(), name, f, p, f > 0 ? p / f : 0.0);
    };
    row("program CPU (% of one core)", cpu_percent(floor.program, floor.seconds),
        cpu_percent(palcycle.program, palcycle.seconds), "%9.2f");
    row("X server CPU (% of one core)", cpu_percent(floor.server, floor.seconds),
        cpu_percent(palcycle.server, palcycle.seconds), "%9.2f");
    row("program + X server (% of one core)", floor_sum, palcycle_sum, "%9.2f");
    row("program wake-ups per second", per_second(floor.program.voluntary, floor.seconds),
        per_second(palcycle.program.voluntary, palcycle.seconds), "%9.1f");
    row("X server wake-ups per second", per_second(floor.server.voluntary, floor.seconds),
        per_second(palcycle.server.voluntary, palcycle.seconds), "%9.1f");
    row("program preemptions per second", per_second(floor.program.preempted, floor.seconds),
        per_second(palcycle.program.preempted, palcycle.seconds), "%9.1f");
}

void print_threads(const std::string &whose, const std::map<std::string, thread_stats> &threads,
                   double seconds) {
    for (const auto &[name, s] : threads) {
        const std::string label = whose + ", thread " + name;
        std::printf("| %-42s | %9.2f | %9.2f | %9.1f | %9.1f |\n", label.c_str(),
                    cpu_percent(s, seconds), cpu_tick_percent(s, seconds),
                    per_second(s.voluntary, seconds), per_second(s.preempted, seconds));
    }
}

// The same sum for each round on its own, to show how far the machine moves it.
void print_rounds(const std::vector<turn> &floor_turns, const std::vector<turn> &palcycle_turns) {
    std::printf("\nprogram + X server, round by round (%% of one core, floor / palcycle):");
    for (std::size_t i = 0; i < std::min(floor_turns.size(), palcycle_turns.size()); ++i) {
        const totals f = add_up({floor_turns[i]});
        const totals p = add_up({palcycle_turns[i]});
        const double f_sum = cpu_percent(f.program, f.seconds) + cpu_percent(f.server, f.seconds);
        const double p_sum = cpu_percent(p.program, p.seconds) + cpu_percent(p.server, p.seconds);
        std::printf("%s %.2f / %.2f (%.2f)", i == 0 ? "" : ",", f_sum, p_sum, p_sum / f_sum);
    }
    std::printf("\n");
}

void print_thread_table(const totals &floor, const totals &palcycle) {
    std::printf("| %-42s | %9s | %9s | %9s | %9s |\n", "by thread", "CPU %", "stat CPU %",
                "wake-ups/s", "preempt/s");
    print_rule(4);
    print_threads("floor", floor.program_threads, floor.seconds);
    print_threads("X server with the floor", floor.server_threads, floor.seconds);
    print_threads("palcycle", palcycle.program_threads, palcycle.seconds);
    print_threads("X server with palcycle", palcycle.server_threads, palcycle.seconds);
}

void print_key_table(const std::vector<key_run> &runs) {
    std::printf("| %-42s | %9s | %9s | %9s |\n", "palcycle, each from launch", "median", "min",
                "max");
    print_rule(3);
    auto row = [&](const char *name, double key_run::*member) {
        std::vector<double> values;
        for (const key_run &r : runs) {
            values.push_back(r.*member);
        }
        const spread s = spread_of(values);
        std::printf("| %-42s | %9.1f | %9.1f | %9.1f |\n", name, s.median, s.min, s.max);
    };
    row("start to first picture (ms)", &key_run::start_to_first_picture_ms);
    row("last key to exit (ms)", &key_run::last_key_to_exit_ms);
    row("  last key to the program seeing it (ms)", &key_run::key_seen_ms);
    row("  the program seeing it to exit (ms)", &key_run::teardown_ms);
}

const char *verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char **argv) {
    const std::chrono::seconds span(argc > 1 ? std::max(1, std::atoi(argv[1])) : 22);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int key_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;

    // A private Xvfb of the benchmark's own, so that its process can be read as well.
    x_server server;
    x_client client(server.display());
    vblank_clock vblanks(server.display());
    std::vector<turn> floor_turns;
    std::vector<turn> palcycle_turns;
    for (int round = 0; round < rounds; ++round) {
        for (const bool palcycle : {false, true}) {
            if (auto t = run_turn(server, client, vblanks, palcycle, span)) {
                (palcycle ? palcycle_turns : floor_turns).push_back(*t);
            } else {
                std::fprintf(stderr, "round %d: the %s turn failed\n", round + 1,
                             palcycle ? "palcycle" : "floor");
            }
        }
    }
    std::vector<key_run> keys;
    for (int run = 0; run < key_runs; ++run) {
        if (auto k = run_keys(server, client, run)) {
            keys.push_back(*k);
        } else {
            std::fprintf(stderr, "key run %d failed\n", run + 1);
        }
    }
    if (floor_turns.empty() || palcycle_turns.empty() || keys.empty()) {
        return 1;
    }

    const totals floor = add_up(floor_turns);
    const totals palcycle = add_up(palcycle_turns);
    std::printf(
        "One Xvfb, 60 Hz; the floor and palcycle take %d turns each of %lld s of cycling\n\n",
        rounds, static_cast<long long>(span.count()));
    print_cost_table(floor, palcycle);
    print_rounds(floor_turns, palcycle_turns);
    std::printf("\n");
    print_thread_table(floor, palcycle);

    std::printf("\n| %-42s | %9s | %9s | %9s | %9s |\n", "palcycle, each turn", "rotations",
                "vblanks", "puts", "gap (ms)");
    print_rule(4);
    bool counts_equal = true;
    bool long_enough = true;
    for (std::size_t i = 0; i < palcycle_turns.size(); ++i) {
        const turn &t = palcycle_turns[i];
        const std::string label = "turn " + std::to_string(i + 1) + ", " +
                                  std::to_string(static_cast<int>(t.seconds)) + " s";
        std::printf("| %-42s | %9llu | %9llu | %9llu | %9.1f |\n", label.c_str(),
                    static_cast<unsigned long long>(t.rotations),
                    static_cast<unsigned long long>(t.vblanks),
                    static_cast<unsigned long long>(t.screen_puts), t.longest_gap_ms);
        counts_equal = counts_equal && t.rotations == t.vblanks;
        long_enough = long_enough && t.seconds >= 20;
    }
    std::printf("\n");
    print_key_table(keys);

    const double ratio =
        (cpu_percent(palcycle.program, palcycle.seconds) +
         cpu_percent(palcycle.server, palcycle.seconds)) /
        (cpu_percent(floor.program, floor.seconds) + cpu_percent(floor.server, floor.seconds));
    const double wakeups = per_second(palcycle.program.voluntary, palcycle.seconds);
    const auto seen_in_time = std::count_if(keys.begin(), keys.end(), [](const key_run &k) {
        return k.key_seen_ms <= most_key_seen_ms;
    });
    std::printf("\nTargets:\n");
    std::printf("- program + X server <= %.2f x the floor: %.2f x, %s\n", most_cost_against_floor,
                ratio, verdict(ratio <= most_cost_against_floor));
    std::printf("- at most %.0f wake-ups a second in the program: %.1f, %s\n",
                most_wakeups_per_second, wakeups, verdict(wakeups <= most_wakeups_per_second));
    std::printf("- rotations equal to vblanks over at least 20 s in every turn: %s\n",
                verdict(counts_equal && long_enough));
    std::printf(
        "- last key seen within %.0f ms, then the teardown, in every run: %lld of %zu, %s\n",
        most_key_seen_ms, static_cast<long long>(seen_in_time), keys.size(),
        verdict(seen_in_time == static_cast<long long>(keys.size()) &&
                static_cast<int>(keys.size()) == key_runs));
    return 0;
}

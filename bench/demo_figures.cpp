// The whole cost of the real program, against a floor, in one run on one private Xvfb at
// 1920x1080, where both show the 640x480 picture full screen, scaled x2 at (320,60).
//
// The floor (bench/floor.cpp) and palcycle take turns on the same server, each for the same
// span of cycling, so that both meet the same machine. For each the kernel's own accounting
// gives the processor time of every thread of the program and of the X server, and their
// voluntary context switches (each one a sleep, so a wake-up after it) and preemptions. A
// tracer preloaded into both times every palette load and every presentation; the X server's
// own frame counter gives the vblanks over the same span, so rotations, presentations and
// vblanks are all counted, not sampled. Then palcycle is started several more times to time
// start to first picture and last key to exit, and the tracer tells how much of the latter is
// the key reaching the program and how much the teardown. Prints figures and which targets
// they meet; it passes no other judgement.
//
// Usage: demo_figures [SECONDS_PER_TURN [ROUNDS [KEY_RUNS [FLOOR_WAY]]]], by default 22 s, 3,
// 10 and present; FLOOR_WAY put measures the floor's other way to show a frame.
#include <X11/keysym.h>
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
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "process_stats.h"
#include "trace_log.h"

using namespace e2e;
using namespace figures;
using namespace std::chrono_literals;

namespace {

// The benchmark's screen, as large as a common desktop.
constexpr int screen_width = 1920;
constexpr int screen_height = 1080;
constexpr int picture_width = 640;
constexpr int picture_height = 480;

// Targets for the figures, at 60 Hz.
constexpr double most_cost_against_floor = 1.00;
constexpr double most_own_cost_against_floor = 1.00;
constexpr double most_wakeups_per_second = 70;
constexpr double most_first_picture_ms = 50;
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

// A program under the benchmark's X server with the tracer preloaded, ended with SIGKILL if it
// is still running when this goes; its exit is watched through a pidfd, so that it is timed to
// the moment.
class program {
  public:
    program(const char *path, const char *argument, const std::string &display,
            const std::string &trace_path) {
        launched_ = steady::now();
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
    // Just before the fork that execs it.
    [[nodiscard]] steady::time_point launched() const { return launched_; }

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
    steady::time_point launched_;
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

// The screen as another client sees it: the programs' full-screen windows, and the 640x480
// picture read back at its whole-number scale, centred.
class screen_reader {
  public:
    explicit screen_reader(const std::string &display)
        : connection_(xcb_connect(display.c_str(), nullptr)),
          screen_(xcb_setup_roots_iterator(xcb_get_setup(connection_)).data) {
        const int width = screen_->width_in_pixels;
        const int height = screen_->height_in_pixels;
        scale_ = std::max(1, std::min(width / picture_width, height / picture_height));
        x_ = (width - picture_width * scale_) / 2;
        y_ = (height - picture_height * scale_) / 2;
    }
    ~screen_reader() { xcb_disconnect(connection_); }
    screen_reader(const screen_reader &) = delete;
    screen_reader &operator=(const screen_reader &) = delete;

    [[nodiscard]] int scale() const { return scale_; }
    [[nodiscard]] int x() const { return x_; }
    [[nodiscard]] int y() const { return y_; }

    // The mapped top-level window whose WM_CLASS instance is `instance` and that covers the
    // whole screen.
    std::optional<xcb_window_t> find_full_screen_window(const std::string &instance) {
        auto *tree =
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr);
        if (tree == nullptr) {
            return std::nullopt;
        }
        std::optional<xcb_window_t> found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int k = 0; k < xcb_query_tree_children_length(tree); ++k) {
            if (covers_screen(children[k]) && class_instance(children[k]) == instance) {
                found = children[k];
            }
        }
        std::free(tree);
        return found;
    }

    // The picture at its scale and place, one pixel a block; nothing if the screen cannot be
    // read or some block is not one colour.
    std::optional<screenshot> capture() {
        const auto s = static_cast<std::size_t>(scale_);
        const int width = picture_width * scale_;
        const int height = picture_height * scale_;
        auto *image = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                          static_cast<std::int16_t>(x_), static_cast<std::int16_t>(y_),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                          ~0u),
            nullptr);
        if (image == nullptr) {
            return std::nullopt;
        }
        // A 24-bit screen: four bytes a pixel, rows unpadded beyond that.
        const auto *pixels = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(image));
        const auto row = static_cast<std::size_t>(width);
        screenshot shot;
        shot.width = picture_width;
        shot.height = picture_height;
        bool blocks_whole = true;
        for (std::size_t y = 0; y < static_cast<std::size_t>(picture_height) && blocks_whole; ++y) {
            for (std::size_t x = 0; x < static_cast<std::size_t>(picture_width); ++x) {
                const std::uint32_t p = pixels[y * s * row + x * s] & 0xffffff;
                for (std::size_t k = 0; k < s * s; ++k) {
                    blocks_whole = blocks_whole &&
                                   (pixels[(y * s + k / s) * row + x * s + k % s] & 0xffffff) == p;
                }
                shot.pixels.push_back({static_cast<std::uint8_t>(p >> 16),
                                       static_cast<std::uint8_t>(p >> 8),
                                       static_cast<std::uint8_t>(p)});
            }
        }
        std::free(image);
        return blocks_whole ? std::optional(shot) : std::nullopt;
    }

  private:
    bool covers_screen(xcb_window_t w) {
        auto *attributes = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, w), nullptr);
        auto *geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, w), nullptr);
        const bool covers = attributes != nullptr && geometry != nullptr &&
                            attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->x == 0 &&
                            geometry->y == 0 && geometry->width == screen_->width_in_pixels &&
                            geometry->height == screen_->height_in_pixels;
        std::free(attributes);
        std::free(geometry);
        return covers;
    }

    std::string class_instance(xcb_window_t w) {
        auto *property = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
            nullptr);
        std::string instance;
        if (property != nullptr) {
            // Instance and class, each ending in a NUL: the instance is the first.
            instance.assign(static_cast<const char *>(xcb_get_property_value(property)),
                            static_cast<std::size_t>(xcb_get_property_value_length(property)));
            instance.resize(std::strlen(instance.c_str()));
        }
        std::free(property);
        return instance;
    }

    xcb_connection_t *connection_;
    const xcb_screen_t *screen_;
    int scale_ = 1;
    int x_ = 0;
    int y_ = 0;
};

// Screenshots until one decodes as the picture; the read-back time, or nothing by `limit`.
std::optional<steady::time_point> wait_for_picture(screen_reader &reader,
                                                   decoded (*decode)(const screenshot &),
                                                   milliseconds limit) {
    const bool shown = poll_until(limit, [&] {
        const std::optional<screenshot> shot = reader.capture();
        return shot && decode(*shot).ok;
    });
    return shown ? std::optional(steady::now()) : std::nullopt;
}

// The program's window once it shows the stripes, with the time they were read back.
struct first_picture {
    std::optional<xcb_window_t> window;
    steady::time_point read_back;
};

first_picture wait_for_first_picture(screen_reader &reader, const char *window_class) {
    first_picture f;
    f.window = poll_until(20s, [&] { return reader.find_full_screen_window(window_class); });
    const auto read_back = f.window ? wait_for_picture(reader, decode_stripes, 20s) : std::nullopt;
    if (read_back) {
        f.read_back = *read_back;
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
    std::uint64_t rotations = 0;      // palcycle only: palette loads between the two vblanks
    std::uint64_t presentations = 0;  // PresentPixmap requests between the two vblanks
    std::uint64_t notifications = 0;  // vblanks waited for with nothing new shown
    double longest_gap_ms = 0;        // between two presentations in the span
};

struct span_count {
    std::uint64_t events = 0;
    double longest_gap_ms = 0;
};

// Events of a timeline that followed the vblanks from the one at `first_ust` to the one before
// `last_ust` (µs of CLOCK_MONOTONIC, as the server stamps them), and the longest time between
// two of them. The server's timers keep milliseconds, so a notification can leave a little
// before its stamp; each end of the span is taken half a frame later, which still gives every
// load and every presentation to the frame it follows.
span_count count_in_span(const trace::timeline &events, std::uint64_t first_ust,
                         std::uint64_t last_ust, std::uint64_t vblanks) {
    const std::uint64_t count = events.count;
    const std::uint64_t cap = trace::timeline::capacity;
    const std::uint64_t oldest = count > cap ? count - cap : 0;
    const auto half_frame_ns = static_cast<std::int64_t>((last_ust - first_ust) * 500 / vblanks);
    const auto span_start_ns = static_cast<std::int64_t>(first_ust) * 1000 + half_frame_ns;
    const auto span_end_ns = static_cast<std::int64_t>(last_ust) * 1000 + half_frame_ns;
    span_count out;
    std::int64_t previous = 0;
    for (std::uint64_t n = oldest; n < count; ++n) {
        const std::int64_t at = events.ns[n % cap];
        if (at > span_start_ns && at <= span_end_ns) {
            ++out.events;
            if (previous != 0) {
                out.longest_gap_ms =
                    std::max(out.longest_gap_ms, static_cast<double>(at - previous) / 1e6);
            }
            previous = at;
        }
    }
    return out;
}

struct contender {
    const char *path;
    const char *argument;      // or null
    const char *window_class;  // its window's WM_CLASS instance
    bool palcycle;
};

std::optional<turn> run_turn(x_server &server, screen_reader &reader, vblank_clock &vblanks,
                             const contender &who, std::chrono::seconds span) {
    traced_log log;
    program p(who.path, who.argument, server.display(), log.path());
    const first_picture shown = wait_for_first_picture(reader, who.window_class);
    if (!shown.window) {
        std::fprintf(stderr, "%s showed no stripes\n", who.window_class);
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    // Half a frame on, the program has loaded the palette for that vblank.
    const auto msc_before = vblanks.next();
    std::this_thread::sleep_for(8ms);
    const std::uint64_t notifications_before = log.log().notifications;
    const auto program_before = read_process(p.pid());
    const auto server_before = read_process(server.pid());
    const auto start = steady::now();
    std::this_thread::sleep_for(span);
    const auto msc_after = vblanks.next();
    std::this_thread::sleep_for(8ms);
    const auto program_after = read_process(p.pid());
    const auto server_after = read_process(server.pid());
    const auto end = steady::now();
    const std::uint64_t notifications_after = log.log().notifications;
    if (!msc_before || !msc_after) {
        return std::nullopt;
    }
    turn t;
    t.seconds = seconds_between(start, end);
    t.program_threads = difference(program_before, program_after, p.pid());
    t.server_threads = difference(server_before, server_after, server.pid());
    t.vblanks = msc_after->msc - msc_before->msc;
    t.notifications = notifications_after - notifications_before;
    if (t.vblanks > 0) {
        const span_count shown_frames =
            count_in_span(log.log().presentations, msc_before->ust, msc_after->ust, t.vblanks);
        t.presentations = shown_frames.events;
        t.longest_gap_ms = shown_frames.longest_gap_ms;
        t.rotations = who.palcycle ? count_in_span(log.log().palette_loads, msc_before->ust,
                                                   msc_after->ust, t.vblanks)
                                         .events
                                   : 0;
    }
    return t;
}

// ---- Start and end of the real program.

struct key_run {
    double start_to_first_picture_ms;  // by the server's stamp of the vblank that showed it
    double start_to_read_back_ms;      // to a screenshot that shows it
    double last_key_to_exit_ms;
    double key_seen_ms;  // last key to the program's keyboard driver passing it on
    double teardown_ms;  // from then to the exit
};

std::optional<key_run> run_keys(x_server &server, x_client &client, screen_reader &reader,
                                int run) {
    traced_log log;
    program p(PALCYCLE_PROGRAM, nullptr, server.display(), log.path());
    const first_picture shown = wait_for_first_picture(reader, "palcycle");
    if (!shown.window) {
        return std::nullopt;
    }
    const std::uint64_t first_shown_ust = log.log().first_shown_ust;
    client.tap(XK_space);
    if (!wait_for_picture(reader, decode_rings, 5s)) {
        return std::nullopt;
    }
    // Steps of 1.7 ms move the last key through every part of the frame over ten runs.
    std::this_thread::sleep_for(200ms + std::chrono::microseconds(1700 * run));
    const auto key = steady::now();
    client.tap(XK_space);
    const std::optional<int> status = p.wait_for_exit(5s);
    const auto exited = steady::now();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || first_shown_ust == 0) {
        return std::nullopt;
    }
    const steady::time_point seen = from_ns(log.log().key_seen_ns);
    const steady::time_point first = from_ns(static_cast<std::int64_t>(first_shown_ust) * 1000);
    return key_run{ms_between(p.launched(), first), ms_between(p.launched(), shown.read_back),
                   ms_between(key, exited), ms_between(key, seen), ms_between(seen, exited)};
}

// ---- The tables.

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

double whole_cost(const totals &t) {
    return cpu_percent(t.program, t.seconds) + cpu_percent(t.server, t.seconds);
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
    row("program + X server (% of one core)", whole_cost(floor), whole_cost(palcycle), "%9.2f");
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

// The same sums for each round on its own, to show how far the machine moves them.
void print_rounds(const std::vector<turn> &floor_turns, const std::vector<turn> &palcycle_turns) {
    const std::size_t rounds = std::min(floor_turns.size(), palcycle_turns.size());
    std::printf("\nprogram + X server, round by round (%% of one core, floor / palcycle):");
    for (std::size_t i = 0; i < rounds; ++i) {
        const double f = whole_cost(add_up({floor_turns[i]}));
        const double p = whole_cost(add_up({palcycle_turns[i]}));
        std::printf("%s %.2f / %.2f (%.2f)", i == 0 ? "" : ",", f, p, p / f);
    }
    std::printf("\nprogram alone, round by round (%% of one core, floor / palcycle):");
    for (std::size_t i = 0; i < rounds; ++i) {
        const totals f = add_up({floor_turns[i]});
        const totals p = add_up({palcycle_turns[i]});
        const double f_own = cpu_percent(f.program, f.seconds);
        const double p_own = cpu_percent(p.program, p.seconds);
        std::printf("%s %.2f / %.2f (%.2f)", i == 0 ? "" : ",", f_own, p_own, p_own / f_own);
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

// Each turn's counts; true when every palcycle turn of at least 20 s has as many rotations and
// presentations as vblanks, with no vblank waited for without a new picture.
bool print_turn_table(const std::vector<turn> &floor_turns,
                      const std::vector<turn> &palcycle_turns) {
    std::printf("| %-42s | %9s | %9s | %9s | %9s | %9s |\n", "each turn", "rotations", "vblanks",
                "presents", "no-shows", "gap (ms)");
    print_rule(5);
    bool all_equal = true;
    auto rows = [&](const char *who, const std::vector<turn> &turns, bool palcycle) {
        for (std::size_t i = 0; i < turns.size(); ++i) {
            const turn &t = turns[i];
            const std::string label = std::string(who) + ", turn " + std::to_string(i + 1) + ", " +
                                      std::to_string(static_cast<int>(t.seconds)) + " s";
            const std::string rotations = palcycle ? std::to_string(t.rotations) : "-";
            std::printf("| %-42s | %9s | %9llu | %9llu | %9llu | %9.1f |\n", label.c_str(),
                        rotations.c_str(), static_cast<unsigned long long>(t.vblanks),
                        static_cast<unsigned long long>(t.presentations),
                        static_cast<unsigned long long>(t.notifications), t.longest_gap_ms);
            if (palcycle) {
                all_equal = all_equal && t.seconds >= 20 && t.rotations == t.vblanks &&
                            t.presentations == t.vblanks && t.notifications == 0;
            }
        }
    };
    rows("floor", floor_turns, false);
    rows("palcycle", palcycle_turns, true);
    return all_equal && !palcycle_turns.empty();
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
    row("start to first picture shown (ms)", &key_run::start_to_first_picture_ms);
    row("start to first picture read back (ms)", &key_run::start_to_read_back_ms);
    row("last key to exit (ms)", &key_run::last_key_to_exit_ms);
    row("  last key to the program seeing it (ms)", &key_run::key_seen_ms);
    row("  the program seeing it to exit (ms)", &key_run::teardown_ms);
}

}  // namespace

int main(int argc, char **argv) {
    const std::chrono::seconds span(argc > 1 ? std::max(1, std::atoi(argv[1])) : 22);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int key_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    const char *floor_way = argc > 4 ? argv[4] : "present";

    // A private Xvfb of the benchmark's own, so that its process can be read as well.
    x_server server(server_kind::xvfb, screen_width, screen_height);
    x_client client(server.display());
    screen_reader reader(server.display());
    vblank_clock vblanks(server.display());
    const contender floor_program{FLOOR_PROGRAM, floor_way, "floor", false};
    const contender palcycle_program{PALCYCLE_PROGRAM, nullptr, "palcycle", true};
    std::vector<turn> floor_turns;
    std::vector<turn> palcycle_turns;
    for (int round = 0; round < rounds; ++round) {
        // Each goes first in every other round, so that a machine getting busier or quieter
        // over the run weighs on both alike.
        const bool floor_first = round % 2 == 0;
        for (const contender *who : {floor_first ? &floor_program : &palcycle_program,
                                     floor_first ? &palcycle_program : &floor_program}) {
            if (auto t = run_turn(server, reader, vblanks, *who, span)) {
                (who->palcycle ? palcycle_turns : floor_turns).push_back(*t);
            } else {
                std::fprintf(stderr, "round %d: the %s turn failed\n", round + 1,
                             who->window_class);
            }
        }
    }
    std::vector<key_run> keys;
    for (int run = 0; run < key_runs; ++run) {
        if (auto k = run_keys(server, client, reader, run)) {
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
        "One Xvfb %dx%d, 60 Hz, the 640x480 picture x%d at (%d,%d); the floor (%s) and palcycle "
        "take %d turns each of %lld s of cycling\n\n",
        screen_width, screen_height, reader.scale(), reader.x(), reader.y(), floor_way, rounds,
        static_cast<long long>(span.count()));
    print_cost_table(floor, palcycle);
    print_rounds(floor_turns, palcycle_turns);
    std::printf("\n");
    print_thread_table(floor, palcycle);
    std::printf("\n");
    const bool counts_equal = print_turn_table(floor_turns, palcycle_turns);
    std::printf("\n");
    print_key_table(keys);

    const double ratio = whole_cost(palcycle) / whole_cost(floor);
    const double own_ratio =
        cpu_percent(palcycle.program, palcycle.seconds) / cpu_percent(floor.program, floor.seconds);
    const double wakeups = per_second(palcycle.program.voluntary, palcycle.seconds);
    const bool every_run = static_cast<int>(keys.size()) == key_runs;
    const auto first_in_time = std::count_if(keys.begin(), keys.end(), [](const key_run &k) {
        return k.start_to_first_picture_ms <= most_first_picture_ms;
    });
    const auto seen_in_time = std::count_if(keys.begin(), keys.end(), [](const key_run &k) {
        return k.key_seen_ms <= most_key_seen_ms;
    });
    std::printf("\nTargets:\n");
    std::printf("- program + X server <= %.2f x the floor: %.2f x, %s\n", most_cost_against_floor,
                ratio, verdict(ratio <= most_cost_against_floor));
    std::printf("- program alone <= %.2f x the floor program: %.2f x, %s\n",
                most_own_cost_against_floor, own_ratio,
                verdict(own_ratio <= most_own_cost_against_floor));
    std::printf("- at most %.0f wake-ups a second in the program: %.1f, %s\n",
                most_wakeups_per_second, wakeups, verdict(wakeups <= most_wakeups_per_second));
    std::printf(
        "- rotations, presentations and vblanks equal over at least 20 s in every turn: %s\n",
        verdict(counts_equal));
    std::printf(
        "- first picture shown within %.0f ms of the start, in every run: %lld of %zu, %s\n",
        most_first_picture_ms, static_cast<long long>(first_in_time), keys.size(),
        verdict(every_run && first_in_time == static_cast<long long>(keys.size())));
    std::printf(
        "- last key seen within %.0f ms, then the teardown, in every run: %lld of %zu, %s\n",
        most_key_seen_ms, static_cast<long long>(seen_in_time), keys.size(),
        verdict(every_run && seen_in_time == static_cast<long long>(keys.size())));
    return 0;
}

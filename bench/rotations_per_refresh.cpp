#include "rotations_per_refresh.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "frame_report.h"
#include "process_stats.h"
#include "wayland_harness.h"

namespace figures {

namespace {

using namespace std::chrono_literals;
using wl_e2e::compositor;
using wl_e2e::compositor_kind;
using wl_e2e::demo;
using steady = std::chrono::steady_clock;

double seconds_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The frame callbacks a second the compositor gives a client that commits at every one: the
// floor's frames over its whole run, from its launch, so a little under the compositor's rate.
std::optional<double> floor_callbacks_per_second(const compositor &on, const std::string &floor,
                                                 std::chrono::seconds span) {
    demo f(on, {}, "", floor);
    const auto launched = steady::now();
    std::this_thread::sleep_for(span);
    f.send(SIGTERM);
    const auto ended = steady::now();
    f.wait_for_exit(2s);
    unsigned long long frames = 0;
    if (std::sscanf(f.stderr_text().c_str(), "wayland_floor: %llu frames", &frames) != 1) {
        std::fprintf(stderr, "the floor said no count of frames: %s\n", f.stderr_text().c_str());
        return std::nullopt;
    }
    return static_cast<double>(frames) / seconds_between(launched, ended);
}

struct program_rates {
    // The program's frames a second, each one rotation: from frame callbacks, and from the
    // clock (a compositor that holds its first repaints back, weston, has the clock stand in
    // while it starts).
    double from_callbacks = 0;
    double from_clock = 0;
    double presented = 0;  // frames presented a second, where presentation feedback comes
    double refreshes = 0;  // the compositor's refreshes a second, where it counts them
    // Rotations from callbacks for each frame presented, counted over the whole run, but for
    // those whose commits were still in flight at the end.
    double rotations_per_presented = 0;
};

// The program's rates from its own frame report, over the time from its first picture to its
// end: the frames before that (the blank screen's) are one or two.
std::optional<program_rates> program_rates_over(const compositor &on, const std::string &program,
                                                std::chrono::seconds span) {
    demo p(on, {{"PALCYCLE_FRAME_REPORT", "1"}}, "", program);
    std::this_thread::sleep_for(span);
    p.send(SIGTERM);
    const auto ended = steady::now();
    p.wait_for_exit(2s);
    const e2e::frame_report r = e2e::parse_frame_report(p.stderr_text());
    if (!r.found || r.first_picture_committed_ns == 0) {
        std::fprintf(stderr, "no frame report with a first picture: %s\n", p.stderr_text().c_str());
        return std::nullopt;
    }
    const steady::time_point first_picture{std::chrono::nanoseconds(r.first_picture_committed_ns)};
    const double seconds = seconds_between(first_picture, ended);
    program_rates rates;
    rates.from_callbacks = static_cast<double>(r.frames_on_display) / seconds;
    rates.from_clock = static_cast<double>(r.frames_on_clock) / seconds;
    if (r.presented > 1 && r.presented_span_ns > 0) {
        const double presented_s = static_cast<double>(r.presented_span_ns) / 1e9;
        rates.presented = static_cast<double>(r.presented - 1) / presented_s;
        // The commits still awaiting word at the end could not have been presented yet.
        const unsigned long long in_flight = std::min(r.unanswered, r.frames_on_display);
        rates.rotations_per_presented =
            static_cast<double>(r.frames_on_display - in_flight) / static_cast<double>(r.presented);
        if (r.last_sequence > r.first_sequence) {
            rates.refreshes = static_cast<double>(r.last_sequence - r.first_sequence) / presented_s;
        }
    }
    return rates;
}

struct round_figures {
    double floor_callbacks = 0;
    program_rates program;
};

void print_round(const char *name, int round, const round_figures &f) {
    std::printf(
        "%-14s round %d  floor %6.2f callbacks/s  palcycle %6.2f rotations/s from "
        "callbacks (%.3f a callback), %5.2f from the clock",
        name, round, f.floor_callbacks, f.program.from_callbacks,
        f.program.from_callbacks / f.floor_callbacks, f.program.from_clock);
    if (f.program.presented > 0) {
        std::printf("  presented %6.2f/s, %.3f rotations each", f.program.presented,
                    f.program.rotations_per_presented);
    }
    if (f.program.refreshes > 0) {
        std::printf("  refreshes %6.2f/s, %.3f presented each", f.program.refreshes,
                    f.program.presented / f.program.refreshes);
    }
    std::printf("\n");
}

void print_summary(const char *name, const std::vector<round_figures> &rounds) {
    std::vector<double> per_callback;
    std::vector<double> per_presented;
    for (const round_figures &f : rounds) {
        per_callback.push_back(f.program.from_callbacks / f.floor_callbacks);
        if (f.program.presented > 0) {
            per_presented.push_back(f.program.rotations_per_presented);
        }
    }
    // Within a per cent of one a callback: the floor's rate, counted from its launch, is a
    // little low. Per frame presented, over the whole run: at most one, but for the frames of
    // the start whose commits were replaced before they were shown (a few in a thousand).
    const spread callback = spread_of(per_callback);
    std::printf("%-14s rotations per callback: median %.3f, %.3f..%.3f (target 1: %s)", name,
                callback.median, callback.min, callback.max,
                verdict(callback.median >= 0.99 && callback.median <= 1.01));
    if (!per_presented.empty()) {
        const spread presented = spread_of(per_presented);
        std::printf(
            "; per frame presented: median %.3f, %.3f..%.3f (at most 1, and the start's: %s)",
            presented.median, presented.min, presented.max, verdict(presented.median <= 1.005));
    }
    std::printf("\n");
}

int print_one(compositor_kind kind, const char *name, std::chrono::seconds span, int rounds,
              const std::string &floor_program, const std::string &program) {
    const std::string why = wl_e2e::why_unavailable(kind);
    if (!why.empty()) {
        std::printf("%-14s skipped: %s\n", name, why.c_str());
        return 0;
    }
    compositor on(kind);
    if (!on.problem().empty()) {
        std::fprintf(stderr, "%s: %s\n", name, on.problem().c_str());
        return 1;
    }
    const std::string floor = on.install(floor_program);
    const std::string contender = program.empty() ? "" : on.install(program);
    // A first short turn, unrecorded, while the compositor may still hold its first repaints
    // back for its shell to start.
    floor_callbacks_per_second(on, floor, 2s);
    std::vector<round_figures> figures;
    for (int round = 1; round <= rounds; ++round) {
        const std::optional<double> callbacks = floor_callbacks_per_second(on, floor, span);
        const std::optional<program_rates> rates = program_rates_over(on, contender, span);
        if (!callbacks || !rates) {
            return 1;
        }
        figures.push_back({*callbacks, *rates});
        print_round(name, round, figures.back());
    }
    print_summary(name, figures);
    return 0;
}

}  // namespace

int print_rotations_per_refresh(std::chrono::seconds span, int rounds,
                                const std::string &floor_program, const std::string &program) {
    std::printf(
        "\nrotations per refresh, %d rounds of %lld s: the floor's frame callbacks a "
        "second, counted from its launch; the program's rotations from its first "
        "picture\n",
        rounds, static_cast<long long>(span.count()));
    int status = 0;
    status |=
        print_one(compositor_kind::sway, "headless sway", span, rounds, floor_program, program);
    status |= print_one(compositor_kind::weston, "weston", span, rounds, floor_program, program);
    status |= print_one(compositor_kind::sway_on_x11, "sway on Xvfb", span, rounds, floor_program,
                        program);
    return status;
}

}  // namespace figures

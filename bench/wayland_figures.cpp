// The whole cost of the real program as a native Wayland client, against a floor Wayland client
// (bench/wayland_floor.cpp), in turns on one private headless sway (1920x1080, scale 1), both
// run as nobody where this runs as root.
//
// For each turn the kernel's own accounting (schedstat) gives the processor time of the program
// and of the compositor over the same span, and the program's voluntary context switches (each one
// a sleep, so a wake-up after it). Then palcycle is started several more times to time start to
// first picture and last key to exit. Both are seen from outside, through the compositor:
// the first picture when a screenshot (grim) first shows the stripes, the last key from the
// start of the wtype that types it; so both include the helper's own time and are upper
// bounds. Prints figures and which targets they meet; it passes no other judgement.
//
// Last, on sway shown through a private Xvfb, whose Present numbers every refresh, the program's
// own presentation feedback gives the first picture exactly (from start to the compositor's
// time of showing it) and the pacing over one turn: whether every refresh showed one rotation.
//
// Then the same turns on outputs of 640x480 and 3840x2160, where the picture is x1 and x4, give
// the program's cost against the floor's plain conversion at each scale; then the rotations per
// refresh on each compositor (rotations_per_refresh.h).
//
// Usage: wayland_figures [SECONDS_PER_TURN [ROUNDS [KEY_RUNS]]], by default 20 s, 3 and 10;
// or wayland_figures pacing [SECONDS_PER_TURN [ROUNDS [PROGRAM]]] for the rotations per refresh
// alone, of PROGRAM in place of palcycle where given (another build, to compare).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_report.h"
#include "picture_on_screen.h"
#include "process_stats.h"
#include "rotations_per_refresh.h"
#include "wayland_harness.h"

using namespace wl_e2e;
using namespace figures;
using namespace std::chrono_literals;

namespace {

constexpr double most_cost_against_floor = 1.00;
constexpr double most_wakeups_per_second = 70;
constexpr double most_first_picture_ms = 50;

// Where the program puts the picture on the compositor's one output, 1920x1080 at scale 1.
placement picture_on_full_hd() {
    const compositor_options output;
    const display::picture_fit fit = picture_fit_on(output.width, output.height);
    return {fit.x, fit.y, fit.width, fit.height, fit.scale};
}
const placement full_hd = picture_on_full_hd();

struct turn {
    double seconds = 0;
    double program_cpu_s = 0;
    double compositor_cpu_s = 0;
    long long wakeups = 0;
};

std::optional<turn> run_turn(const compositor &sway, const std::string &program,
                             std::chrono::seconds span, const placement &where = full_hd) {
    demo p(sway, {}, "", program);
    if (!wait_for(sway, "HEADLESS-1", where, picture::stripes, 15s).ok) {
        std::fprintf(stderr, "%s showed no stripes: %s\n", program.c_str(),
                     p.stderr_text().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    const usage_meter meter(p.pid(), sway.pid());
    std::this_thread::sleep_for(span);
    const span_usage use = meter.finish();
    kill(p.pid(), SIGTERM);
    p.wait_for_exit(2s);
    // Processor time exact from schedstat: stat's ticks, 10 ms here, are too coarse for a few
    // per cent of a core over 20 s.
    const thread_stats program_use = total(use.program_threads);
    const thread_stats compositor_use = total(use.server_threads);
    turn t;
    t.seconds = use.seconds;
    t.program_cpu_s = static_cast<double>(program_use.cpu_ns) / 1e9;
    t.compositor_cpu_s = static_cast<double>(compositor_use.cpu_ns) / 1e9;
    t.wakeups = program_use.voluntary;
    return t;
}

// The floor's and palcycle's turns on one compositor, added up; nothing if a turn failed.
struct both_turns {
    turn floor;
    turn palcycle;
};

void add_turn(turn &total, const turn &t) {
    total.seconds += t.seconds;
    total.program_cpu_s += t.program_cpu_s;
    total.compositor_cpu_s += t.compositor_cpu_s;
    total.wakeups += t.wakeups;
}

// The same turns on an output of its own size, where the picture is at another scale.
std::optional<both_turns> turns_on_output(int width, int height, int rounds,
                                          std::chrono::seconds span) {
    compositor sway(compositor_kind::sway, {1, width, height, 1});
    if (!sway.problem().empty()) {
        std::fprintf(stderr, "%s\n", sway.problem().c_str());
        return std::nullopt;
    }
    const display::picture_fit fit = picture_fit_on(width, height);
    const placement where{fit.x, fit.y, fit.width, fit.height, fit.scale};
    const std::string floor = sway.install(WAYLAND_FLOOR_PROGRAM);
    const std::string palcycle = sway.runtime_dir() + "/palcycle";
    both_turns total;
    for (int r = 0; r < rounds; ++r) {
        for (const bool is_palcycle : {false, true}) {
            const std::optional<turn> t =
                run_turn(sway, is_palcycle ? palcycle : floor, span, where);
            if (!t) {
                return std::nullopt;
            }
            add_turn(is_palcycle ? total.palcycle : total.floor, *t);
        }
    }
    return total;
}

// The program's own processor time against the plain floor's at x1, x2 (the main turns, on
// 1920x1080) and x4, and the program's and the compositor's together.
constexpr double most_own_cost_against_floor = 0.75;

// One round at each, which keeps make bench to minutes; the main turns give the spread.
int print_scales(const both_turns &full_hd_turns, int rounds, std::chrono::seconds span) {
    rounds = std::min(rounds, 1);
    std::vector<std::pair<int, both_turns>> scales;
    for (const auto &[width, height] : {std::pair{640, 480}, std::pair{3840, 2160}}) {
        const std::optional<both_turns> t = turns_on_output(width, height, rounds, span);
        if (!t) {
            return 1;
        }
        scales.emplace_back(picture_fit_on(width, height).scale, *t);
        if (scales.size() == 1) {
            scales.emplace_back(full_hd.scale, full_hd_turns);
        }
    }
    std::printf("\nby scale, against the floor's plain conversion (%% of one core)\n");
    std::printf("        floor  palcycle  own ratio  floor+sway  palcycle+sway  ratio\n");
    bool own_met = true;
    bool together_met = true;
    for (const auto &[scale, t] : scales) {
        const double floor_own = 100 * t.floor.program_cpu_s / t.floor.seconds;
        const double palcycle_own = 100 * t.palcycle.program_cpu_s / t.palcycle.seconds;
        const double floor_all =
            100 * (t.floor.program_cpu_s + t.floor.compositor_cpu_s) / t.floor.seconds;
        const double palcycle_all =
            100 * (t.palcycle.program_cpu_s + t.palcycle.compositor_cpu_s) / t.palcycle.seconds;
        std::printf("x%d    %6.2f   %6.2f     %6.2f     %6.2f       %6.2f      %5.2f\n", scale,
                    floor_own, palcycle_own, palcycle_own / floor_own, floor_all, palcycle_all,
                    palcycle_all / floor_all);
        own_met = own_met && (scale < 2 || palcycle_own / floor_own <= most_own_cost_against_floor);
        together_met = together_met && palcycle_all / floor_all <= most_cost_against_floor;
    }
    std::printf("program alone at most %.2f of the floor at x2 and above: %s\n",
                most_own_cost_against_floor, verdict(own_met));
    std::printf("program + compositor at most %.2f of the floor at every scale: %s\n",
                most_cost_against_floor, verdict(together_met));
    return 0;
}

struct key_run {
    double first_picture_ms;
    double last_key_to_exit_ms;
};

std::optional<key_run> run_keys(const compositor &sway, const rgb8 &background) {
    // The spot the first picture is looked for at, the desktop's own colour once the last
    // run's window is gone.
    const int spot_x = full_hd.x;
    const int spot_y = full_hd.y + 100 * full_hd.scale;
    const auto black_by = steady::now() + 5s;
    for (;;) {
        const std::optional<screenshot> spot = sway.capture_area(spot_x, spot_y, 1, 1);
        if (spot && spot->at(0, 0) == background) {
            break;
        }
        if (steady::now() > black_by) {
            return std::nullopt;
        }
    }
    const auto launched = steady::now();
    demo p(sway);
    // The first picture, as soon as one pixel of it shows: source row 100, far from black
    // until 100 rotations on.
    std::optional<steady::time_point> shown;
    while (!shown && steady::now() < launched + 15s) {
        const std::optional<screenshot> spot = sway.capture_area(spot_x, spot_y, 1, 1);
        if (spot && !(spot->at(0, 0) == background) && !(spot->at(0, 0) == rgb8{0, 0, 0})) {
            shown = steady::now();
        }
    }
    if (!shown || !wait_for(sway, "HEADLESS-1", full_hd, picture::stripes, 5s).ok) {
        return std::nullopt;
    }
    if (!sway.type({"a"}) || !wait_for(sway, "HEADLESS-1", full_hd, picture::rings, 5s).ok) {
        return std::nullopt;
    }
    std::this_thread::sleep_for(200ms);
    const auto key = steady::now();
    sway.type({"b"});
    const exit_status status = p.wait_for_exit(5s);
    const auto exited = steady::now();
    if (!status.exited || status.code != 0) {
        return std::nullopt;
    }
    return key_run{ms_between(launched, *shown), ms_between(key, exited)};
}

// On sway shown through a private Xvfb, whose Present numbers every refresh, the program's own
// presentation feedback gives both the pacing and the moment the first picture was shown.
struct own_figures {
    std::vector<double> first_picture_ms;
    std::vector<double> first_committed_ms;
    e2e::frame_report pacing;
};

std::optional<e2e::frame_report> reported_run(const compositor &sway, milliseconds shown_for,
                                              steady::time_point &launched) {
    launched = steady::now();
    demo p(sway, {{"PALCYCLE_FRAME_REPORT", "1"}});
    std::this_thread::sleep_for(shown_for);
    kill(p.pid(), SIGTERM);
    p.wait_for_exit(2s);
    const e2e::frame_report r = e2e::parse_frame_report(p.stderr_text());
    if (!r.found || r.first_picture_shown_ns == 0 || r.clock_id != CLOCK_MONOTONIC) {
        std::fprintf(stderr, "no first picture in the frame report: %s\n", p.stderr_text().c_str());
        return std::nullopt;
    }
    return r;
}

std::optional<own_figures> measure_own_figures(std::chrono::seconds span, int runs) {
    compositor sway(compositor_kind::sway_on_x11);
    if (!sway.problem().empty()) {
        std::fprintf(stderr, "%s\n", sway.problem().c_str());
        return std::nullopt;
    }
    own_figures figures;
    for (int k = 0; k <= runs; ++k) {
        // The last run is the long one, for the pacing.
        const milliseconds shown_for = k == runs ? milliseconds(span) + 1s : milliseconds(500);
        steady::time_point launched;
        const std::optional<e2e::frame_report> r = reported_run(sway, shown_for, launched);
        if (!r) {
            return std::nullopt;
        }
        // steady_clock is CLOCK_MONOTONIC, the presentation clock here.
        const auto launched_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(launched.time_since_epoch())
                .count();
        const auto since_launch_ms = [launched_ns](unsigned long long at_ns) {
            return static_cast<double>(static_cast<long long>(at_ns) - launched_ns) / 1e6;
        };
        figures.first_picture_ms.push_back(since_launch_ms(r->first_picture_shown_ns));
        figures.first_committed_ms.push_back(since_launch_ms(r->first_picture_committed_ns));
        figures.pacing = *r;
    }
    return figures;
}

int print_own_figures(std::chrono::seconds span, int runs) {
    if (!why_unavailable(compositor_kind::sway_on_x11).empty()) {
        std::printf("figures from the program's own presentation feedback skipped: %s\n",
                    why_unavailable(compositor_kind::sway_on_x11).c_str());
        return 0;
    }
    const std::optional<own_figures> own = measure_own_figures(span, runs);
    if (!own) {
        return 1;
    }
    const spread first = spread_of(own->first_picture_ms);
    const spread committed = spread_of(own->first_committed_ms);
    const e2e::frame_report &r = own->pacing;
    std::printf(
        "\nsway on a private Xvfb 1920x1080, from the program's own presentation feedback\n");
    std::printf("start to first picture committed: median %.1f ms, %.1f..%.1f (%zu runs)\n",
                committed.median, committed.min, committed.max, own->first_committed_ms.size());
    std::printf(
        "start to first picture shown, as the compositor reports it: median %.1f ms, "
        "%.1f..%.1f (target %.0f ms: %s)\n",
        first.median, first.min, first.max, most_first_picture_ms,
        verdict(first.median <= most_first_picture_ms));
    const double refresh_ms = r.last_sequence > r.first_sequence
                                  ? static_cast<double>(r.presented_span_ns) / 1e6 /
                                        static_cast<double>(r.last_sequence - r.first_sequence)
                                  : 0;
    std::printf(
        "pacing over %.1f s: %llu presented on refreshes %llu..%llu (%.3f ms apart), %llu "
        "discarded, %llu irregular steps; the last %llu refreshes had %llu rotations "
        "(rotations equal refreshes: %s)\n",
        static_cast<double>(r.presented_span_ns) / 1e9, r.presented, r.first_sequence,
        r.last_sequence, refresh_ms, r.skipped, r.irregular_steps, r.steady_refreshes,
        r.steady_palettes,
        verdict(r.steady_refreshes == r.steady_palettes && r.steady_refreshes > 0));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "pacing") {
        return print_rotations_per_refresh(std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 20),
                                           argc > 3 ? std::atoi(argv[3]) : 3, WAYLAND_FLOOR_PROGRAM,
                                           argc > 4 ? argv[4] : "");
    }
    const std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 20);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int key_runs = argc > 3 ? std::atoi(argv[3]) : 10;
    const std::string why = why_unavailable(compositor_kind::sway);
    if (!why.empty()) {
        std::printf("Wayland figures skipped: %s\n", why.c_str());
        return 0;
    }
    compositor sway(compositor_kind::sway);
    if (!sway.problem().empty()) {
        std::fprintf(stderr, "%s\n", sway.problem().c_str());
        return 1;
    }
    const std::optional<screenshot> desktop =
        sway.capture_area(full_hd.x, full_hd.y + 100 * full_hd.scale, 1, 1);
    if (!desktop) {
        std::fprintf(stderr, "grim cannot read the output back\n");
        return 1;
    }
    const std::string floor = sway.install(WAYLAND_FLOOR_PROGRAM);
    const std::string palcycle = sway.runtime_dir() + "/palcycle";
    turn floor_total;
    turn palcycle_total;
    for (int r = 0; r < rounds; ++r) {
        for (const bool is_palcycle : {false, true}) {
            const std::optional<turn> t = run_turn(sway, is_palcycle ? palcycle : floor, span);
            if (!t) {
                return 1;
            }
            add_turn(is_palcycle ? palcycle_total : floor_total, *t);
            std::printf("round %d %-8s  program %5.2f%%  sway %5.2f%%  wake-ups %5.1f/s\n", r + 1,
                        is_palcycle ? "palcycle" : "floor", 100 * t->program_cpu_s / t->seconds,
                        100 * t->compositor_cpu_s / t->seconds, per_second(t->wakeups, t->seconds));
        }
    }
    const auto per_cent = [](double cpu_s, double seconds) { return 100 * cpu_s / seconds; };
    const double floor_all =
        per_cent(floor_total.program_cpu_s + floor_total.compositor_cpu_s, floor_total.seconds);
    const double palcycle_all = per_cent(
        palcycle_total.program_cpu_s + palcycle_total.compositor_cpu_s, palcycle_total.seconds);
    const double wakeups = per_second(palcycle_total.wakeups, palcycle_total.seconds);
    std::printf("\nheadless sway 1920x1080, %d rounds of %lld s\n", rounds,
                static_cast<long long>(span.count()));
    std::printf("              program    sway   together\n");
    std::printf("floor         %6.2f%%  %6.2f%%  %6.2f%%\n",
                per_cent(floor_total.program_cpu_s, floor_total.seconds),
                per_cent(floor_total.compositor_cpu_s, floor_total.seconds), floor_all);
    std::printf("palcycle      %6.2f%%  %6.2f%%  %6.2f%%\n",
                per_cent(palcycle_total.program_cpu_s, palcycle_total.seconds),
                per_cent(palcycle_total.compositor_cpu_s, palcycle_total.seconds), palcycle_all);
    const double ratio = floor_all > 0 ? palcycle_all / floor_all : 0;
    std::printf("program + compositor against the floor: %.2f (target at most %.2f: %s)\n", ratio,
                most_cost_against_floor, verdict(ratio <= most_cost_against_floor));
    std::printf("palcycle wake-ups: %.1f a second (target at most %.0f: %s)\n", wakeups,
                most_wakeups_per_second, verdict(wakeups <= most_wakeups_per_second));
    std::vector<double> first;
    std::vector<double> last;
    for (int k = 0; k < key_runs; ++k) {
        if (const std::optional<key_run> run = run_keys(sway, desktop->at(0, 0))) {
            first.push_back(run->first_picture_ms);
            last.push_back(run->last_key_to_exit_ms);
        }
    }
    if (first.empty()) {
        std::printf("no key run completed\n");
        return 1;
    }
    const spread first_picture = spread_of(first);
    const spread last_key = spread_of(last);
    std::printf(
        "start to first picture, seen by screenshot: median %.1f ms, %.1f..%.1f "
        "(target %.0f ms: %s, an upper bound)\n",
        first_picture.median, first_picture.min, first_picture.max, most_first_picture_ms,
        verdict(first_picture.median <= most_first_picture_ms));
    std::printf("last key to exit, from wtype's start: median %.1f ms, %.1f..%.1f (%zu runs)\n",
                last_key.median, last_key.min, last_key.max, last.size());
    if (print_scales({floor_total, palcycle_total}, rounds, span) != 0) {
        return 1;
    }
    const int own = print_own_figures(span, key_runs);
    // One round on each compositor here, which keeps make bench to minutes; `pacing` gives more.
    return print_rotations_per_refresh(span, std::min(rounds, 1), WAYLAND_FLOOR_PROGRAM, "") | own;
}

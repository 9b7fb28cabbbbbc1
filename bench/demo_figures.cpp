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
// the key reaching the program and how much the teardown. The first picture is timed as a user
// sees it, by its pixels read back from the screen from the moment the program is started, on
// that Xvfb and then on Xorg (the dummy driver's 1920x1080 monitor), where it is installed.
// Prints figures and which targets they meet; it passes no other judgement.
//
// Last, the same turns of cycling on screens of 640x480 and 2560x1920, where the picture is x1
// and x4, give the program's cost against the floor's at each scale (scale_turns).
//
// Usage: demo_figures [SECONDS_PER_TURN [ROUNDS [KEY_RUNS [FLOOR_WAY]]]], by default 22 s, 3,
// 10 and present; FLOOR_WAY put measures the floor's other way to show a frame. ROUNDS 0 leaves
// the turns of cycling out, for the start and end figures alone. KEY_RUNS is also the number of
// first pictures timed on Xorg.
//
// One turn of cycling is in cycling_turn, the start and end runs in key_runs, the first
// picture's read-back in first_picture, the tables in figure_tables; what they watch the
// programs with is in screen_reader, vblank_clock, trace_file (with trace_preload, the tracer
// itself) and traced_program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "cycling_turn.h"
#include "figure_tables.h"
#include "harness.h"
#include "key_runs.h"
#include "process_stats.h"
#include "scale_turns.h"
#include "screen_reader.h"
#include "vblank_clock.h"

using namespace figures;

namespace {

// The benchmark's screen, as large as a common desktop.
constexpr int screen_width = 1920;
constexpr int screen_height = 1080;

// Targets for the figures, at 60 Hz.
constexpr double most_cost_against_floor = 1.00;
constexpr double most_own_cost_against_floor = 0.75;
constexpr double most_wakeups_per_second = 70;
constexpr double most_first_picture_ms = 50;
constexpr double most_key_seen_ms = 17;

struct all_turns {
    std::vector<turn> floor;
    std::vector<turn> palcycle;
};

all_turns run_rounds(e2e::x_server &server, screen_reader &reader, vblank_clock &vblanks,
                     const char *floor_way, int rounds, std::chrono::seconds span) {
    const contender floor_program{FLOOR_PROGRAM, floor_way, "floor", false};
    const contender palcycle_program{PALCYCLE_PROGRAM, nullptr, "palcycle", true};
    all_turns turns;
    for (int round = 0; round < rounds; ++round) {
        // Each goes first in every other round, so that a machine getting busier or quieter
        // over the run weighs on both alike.
        const bool floor_first = round % 2 == 0;
        for (const contender *who : {floor_first ? &floor_program : &palcycle_program,
                                     floor_first ? &palcycle_program : &floor_program}) {
            if (auto t = run_turn(server, reader, vblanks, *who, span)) {
                (who->palcycle ? turns.palcycle : turns.floor).push_back(*t);
            } else {
                std::fprintf(stderr, "round %d: the %s turn failed\n", round + 1,
                             who->window_class);
            }
        }
    }
    return turns;
}

std::vector<key_run> run_all_keys(e2e::x_server &server, e2e::x_client &client,
                                  screen_reader &reader, int key_runs) {
    first_picture_watch watch(server.display());
    std::vector<key_run> keys;
    for (int run = 0; run < key_runs; ++run) {
        if (auto k = run_keys(server, client, reader, watch, run)) {
            keys.push_back(*k);
        } else {
            std::fprintf(stderr, "key run %d failed\n", run + 1);
        }
    }
    return keys;
}

void print_cost_targets(const totals &floor, const totals &palcycle, bool counts_equal) {
    const double ratio = whole_cost(palcycle) / whole_cost(floor);
    const double own_ratio = core_percent(palcycle.program, palcycle.seconds) /
                             core_percent(floor.program, floor.seconds);
    const double wakeups = per_second(palcycle.program.voluntary, palcycle.seconds);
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
}

void print_start_and_end_targets(const std::vector<first_picture_server> &first_pictures,
                                 const std::vector<key_run> &keys, int key_runs) {
    for (const first_picture_server &server : first_pictures) {
        const auto in_time = std::count_if(
            server.runs.begin(), server.runs.end(),
            [](const first_picture_times &t) { return t.read_back_ms <= most_first_picture_ms; });
        std::printf(
            "- first picture read back within %.0f ms of the start on %s, in every run: %lld of "
            "%d, %s\n",
            most_first_picture_ms, server.name.c_str(), static_cast<long long>(in_time), key_runs,
            verdict(in_time == key_runs));
    }
    const auto seen_in_time = std::count_if(keys.begin(), keys.end(), [](const key_run &k) {
        return k.key_seen_ms <= most_key_seen_ms;
    });
    std::printf("- last key seen within %.0f ms, then the teardown, in every run: %lld of %d, %s\n",
                most_key_seen_ms, static_cast<long long>(seen_in_time), key_runs,
                verdict(seen_in_time == key_runs));
}

// The first pictures on Xvfb, from the key runs, and on an Xorg of their own.
std::vector<first_picture_server> first_pictures(const std::vector<key_run> &keys, int runs) {
    std::vector<first_picture_server> servers(1);
    servers[0].name = "Xvfb";
    for (const key_run &k : keys) {
        servers[0].runs.push_back(k.first);
    }
    const std::string why = e2e::why_unavailable(e2e::server_kind::xorg);
    if (!why.empty()) {
        std::fprintf(stderr, "no first pictures on Xorg: %s\n", why.c_str());
        return servers;
    }
    const e2e::x_server xorg(e2e::server_kind::xorg);
    servers.push_back({"Xorg", time_first_pictures(xorg.display(), runs)});
    return servers;
}

// The same turns at x1 and x4, each on a screen of its own, beside this screen's x2: one round
// each, which keeps make bench to minutes, where the main turns give the run-to-run spread.
int print_scales(const scale_cost &this_screen, const char *floor_way, int rounds,
                 std::chrono::seconds span) {
    rounds = std::min(rounds, 1);
    std::vector<scale_cost> scales;
    for (const auto &[width, height] : {std::pair{640, 480}, std::pair{2560, 1920}}) {
        if (std::optional<scale_cost> s = measure_scale(width, height, floor_way, rounds, span)) {
            scales.push_back(*s);
        } else {
            return 1;
        }
        if (scales.size() == 1) {
            scales.push_back(this_screen);
        }
    }
    print_scale_table(scales, most_own_cost_against_floor, most_cost_against_floor);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::chrono::seconds span(argc > 1 ? std::max(1, std::atoi(argv[1])) : 22);
    const int rounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;
    const int key_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    const char *floor_way = argc > 4 ? argv[4] : "present";

    // A private Xvfb of the benchmark's own, so that its process can be read as well.
    e2e::x_server server(e2e::server_kind::xvfb, screen_width, screen_height);
    e2e::x_client client(server.display());
    screen_reader reader(server.display());
    vblank_clock vblanks(server.display());
    const all_turns turns = run_rounds(server, reader, vblanks, floor_way, rounds, span);
    const std::vector<key_run> keys = run_all_keys(server, client, reader, key_runs);
    const bool cycled = !turns.floor.empty() && !turns.palcycle.empty();
    if ((rounds > 0 && !cycled) || keys.empty()) {
        return 1;
    }
    const std::vector<first_picture_server> pictures = first_pictures(keys, key_runs);

    const display::picture_fit &fit = reader.fit();
    std::printf(
        "One Xvfb %dx%d, 60 Hz, the 640x480 picture x%d at (%d,%d); the floor (%s) and palcycle "
        "take %d turns each of %lld s of cycling\n\n",
        screen_width, screen_height, fit.scale, fit.x, fit.y, floor_way, rounds,
        static_cast<long long>(span.count()));
    const totals floor = add_up(turns.floor);
    const totals palcycle = add_up(turns.palcycle);
    bool counts_equal = false;
    if (cycled) {
        print_cost_table(floor, palcycle);
        print_rounds(turns.floor, turns.palcycle);
        std::printf("\n");
        print_thread_table(floor, palcycle);
        std::printf("\n");
        counts_equal = print_turn_table(turns.floor, turns.palcycle);
        std::printf("\n");
    }
    print_first_picture_table(pictures);
    std::printf("\n");
    print_key_table(keys);
    std::printf("\nTargets:\n");
    if (cycled) {
        print_cost_targets(floor, palcycle, counts_equal);
    }
    print_start_and_end_targets(pictures, keys, key_runs);
    if (!cycled) {
        return 0;
    }
    return print_scales({screen_width, screen_height, fit.scale, floor, palcycle, counts_equal,
                         turns.floor, turns.palcycle},
                        floor_way, rounds, span);
}

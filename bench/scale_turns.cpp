/*
 * Runs the floor and palcycle in turns on an X server of a chosen size and judges palcycle's cost
 * against the floor's. measure_scale gathers the turns for one size into a scale_cost, which keeps
 * both the separate turns and their sums; print_scale_table then works out the ratios of each
 * scale_cost and a verdict for each target. A failed turn yields no scale_cost, so a partly
 * measured size is not handed on.
 */
#include "scale_turns.h"

#include <cstdio>
#include <optional>

#include "cycling_turn.h"
#include "harness.h"
#include "screen_reader.h"
#include "vblank_clock.h"

namespace figures {

// One bad turn decides the answer: a turn under 20 seconds makes it false even if its counts
// agree, and so does having no turns at all. With 1200 vblanks, 1200 rotations and 1200
// presentations pass, while 1199 rotations or a single notification fail.
bool every_rotation_on_its_vblank(const std::vector<turn> &palcycle_turns) {
    for (const turn &t : palcycle_turns) {
        if (t.use.seconds < 20 || t.rotations != t.vblanks || t.presentations != t.vblanks ||
            t.notifications != 0) {
            return false;
        }
    }
    return !palcycle_turns.empty();
}

std::optional<scale_cost> measure_scale(int screen_width, int screen_height, const char *floor_way,
                                        int rounds, std::chrono::seconds span) {
    // Declared before the reader and the vblank clock, which are built from its display, so the
    // server is destroyed after both of them.
    e2e::x_server server(e2e::server_kind::xvfb, screen_width, screen_height);
    screen_reader reader(server.display());
    vblank_clock vblanks(server.display());
    const contender floor_program{FLOOR_PROGRAM, floor_way, "floor", false};
    const contender palcycle_program{PALCYCLE_PROGRAM, nullptr, "palcycle", true};
    std::vector<turn> floor_turns;
    std::vector<turn> palcycle_turns;
    for (int round = 0; round < rounds; ++round) {
        // Each first in every other round, as in the main run.
        const bool floor_first = round % 2 == 0;
        // Two rounds run floor, palcycle, palcycle, floor, so a slow drift in the machine's load
        // does not weigh on one program alone.
        for (const contender *who : {floor_first ? &floor_program : &palcycle_program,
                                     floor_first ? &palcycle_program : &floor_program}) {
            const std::optional<turn> t = run_turn(server, reader, vblanks, *who, span);
            if (!t) {
                std::fprintf(stderr, "%dx%d, round %d: the %s turn failed\n", screen_width,
                             screen_height, round + 1, who->window_class);
                return std::nullopt;
            }
            (who->palcycle ? palcycle_turns : floor_turns).push_back(*t);
        }
    }
    // Filled by position, so the order here must follow the fields of scale_cost.
    return scale_cost{
        screen_width,        screen_height,          reader.fit().scale,
        add_up(floor_turns), add_up(palcycle_turns), every_rotation_on_its_vblank(palcycle_turns),
        floor_turns,         palcycle_turns};
}

namespace {

// Each turn's presentations (and palcycle's rotations) against its vblanks, and its longest gap
// between two presentations, to show where a frame was missed and by whom.
void print_turn_counts(const scale_cost &s) {
    std::printf("  x%d turns, presents/vblanks (longest gap): floor", s.scale);
    for (const turn &t : s.floor_turns) {
        std::printf(" %llu/%llu (%.1f ms)", static_cast<unsigned long long>(t.presentations),
                    static_cast<unsigned long long>(t.vblanks), t.longest_gap_ms);
    }
    std::printf("; palcycle, rotations first");
    for (const turn &t : s.palcycle_turns) {
        std::printf(" %llu/%llu/%llu (%.1f ms)", static_cast<unsigned long long>(t.rotations),
                    static_cast<unsigned long long>(t.presentations),
                    static_cast<unsigned long long>(t.vblanks), t.longest_gap_ms);
    }
    std::printf("\n");
}

}  // namespace

void print_scale_table(const std::vector<scale_cost> &scales, double most_own,
                       double most_together) {
    std::printf("\n| %-22s | %9s | %9s | %9s | %9s | %9s | %9s | %9s |\n", "CPU by scale (% core)",
                "floor", "palcycle", "own ratio", "floor+X", "pal.+X", "ratio", "vblanks");
    // Each run of dashes is as wide as its column plus a space on either side: 22 + 2 for the
    // label, 9 + 2 for the seven figures.
    std::printf("|%s|", std::string(24, '-').c_str());
    for (int i = 0; i < 7; ++i) {
        std::printf("%s|", std::string(11, '-').c_str());
    }
    std::printf("\n");
    bool own_met = true;
    bool together_met = true;
    bool vblanks_met = true;
    for (const scale_cost &s : scales) {
        const double floor_own = core_percent(s.floor.program, s.floor.seconds);
        const double palcycle_own = core_percent(s.palcycle.program, s.palcycle.seconds);
        const double own = palcycle_own / floor_own;
        const double together = whole_cost(s.palcycle) / whole_cost(s.floor);
        // Printed into a buffer, as GCC 12 at -O3 warns falsely (-Wrestrict) on the string sum.
        char label[32];
        std::snprintf(label, sizeof label, "x%d, %dx%d", s.scale, s.screen_width, s.screen_height);
        std::printf("| %-22s | %9.2f | %9.2f | %9.2f | %9.2f | %9.2f | %9.2f | %9s |\n", label,
                    floor_own, palcycle_own, own, whole_cost(s.floor), whole_cost(s.palcycle),
                    together, s.every_rotation_on_its_vblank ? "each" : "not all");
        // At x1 the own ratio is printed but not judged: with most_own at 0.60, a ratio of 0.90
        // fails the target at x2 but not at x1. The unrounded ratio is compared, so 0.604 prints
        // as 0.60 and still misses.
        own_met = own_met && (s.scale < 2 || own <= most_own);
        together_met = together_met && together <= most_together;
        vblanks_met = vblanks_met && s.every_rotation_on_its_vblank;
    }
    for (const scale_cost &s : scales) {
        print_turn_counts(s);
    }
    std::printf("- program alone <= %.2f x the plain floor at x2 and above: %s\n", most_own,
                verdict(own_met));
    std::printf("- program + X server <= %.2f x the plain floor at every scale: %s\n",
                most_together, verdict(together_met));
    std::printf("- every rotation on its vblank at every scale: %s\n", verdict(vblanks_met));
}

}  // namespace figures

// The program's cost against the floor's at each whole-number scale the benchmark tries: x1,
// x2 and x4, each on a private Xvfb of its own size, where the conversion's share of the work
// differs most. The floor converts the plain way (bench/plain_conversion), so these ratios are
// how much the program's own conversion spares.
#pragma once

#include <chrono>
#include <vector>

#include "figure_tables.h"

namespace figures {

struct scale_cost {
    int screen_width = 0;
    int screen_height = 0;
    int scale = 0;
    totals floor;
    totals palcycle;
    bool every_rotation_on_its_vblank = false;
    std::vector<turn> floor_turns;
    std::vector<turn> palcycle_turns;
};

// Whether every palcycle turn of at least 20 s had as many rotations and presentations as
// vblanks, with no vblank waited for without a new picture.
bool every_rotation_on_its_vblank(const std::vector<turn> &palcycle_turns);

// The floor and palcycle in turns on a private Xvfb of that size; nothing if a turn failed.
std::optional<scale_cost> measure_scale(int screen_width, int screen_height, const char *floor_way,
                                        int rounds, std::chrono::seconds span);

// The table, one row a scale, and which of the targets each meets: the program's own processor
// time at most `most_own` of the floor's where the scale is at least 2, the program's and the
// server's together at most `most_together` of theirs at every scale.
void print_scale_table(const std::vector<scale_cost> &scales, double most_own,
                       double most_together);

}  // namespace figures

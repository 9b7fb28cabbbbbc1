// One turn of cycling on the benchmark's X server: a program started, left to cycle for a span
// once it shows its first picture, and what it and the server did over that span, counted
// against the server's own vblanks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "process_stats.h"

namespace e2e {
class x_server;
}

namespace figures {

class screen_reader;
class vblank_clock;

struct turn {
    span_usage use;
    std::uint64_t vblanks = 0;
    std::uint64_t rotations = 0;      // palcycle only: palette loads between the two vblanks
    std::uint64_t presentations = 0;  // PresentPixmap requests between the two vblanks
    std::uint64_t notifications = 0;  // vblanks waited for with nothing new shown
    double longest_gap_ms = 0;        // between two presentations in the span
};

// The floor or palcycle.
struct contender {
    const char *path;
    const char *argument;      // or null
    const char *window_class;  // its window's WM_CLASS instance
    bool palcycle;
};

std::optional<turn> run_turn(e2e::x_server &server, screen_reader &reader, vblank_clock &vblanks,
                             const contender &who, std::chrono::seconds span);

}  // namespace figures

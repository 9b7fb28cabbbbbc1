// The frame report's line, read back the way the tests and the benchmarks use it: the program
// says "palcycle: frames: " and then name=value for every figure, in one line on stderr, when
// PALCYCLE_FRAME_REPORT is set. Each backend fills the figures its window system gives and
// leaves the rest at 0.
#pragma once

#include <string>

namespace e2e {

struct frame_report {
    bool found = false;               // the line is there with every figure and nothing else
    std::string problem;              // otherwise, what is wrong with it
    unsigned long long palettes = 0;  // palette loads made
    unsigned long long frames_on_display = 0;  // frames the display's own beat gave
    unsigned long long frames_on_clock = 0;    // frames the clock gave in its stead
    // The display's frame counter at the first and last frame it gave (X11's Present).
    unsigned long long first_frame_sequence = 0;
    unsigned long long last_frame_sequence = 0;
    unsigned long long committed = 0;   // presentations asked for
    unsigned long long presented = 0;   // of them, shown
    unsigned long long skipped = 0;     // replaced or discarded before they could be shown
    unsigned long long unanswered = 0;  // still awaiting word of their fate at the end
    unsigned long long drawings = 0;    // drawing shown with no palette load to carry it
    // The refresh counter at the first and last presentation, the time between them on the
    // presentation clock, and the refresh period last reported.
    unsigned long long first_sequence = 0;
    unsigned long long last_sequence = 0;
    unsigned long long presented_span_ns = 0;
    unsigned long long refresh_ns = 0;
    // The steady beat at the end: the last refreshes each showed a frame of its own, with one
    // palette load more than the frame before; any other step between presented frames is
    // irregular.
    unsigned long long irregular_steps = 0;
    unsigned long long steady_refreshes = 0;
    unsigned long long steady_palettes = 0;
    // The first frame with a picture in it: committed (monotonic clock) and shown (on the
    // presentation clock `clock_id`), 0 if none was.
    unsigned long long first_picture_committed_ns = 0;
    unsigned long long first_picture_shown_ns = 0;
    unsigned long long clock_id = 0;
};

// The first frame report in `stderr_text`: the program's whole stderr, or the line alone.
frame_report parse_frame_report(const std::string &stderr_text);

}  // namespace e2e

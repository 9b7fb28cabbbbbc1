// How the frames of a run went, from the window system's own reports: one line on stderr when
// the display is taken down, where PALCYCLE_FRAME_REPORT is set, for the tests and the benchmark
// to read. Each backend fills the figures its window system gives and leaves the rest at 0.
//
// The line is "palcycle: frames: " and then every figure as name=value, in the order below.
#pragma once

#include <string>

namespace display {

struct frame_figures {
    unsigned long long palettes = 0;           // palette loads made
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
    // presentation clock, and the refresh period last reported: where the window system has no
    // refresh counter, the last two tell how many refreshes the frames spanned.
    unsigned long long first_sequence = 0;
    unsigned long long last_sequence = 0;
    unsigned long long presented_span_ns = 0;
    unsigned long long refresh_ns = 0;
    // The steady beat at the end: the last refreshes each showed a frame of its own with one
    // palette load more than the one before. Any other step between presented frames (a
    // refresh that showed nothing new, a load never shown, drawing alone) is irregular.
    unsigned long long irregular_steps = 0;
    unsigned long long steady_refreshes = 0;
    unsigned long long steady_palettes = 0;
    // The first frame with a picture in it: committed (monotonic clock) and shown (on the
    // presentation clock `clock_id`), 0 if none was.
    unsigned long long first_picture_committed_ns = 0;
    unsigned long long first_picture_shown_ns = 0;
    unsigned long long clock_id = 0;
};

// True when the environment asks for the report: PALCYCLE_FRAME_REPORT set, and not empty.
bool frame_report_wanted();

// The report's line, without its "palcycle: " and newline.
std::string frame_report_text(const frame_figures &figures);

// Says the report on stderr when it is wanted.
void report_frames(const frame_figures &figures);

}  // namespace display

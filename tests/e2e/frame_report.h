// The frame report's line, read back the way the tests and the benchmarks use it: the program
// says "palcycle: frames: " and then name=value for every figure, in one line on stderr, when
// PALCYCLE_FRAME_REPORT is set. Each backend fills the figures its window system gives and
// leaves the rest at 0.
#pragma once

#include <string>

#include "display/frame_report.h"

namespace e2e {

// The figures under the program's own names (display/frame_report.h), and whether the line was
// read whole.
struct frame_report : display::frame_figures {
    bool found = false;   // the line is there with every figure and nothing else
    std::string problem;  // otherwise, what is wrong with it
};

// The first frame report in `stderr_text`: the program's whole stderr, or the line alone.
frame_report parse_frame_report(const std::string &stderr_text);

}  // namespace e2e

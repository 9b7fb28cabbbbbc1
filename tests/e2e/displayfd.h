// Starting an X server on a display number it picks for itself, for every harness and
// benchmark: never a fixed number, which another server on the machine may hold.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "process.h"

namespace e2e {

// Starts the X server `plan` runs (its argv[0] the server), told to write its display number
// on its standard output; the display (":N"), or "" if it names none within `limit`.
std::string start_with_displayfd(launch_plan plan, std::unique_ptr<process> &server,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace e2e

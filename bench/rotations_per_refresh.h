// The Wayland rotations per refresh: how many of the refreshes each compositor gives carry a
// rotation of the program's, on headless sway, headless weston and sway shown through a private
// Xvfb.
#pragma once

#include <chrono>
#include <string>

namespace figures {

// Prints, for each compositor this machine can run, the program's rotations a second against
// the frame callbacks a second the compositor gives a client that takes every one (the floor
// at `floor_program`), and against the frames it presented where presentation feedback comes;
// `rounds` turns of `span` each, the floor's and the program's in turn. `program`, if not empty,
// is run in place of palcycle (another build of it, to compare). Returns 1 where a compositor
// that is there cannot be run, else 0.
int print_rotations_per_refresh(std::chrono::seconds span, int rounds,
                                const std::string &floor_program, const std::string &program);

}  // namespace figures

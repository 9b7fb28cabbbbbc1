// The stripes as `scale = fill` shows them, read back from a screenshot of the whole area on
// X11 or Wayland alike: the picture's rectangle, black all round it, and every row's colour
// from the area-coverage rule.
#pragma once

#include <chrono>
#include <string>

#include "placement.h"
#include "screen_colours.h"

namespace e2e {

// The whole area as the rule shows the stripes filled into `picture` at rotation `offset`.
screen_colours::screenshot filled_stripes(int area_width, int area_height, const rect &picture,
                                          int offset);

// Checks `area` against the stripes filled into `picture` (relative to the area): every pixel
// outside it black; every screen row inside one source row exactly that row's palette colour;
// every row on the seam between two source rows, each channel the mean of theirs weighted by
// the exact share of the screen row each covers, rounded to the nearest, a half upwards. The
// rotation offset is read from the picture's top-left pixel, inside source row 0.
screen_colours::decoded check_filled_stripes(const screen_colours::screenshot &area,
                                             const rect &picture);

// Reads `area` of the root window of the X server at `display` until it shows the filled stripes
// (check_filled_stripes); the last failure when it does not in time.
screen_colours::decoded wait_for_filled_stripes_on_root(const std::string &display,
                                                        const rect &area, const rect &picture,
                                                        std::chrono::milliseconds limit);

}  // namespace e2e

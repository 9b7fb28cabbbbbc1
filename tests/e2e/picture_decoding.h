// The demo's two pictures told apart from a screenshot of one, and the palette rotation each
// shows: the first, every row one colour; the second, rings over the stripes.
#pragma once

#include "screen_colours.h"

namespace e2e {

using screen_colours::decoded;
using screen_colours::screenshot;

// The palette index that the screen's colour at (x, y) shows, given the rotation offset; -1
// for no palette colour.
int shown_index(const screenshot &shot, int x, int y, int offset);

// The first picture: every row one colour, at one rotation offset. A picture shown smaller than
// 640x480 is checked row by row against the source rows it samples, give or take the sampling.
decoded decode_stripes(const screenshot &shot);
// The second picture: rings over the stripes, at one rotation offset.
decoded decode_rings(const screenshot &shot);

}  // namespace e2e

// The program's icon: the rings of the second picture, scaled down to a square, in the demo's
// own palette, the corners outside the rings transparent.
#pragma once

#include <cstdint>
#include <vector>

namespace display {

struct rgba {
    std::uint8_t r, g, b, a;
};

// `size` x `size` pixels, row by row.
std::vector<rgba> draw_icon(int size);

}  // namespace display

// Turns the 8-bit palette picture into the pixels of a true-colour display, scaled on the way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "display/picture_fit.h"

struct RGB;

namespace display {

// Where a true-colour pixel keeps its red, green and blue bits, and how wide it is in memory.
struct pixel_layout {
    std::uint32_t red_mask = 0;
    std::uint32_t green_mask = 0;
    std::uint32_t blue_mask = 0;
    int bytes_per_pixel = 4;  // 2 or 4
};

// A 6-bit palette component on a channel `bits` wide: the top bits where the channel is
// narrower, the 6 bits repeated downwards where it is wider, so 0 stays 0 and 63 becomes full.
std::uint32_t widen_component(int six_bit, int bits);

// The display pixel for each of the 256 palette entries.
using pixel_table = std::array<std::uint32_t, 256>;
pixel_table make_pixel_table(const RGB *palette, const pixel_layout &layout);

// The 8-bit source picture, one pointer per row.
struct source_picture {
    const std::uint8_t *const *rows;
    int width;
    int height;
};

// Whether every pixel of the picture is colour 0, as a cleared screen is.
bool is_blank(const source_picture &picture);

// The destination: `fit.width` x `fit.height` pixels at `pixels`, `stride` bytes a row.
struct target_picture {
    std::uint8_t *pixels;
    std::size_t stride;
    int bytes_per_pixel;
    // Where the channels lie, for a picture whose pixels blend colours (fit.by_area).
    pixel_layout layout = {};
};

// Writes the whole scaled picture: each source pixel as an exact fit.scale-sided block, or for
// a picture shrunk to fit, the nearest source pixel; by area coverage for fit.by_area (see
// display/area_scaling.h).
void convert_picture(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                     const target_picture &target);

}  // namespace display

/*
 * Enlarges a palette picture by building the first target row of each block pixel by pixel and
 * copying it to the block's remaining rows.
 */
#include "plain_conversion.h"

#include <cstring>

namespace plain {

namespace {

// The pixel type sets how much of a table entry is kept: 0x00012345 stored in 16 bits becomes
// 0x2345.
template <typename Pixel>
void widen(const std::uint8_t *in, int width, const display::pixel_table &table, int scale,
           std::uint8_t *row) {
    auto *out = reinterpret_cast<Pixel *>(row);
    for (int x = 0; x < width; ++x) {
        const auto pixel = static_cast<Pixel>(table[in[x]]);
        for (int k = 0; k < scale; ++k) {
            *out++ = pixel;
        }
    }
}

}  // namespace

void convert(const display::source_picture &source, const display::pixel_table &table, int scale,
             const display::target_picture &target) {
    // Leaves out the stride's padding: 640 pixels at scale 2 and 4 bytes make 5120.
    const std::size_t row_bytes = static_cast<std::size_t>(source.width) *
                                  static_cast<std::size_t>(scale) *
                                  static_cast<std::size_t>(target.bytes_per_pixel);
    for (int y = 0; y < source.height; ++y) {
        std::uint8_t *first = target.pixels + static_cast<std::size_t>(y * scale) * target.stride;
        if (target.bytes_per_pixel == 2) {
            widen<std::uint16_t>(source.rows[y], source.width, table, scale, first);
        } else {
            widen<std::uint32_t>(source.rows[y], source.width, table, scale, first);
        }
        // Starts at 1 because row 0 is the one copied; at scale 1 nothing is.
        for (int k = 1; k < scale; ++k) {
            std::memcpy(first + static_cast<std::size_t>(k) * target.stride, first, row_bytes);
        }
    }
}

}  // namespace plain

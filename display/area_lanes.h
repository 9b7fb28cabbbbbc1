// `scale = fill` for a picture blown up onto 32-bit pixels whose channels are whole bytes, as
// nearly every screen's are: the same means as display/area_scaling.cpp's, byte for byte, with
// all four bytes of two pixels mixed at once in 16-bit lanes where the processor has SSE2 (every
// x86-64 does). Elsewhere, or for a fit whose sums outgrow the lanes, `make` gives nothing and
// area_scaling.cpp's own loops draw the picture.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "display/pixel_conversion.h"

namespace display {

// A screen pixel's cover along one axis of a picture blown up: one source pixel or two side by
// side, `second_weight` 0 for one.
struct pair_cover {
    std::uint32_t first;
    std::uint32_t first_weight;
    std::uint32_t second_weight;
};

// One axis's covers, their weights in units of 1/`unit` of a screen pixel.
struct pair_axis {
    std::vector<pair_cover> covers;
    std::uint32_t unit;
};

class area_lanes {
  public:
    // Nothing where the layout's channels are not whole bytes of a 32-bit pixel, or where a
    // pixel's sums or their rounding do not fit the lanes.
    static std::optional<area_lanes> make(const pair_axis &across, const pair_axis &down,
                                          int source_width, const pixel_layout &layout);

    void convert(const source_picture &source, const pixel_table &table,
                 const target_picture &target);

  private:
    // Dividing the lanes' sums, a rounding half already added, by a multiplication's high half
    // and a shift, chosen so that it is exact for every sum a lane can hold here.
    struct lane_divisor {
        std::uint16_t half;
        std::uint16_t multiplier;
        int shift;
    };
    static std::optional<lane_divisor> divisor_for(std::uint32_t divisor);

    area_lanes(const pair_axis &across, const pair_axis &down, int source_width,
               const pixel_layout &layout, lane_divisor by_across, lane_divisor by_both);
    const std::uint16_t *mixed_across(const source_picture &source, std::uint32_t row);
    void write_row(const pair_cover &row, const source_picture &source);

    std::vector<pair_cover> rows_;
    std::uint32_t channels_mask_;
    lane_divisor by_across_;
    lane_divisor by_both_;
    std::size_t source_width_;
    std::size_t width_;
    std::size_t padded_width_;  // a whole number of vectors of four pixels
    // For each screen column, the first of the two source pixels it mixes, and the pairs of
    // columns' weights as the lanes take them: the first's four times for each pixel of the
    // pair, then the second's.
    std::vector<std::uint32_t> firsts_;
    std::vector<std::uint16_t> weights_;
    // What a screen column keeps of its pixel in a row inside one source row: a pixel inside one
    // source pixel is its table entry as it is, a mean only the channels.
    std::vector<std::uint32_t> kept_inside_;
    // The frame's palette in lanes, and room for its work, made once: one source row in lanes,
    // the last two source rows mixed across, and a screen row in the cache.
    std::array<std::uint64_t, 256> palette_lanes_{};
    std::vector<std::uint16_t> source_lanes_;
    std::array<std::vector<std::uint16_t>, 2> mixed_;
    std::array<std::uint32_t, 2> mixed_row_{};
    std::array<bool, 2> mixed_valid_{};
    std::size_t next_ = 0;
    std::vector<std::uint32_t> screen_row_;
};

}  // namespace display

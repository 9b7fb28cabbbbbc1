#include "display/area_lanes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace display {

#if defined(__SSE2__)

namespace {

constexpr std::size_t lanes_per_pixel = 4;  // one for each byte
constexpr std::uint32_t largest_byte = 255;
constexpr std::uint32_t largest_lane = 0xffff;

bool is_whole_byte(std::uint32_t mask) {
    return mask == 0xffU || mask == 0xff00U || mask == 0xff0000U || mask == 0xff000000U;
}

}  // namespace

std::optional<area_lanes::lane_divisor> area_lanes::divisor_for(std::uint32_t divisor) {
    // A sum is at most `divisor` times a byte's largest value; with half the divisor added for
    // the rounding (a half upwards: floor((sum + floor(divisor / 2)) / divisor) is the nearest)
    // it must still fit a lane.
    const std::uint32_t half = divisor / 2;
    const std::uint32_t largest = divisor * largest_byte + half;
    if (divisor < 2 || largest > largest_lane) {
        return std::nullopt;
    }
    for (int shift = 0; shift < 16; ++shift) {
        const std::uint64_t scaled = std::uint64_t{1} << (16 + shift);
        const std::uint64_t multiplier = (scaled + divisor - 1) / divisor;
        if (multiplier > largest_lane) {
            continue;
        }
        bool exact = true;
        for (std::uint32_t v = 0; v <= largest && exact; ++v) {
            exact = ((v * multiplier) >> (16 + shift)) == v / divisor;
        }
        if (exact) {
            return lane_divisor{static_cast<std::uint16_t>(half),
                                static_cast<std::uint16_t>(multiplier), shift};
        }
    }
    return std::nullopt;
}

namespace {

constexpr std::size_t vector_lanes = 8;
constexpr std::size_t vector_bytes = 16;

// The rows of lanes, weights and masks begin where `new` puts them, on a vector's boundary, and
// their vectors follow each other: loads and stores that may take that as given, which lets a
// load be part of the instruction that uses it. Only a source pixel's pair of lanes is read
// from anywhere.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= vector_bytes);

__m128i load(const std::uint16_t *at) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(at));
}

__m128i load_anywhere(const std::uint16_t *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

void store(std::uint16_t *at, __m128i lanes) {
    _mm_store_si128(reinterpret_cast<__m128i *>(at), lanes);
}

struct divide_lanes {
    __m128i half;
    __m128i multiplier;
    __m128i shift;

    template <typename Divisor>
    explicit divide_lanes(const Divisor &d)
        : half(_mm_set1_epi16(static_cast<short>(d.half))),
          multiplier(_mm_set1_epi16(static_cast<short>(d.multiplier))),
          shift(_mm_cvtsi32_si128(d.shift)) {}

    [[nodiscard]] __m128i operator()(__m128i sums) const {
        return _mm_srl_epi16(_mm_mulhi_epu16(_mm_add_epi16(sums, half), multiplier), shift);
    }
};

// A palette entry's four bytes, each in a 16-bit lane of its own, as one word.
std::uint64_t spread_pixel(std::uint32_t pixel) {
    std::uint64_t lanes = 0;
    for (std::size_t b = 0; b < lanes_per_pixel; ++b) {
        lanes |= std::uint64_t{(pixel >> (8 * b)) & largest_byte} << (16 * b);
    }
    return lanes;
}

// One source row's pixels in lanes, by the frame's palette in lanes, and one pixel of nothing
// after the last, which the last screen column's second (weighed 0) reads.
void spread_row(const std::uint8_t *in, std::size_t width,
                const std::array<std::uint64_t, 256> &palette, std::uint16_t *lanes) {
    for (std::size_t i = 0; i < width; ++i) {
        std::memcpy(lanes + i * lanes_per_pixel, &palette[in[i]], sizeof(std::uint64_t));
    }
    std::memset(lanes + width * lanes_per_pixel, 0, sizeof(std::uint64_t));
}

// Streams a screen row from the cache to the screen's memory, none of it read back: the same
// stores that bypass the cache as display/pixel_conversion.cpp's whole-number path uses.
void stream_pixels(const std::uint32_t *from, std::uint8_t *to, std::size_t pixels) {
    if (reinterpret_cast<std::uintptr_t>(to) % sizeof(std::uint32_t) != 0) {
        std::memcpy(to, from, pixels * sizeof(std::uint32_t));
        return;
    }
    auto *out = reinterpret_cast<int *>(to);
    std::size_t x = 0;
    for (; x < pixels && reinterpret_cast<std::uintptr_t>(out + x) % vector_bytes != 0; ++x) {
        _mm_stream_si32(out + x, static_cast<int>(from[x]));
    }
    for (; x + 4 <= pixels; x += 4) {
        _mm_stream_si128(reinterpret_cast<__m128i *>(out + x),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + x)));
    }
    for (; x < pixels; ++x) {
        _mm_stream_si32(out + x, static_cast<int>(from[x]));
    }
}

}  // namespace

std::optional<area_lanes> area_lanes::make(const pair_axis &across, const pair_axis &down,
                                           int source_width, const pixel_layout &layout) {
    if (!is_whole_byte(layout.red_mask) || !is_whole_byte(layout.green_mask) ||
        !is_whole_byte(layout.blue_mask)) {
        return std::nullopt;
    }
    const std::optional<lane_divisor> by_across = divisor_for(across.unit);
    const std::optional<lane_divisor> by_both = divisor_for(across.unit * down.unit);
    if (!by_across || !by_both) {
        return std::nullopt;
    }
    return area_lanes(across, down, source_width, layout, *by_across, *by_both);
}

area_lanes::area_lanes(const pair_axis &across, const pair_axis &down, int source_width,
                       const pixel_layout &layout, lane_divisor by_across, lane_divisor by_both)
    : rows_(down.covers),
      channels_mask_(layout.red_mask | layout.green_mask | layout.blue_mask),
      by_across_(by_across),
      by_both_(by_both),
      source_width_(static_cast<std::size_t>(source_width)),
      width_(across.covers.size()),
      padded_width_((width_ + 3) / 4 * 4),
      firsts_(padded_width_, 0),
      weights_(padded_width_ * lanes_per_pixel * 2, 0),
      kept_inside_(padded_width_, channels_mask_),
      source_lanes_((source_width_ + 2) * lanes_per_pixel),
      screen_row_(padded_width_) {
    for (std::size_t x = 0; x < width_; ++x) {
        const pair_cover &c = across.covers[x];
        firsts_[x] = c.first;
        if (c.second_weight == 0) {
            kept_inside_[x] = ~std::uint32_t{0};
        }
        std::uint16_t *pair = weights_.data() + x / 2 * 2 * vector_lanes;
        const std::size_t place = x % 2 * lanes_per_pixel;
        for (std::size_t lane = 0; lane < lanes_per_pixel; ++lane) {
            pair[place + lane] = static_cast<std::uint16_t>(c.first_weight);
            pair[vector_lanes + place + lane] = static_cast<std::uint16_t>(c.second_weight);
        }
    }
    for (std::vector<std::uint16_t> &row : mixed_) {
        row.resize(padded_width_ * lanes_per_pixel);
    }
}

// A source row mixed across, unrounded, for each screen column: the two source pixels it
// covers, each read with the one after it in one load, their halves paired and weighed.
const std::uint16_t *area_lanes::mixed_across(const source_picture &source, std::uint32_t row) {
    for (std::size_t k = 0; k < 2; ++k) {
        if (mixed_valid_[k] && mixed_row_[k] == row) {
            return mixed_[k].data();
        }
    }
    const std::size_t k = next_;
    next_ = 1 - next_;
    spread_row(source.rows[row], source_width_, palette_lanes_, source_lanes_.data());
    // The loop's every pointer in a local, not reread from this object after each store.
    const std::uint16_t *const lanes = source_lanes_.data();
    const std::uint32_t *const firsts = firsts_.data();
    const std::uint16_t *const weights = weights_.data();
    const std::size_t width = padded_width_;
    std::uint16_t *const sums = mixed_[k].data();
    for (std::size_t x = 0; x < width; x += 2) {
        const __m128i one = load_anywhere(lanes + std::size_t{firsts[x]} * lanes_per_pixel);
        const __m128i other = load_anywhere(lanes + std::size_t{firsts[x + 1]} * lanes_per_pixel);
        const std::uint16_t *w = weights + x * vector_lanes;
        const __m128i weighed_firsts = _mm_mullo_epi16(_mm_unpacklo_epi64(one, other), load(w));
        const __m128i weighed_seconds =
            _mm_mullo_epi16(_mm_unpackhi_epi64(one, other), load(w + vector_lanes));
        store(sums + x * lanes_per_pixel, _mm_add_epi16(weighed_firsts, weighed_seconds));
    }
    mixed_row_[k] = row;
    mixed_valid_[k] = true;
    return mixed_[k].data();
}

// A screen row into the cache: a row inside one source row is that row's sums divided by the
// weights across; a row on a seam weighs the two rows' sums down first.
void area_lanes::write_row(const pair_cover &row, const source_picture &source) {
    const std::uint16_t *upper = mixed_across(source, row.first);
    auto *out = reinterpret_cast<__m128i *>(screen_row_.data());
    const std::size_t vectors = padded_width_ * lanes_per_pixel / vector_lanes;
    if (row.second_weight == 0) {
        const divide_lanes divide(by_across_);
        const auto *kept = reinterpret_cast<const __m128i *>(kept_inside_.data());
        for (std::size_t v = 0; v < vectors; v += 2) {
            const __m128i left = divide(load(upper + v * vector_lanes));
            const __m128i right = divide(load(upper + (v + 1) * vector_lanes));
            _mm_store_si128(out++,
                            _mm_and_si128(_mm_packus_epi16(left, right), _mm_load_si128(kept++)));
        }
        return;
    }
    const std::uint16_t *lower = mixed_across(source, row.first + 1);
    const __m128i up = _mm_set1_epi16(static_cast<short>(row.first_weight));
    const __m128i low = _mm_set1_epi16(static_cast<short>(row.second_weight));
    const divide_lanes divide(by_both_);
    const __m128i kept = _mm_set1_epi32(static_cast<int>(channels_mask_));
    const auto mix = [&](std::size_t v) {
        return divide(_mm_add_epi16(_mm_mullo_epi16(load(upper + v * vector_lanes), up),
                                    _mm_mullo_epi16(load(lower + v * vector_lanes), low)));
    };
    for (std::size_t v = 0; v < vectors; v += 2) {
        _mm_store_si128(out++, _mm_and_si128(_mm_packus_epi16(mix(v), mix(v + 1)), kept));
    }
}

void area_lanes::convert(const source_picture &source, const pixel_table &table,
                         const target_picture &target) {
    for (std::size_t k = 0; k < table.size(); ++k) {
        palette_lanes_[k] = spread_pixel(table[k]);
    }
    mixed_valid_[0] = mixed_valid_[1] = false;
    const pair_cover *previous = nullptr;
    for (std::size_t y = 0; y < rows_.size(); ++y) {
        const pair_cover &row = rows_[y];
        // A screen row inside one source row, like the one above it, is the same pixels, still
        // in the cache.
        const bool same_as_above = previous != nullptr && row.second_weight == 0 &&
                                   previous->second_weight == 0 && previous->first == row.first;
        if (!same_as_above) {
            write_row(row, source);
        }
        previous = &row;
        stream_pixels(screen_row_.data(), target.pixels + y * target.stride, width_);
    }
    _mm_sfence();
}

#else

std::optional<area_lanes> area_lanes::make(const pair_axis &, const pair_axis &, int,
                                           const pixel_layout &) {
    return std::nullopt;
}

void area_lanes::convert(const source_picture &, const pixel_table &, const target_picture &) {}

#endif

}  // namespace display

#include "display/area_scaling.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <vector>

namespace display {

namespace {

constexpr std::size_t channel_count = 3;

// Which source pixels one screen pixel covers along one axis, and how much of each: the
// weights are in units of 1/`unit` of a screen pixel and add up to `unit`.
struct cover {
    int first = 0;         // the first source pixel covered
    std::size_t from = 0;  // its weight's place in the axis's weights
    std::size_t count = 0;
};

// One axis of the fit: `screen` pixels over `source` ones. A screen pixel X spans
// [X * source, (X + 1) * source) and a source pixel i spans [i * screen, (i + 1) * screen) on
// the same line; both are divided by their greatest common divisor, so that the weights stay
// small.
struct axis_plan {
    std::vector<cover> covers;
    std::vector<std::uint32_t> weights;
    std::uint32_t unit = 1;

    axis_plan(int source, int screen) {
        const int common = std::gcd(source, screen);
        const long long screen_length = source / common;
        const long long source_length = screen / common;
        unit = static_cast<std::uint32_t>(screen_length);
        covers.resize(static_cast<std::size_t>(screen));
        for (int x = 0; x < screen; ++x) {
            const long long begin = x * screen_length;
            const long long end = begin + screen_length;
            cover &c = covers[static_cast<std::size_t>(x)];
            c.first = static_cast<int>(begin / source_length);
            c.from = weights.size();
            for (long long i = c.first; i * source_length < end; ++i) {
                const long long overlap =
                    std::min(end, (i + 1) * source_length) - std::max(begin, i * source_length);
                weights.push_back(static_cast<std::uint32_t>(overlap));
            }
            c.count = weights.size() - c.from;
        }
    }
};

// Rounds value / divisor to the nearest, a half upwards, for one divisor and values up to a
// bound: by a multiplication and a shift where they are exact for every such value, which a
// frame's million channels need, else by division.
class rounded_quotient {
  public:
    rounded_quotient(std::uint64_t divisor, std::uint64_t largest_value)
        : twice_divisor_(2 * divisor), half_(divisor) {
        const std::uint64_t largest = 2 * largest_value + divisor;
        const auto value_bits = static_cast<int>(std::bit_width(largest));
        const int shift = value_bits + static_cast<int>(std::bit_width(twice_divisor_));
        // Exact while largest * twice_divisor < 2^shift, and the product stays in 64 bits.
        if (2 * value_bits + 2 <= 64) {
            shift_ = shift;
            multiplier_ = (std::uint64_t{1} << shift) / twice_divisor_ + 1;
        }
    }
    [[nodiscard]] std::uint64_t operator()(std::uint64_t value) const {
        const std::uint64_t doubled = 2 * value + half_;
        return multiplier_ != 0 ? (doubled * multiplier_) >> shift_ : doubled / twice_divisor_;
    }

  private:
    std::uint64_t twice_divisor_;
    std::uint64_t half_;
    std::uint64_t multiplier_ = 0;
    int shift_ = 0;
};

struct channel_place {
    std::uint32_t mask;
    int shift;
};

std::array<channel_place, channel_count> places_of(const pixel_layout &layout) {
    std::array<channel_place, channel_count> places{};
    const std::uint32_t masks[] = {layout.red_mask, layout.green_mask, layout.blue_mask};
    for (std::size_t c = 0; c < channel_count; ++c) {
        places[c] = {masks[c], masks[c] == 0 ? 0 : std::countr_zero(masks[c])};
    }
    return places;
}

std::uint32_t widest_channel(const pixel_layout &layout) {
    return std::max({layout.red_mask >> std::countr_zero(layout.red_mask | 0x80000000U),
                     layout.green_mask >> std::countr_zero(layout.green_mask | 0x80000000U),
                     layout.blue_mask >> std::countr_zero(layout.blue_mask | 0x80000000U)});
}

// Everything that depends on the sizes and the layout alone, worked out once for each fit.
struct plan {
    int source_width;
    int source_height;
    int width;
    int height;
    pixel_layout layout;
    axis_plan across;
    axis_plan down;
    rounded_quotient mean;

    plan(const source_picture &source, const picture_fit &fit, const pixel_layout &pixels)
        : source_width(source.width),
          source_height(source.height),
          width(fit.width),
          height(fit.height),
          layout(pixels),
          across(source.width, fit.width),
          down(source.height, fit.height),
          mean(std::uint64_t{across.unit} * down.unit,
               std::uint64_t{across.unit} * down.unit * widest_channel(pixels)) {}

    [[nodiscard]] bool fits(const source_picture &source, const picture_fit &fit,
                            const pixel_layout &pixels) const {
        return source.width == source_width && source.height == source_height &&
               fit.width == width && fit.height == height && pixels.red_mask == layout.red_mask &&
               pixels.green_mask == layout.green_mask && pixels.blue_mask == layout.blue_mask;
    }
};

// The frame's palette split into its channels, each as a value of the channel's width.
using channel_values = std::array<std::array<std::uint32_t, channel_count>, 256>;

channel_values split(const pixel_table &table, const std::array<channel_place, channel_count> &at) {
    channel_values values{};
    for (std::size_t k = 0; k < table.size(); ++k) {
        for (std::size_t c = 0; c < channel_count; ++c) {
            values[k][c] = (table[k] & at[c].mask) >> at[c].shift;
        }
    }
    return values;
}

// One source row mixed across: for each screen column, each channel's sum of the covered
// source pixels' values times their weights.
void mix_across(const std::uint8_t *row, const axis_plan &across, const channel_values &values,
                std::uint32_t *sums) {
    for (const cover &c : across.covers) {
        std::uint32_t red = 0;
        std::uint32_t green = 0;
        std::uint32_t blue = 0;
        for (std::size_t k = 0; k < c.count; ++k) {
            const auto &v = values[row[static_cast<std::size_t>(c.first) + k]];
            const std::uint32_t w = across.weights[c.from + k];
            red += w * v[0];
            green += w * v[1];
            blue += w * v[2];
        }
        sums[0] = red;
        sums[1] = green;
        sums[2] = blue;
        sums += channel_count;
    }
}

template <typename Pixel>
void write_row(const std::uint64_t *sums, int width, const rounded_quotient &mean,
               const std::array<channel_place, channel_count> &at, Pixel *out) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t pixel = 0;
        for (std::size_t c = 0; c < channel_count; ++c) {
            pixel |= (static_cast<std::uint32_t>(mean(sums[c])) << at[c].shift) & at[c].mask;
        }
        out[x] = static_cast<Pixel>(pixel);
        sums += channel_count;
    }
}

// The source rows mixed across, kept while the screen rows that cover them are written.
class mixed_rows {
  public:
    mixed_rows(const source_picture &source, const plan &p, const channel_values &values)
        : source_(source), plan_(p), values_(values) {}

    const std::uint32_t *row(int y) {
        for (slot &s : slots_) {
            if (s.source_row == y) {
                return s.sums.data();
            }
        }
        slot &s = slots_[next_];
        next_ = (next_ + 1) % slots_.size();
        s.sums.resize(static_cast<std::size_t>(plan_.width) * channel_count);
        mix_across(source_.rows[y], plan_.across, values_, s.sums.data());
        s.source_row = y;
        return s.sums.data();
    }

  private:
    struct slot {
        int source_row = -1;
        std::vector<std::uint32_t> sums;
    };
    const source_picture &source_;
    const plan &plan_;
    const channel_values &values_;
    std::array<slot, 2> slots_{};
    std::size_t next_ = 0;
};

template <typename Pixel>
void convert_as(const source_picture &source, const pixel_table &table, const plan &p,
                const target_picture &target) {
    const auto at = places_of(p.layout);
    const channel_values values = split(table, at);
    mixed_rows rows(source, p, values);
    const std::size_t row_values = static_cast<std::size_t>(p.width) * channel_count;
    std::vector<std::uint64_t> sums(row_values);
    const std::size_t row_bytes = static_cast<std::size_t>(p.width) * sizeof(Pixel);
    const cover *previous = nullptr;
    for (int y = 0; y < p.height; ++y) {
        std::uint8_t *out = target.pixels + static_cast<std::size_t>(y) * target.stride;
        const cover &c = p.down.covers[static_cast<std::size_t>(y)];
        // A screen row inside one source row, like the one above it, is the same bytes.
        if (previous != nullptr && c.count == 1 && previous->count == 1 &&
            previous->first == c.first) {
            std::memcpy(out, out - target.stride, row_bytes);
            continue;
        }
        previous = &c;
        std::fill(sums.begin(), sums.end(), 0);
        for (std::size_t k = 0; k < c.count; ++k) {
            const std::uint32_t *mixed = rows.row(c.first + static_cast<int>(k));
            const std::uint64_t w = p.down.weights[c.from + k];
            for (std::size_t v = 0; v < row_values; ++v) {
                sums[v] += w * mixed[v];
            }
        }
        write_row(sums.data(), p.width, p.mean, at, reinterpret_cast<Pixel *>(out));
    }
}

}  // namespace

void convert_by_area(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                     const target_picture &target) {
    if (fit.width <= 0 || fit.height <= 0 || source.width <= 0 || source.height <= 0) {
        return;
    }
    // The weights for the last fit, kept for the frames after it: a change of size is rare,
    // a frame is sixty times a second. One a thread, for the thread that converts.
    thread_local std::vector<plan> kept;
    if (kept.empty() || !kept.front().fits(source, fit, target.layout)) {
        kept.clear();
        kept.emplace_back(source, fit, target.layout);
    }
    if (target.bytes_per_pixel == 2) {
        convert_as<std::uint16_t>(source, table, kept.front(), target);
    } else {
        convert_as<std::uint32_t>(source, table, kept.front(), target);
    }
}

}  // namespace display

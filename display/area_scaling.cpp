#include "display/area_scaling.h"

#include "display/area_lanes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>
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

// The frame's palette split into its channels, each as a value of the channel's width.
struct channel_value {
    std::uint32_t red, green, blue;
};
using channel_values = std::array<channel_value, 256>;

channel_values split(const pixel_table &table, const std::array<channel_place, channel_count> &at) {
    channel_values values{};
    for (std::size_t k = 0; k < table.size(); ++k) {
        values[k] = {(table[k] & at[0].mask) >> at[0].shift, (table[k] & at[1].mask) >> at[1].shift,
                     (table[k] & at[2].mask) >> at[2].shift};
    }
    return values;
}

// The three channels of a palette entry side by side in one word, each in a field wide enough
// for any weighted sum the look-ups below hold, so that one multiplication weighs all three.
constexpr int field_bits = 21;
constexpr std::uint64_t field_mask = (std::uint64_t{1} << field_bits) - 1;
using packed_values = std::array<std::uint64_t, 256>;

packed_values packed(const channel_values &values) {
    packed_values out{};
    for (std::size_t k = 0; k < values.size(); ++k) {
        out[k] = std::uint64_t{values[k].red} | std::uint64_t{values[k].green} << field_bits |
                 std::uint64_t{values[k].blue} << (2 * field_bits);
    }
    return out;
}

// Every weighted sum a pixel's channel can reach, divided by the weights' total and rounded,
// already in the channel's place: a look-up instead of a division for each channel of each
// pixel. Kept for sums of a few hundred thousand at most, as the common sizes give, which the
// fields above hold.
class placed_means {
  public:
    static constexpr std::uint64_t most_entries = std::uint64_t{1} << 18;
    static_assert(most_entries <= field_mask);

    static bool small_enough(std::uint64_t divisor, std::uint32_t widest) {
        return divisor * widest < most_entries;
    }
    placed_means(std::uint32_t divisor, const std::array<channel_place, channel_count> &at) {
        for (std::size_t c = 0; c < channel_count; ++c) {
            const std::uint32_t top = at[c].mask >> at[c].shift;
            means_[c].resize(std::size_t{divisor} * top + 1);
            for (std::uint32_t sum = 0; sum < means_[c].size(); ++sum) {
                const std::uint32_t mean = (2 * sum + divisor) / (2 * divisor);
                means_[c][sum] = (mean << at[c].shift) & at[c].mask;
            }
        }
    }
    // The look-ups as plain pointers, for a loop to keep in registers while it stores pixels
    // that might, as far as the compiler knows, be the tables themselves.
    struct view {
        const std::uint32_t *red;
        const std::uint32_t *green;
        const std::uint32_t *blue;
        // The pixel for weighted sums packed as the values are.
        [[nodiscard]] std::uint32_t operator()(std::uint64_t sums) const {
            return red[sums & field_mask] | green[(sums >> field_bits) & field_mask] |
                   blue[sums >> (2 * field_bits)];
        }
    };
    [[nodiscard]] view look_ups() const {
        return {means_[0].data(), means_[1].data(), means_[2].data()};
    }

  private:
    std::array<std::vector<std::uint32_t>, channel_count> means_;
};

std::vector<pair_cover> pair_covers(const axis_plan &axis) {
    std::vector<pair_cover> pairs;
    for (const cover &c : axis.covers) {
        pairs.push_back({static_cast<std::uint32_t>(c.first), axis.weights[c.from],
                         c.count == 2 ? axis.weights[c.from + 1] : 0});
    }
    return pairs;
}

bool at_most_two(const axis_plan &axis) {
    return std::all_of(axis.covers.begin(), axis.covers.end(),
                       [](const cover &c) { return c.count <= 2; });
}

// The screen columns of a picture blown up, apart: those inside one source column, and those on
// a seam, so that a row's loops over each take no branch.
struct column_inside {
    std::uint32_t x;
    std::uint32_t source;
};
struct column_on_seam {
    std::uint32_t x;
    std::uint32_t source;  // the left one
    std::uint32_t left_weight;
    std::uint32_t right_weight;
};
struct split_columns {
    std::vector<column_inside> inside;
    std::vector<column_on_seam> on_seam;
};

split_columns columns_of(const std::vector<pair_cover> &across) {
    split_columns columns;
    for (std::uint32_t x = 0; x < across.size(); ++x) {
        const pair_cover &c = across[x];
        if (c.second_weight == 0) {
            columns.inside.push_back({x, c.first});
        } else {
            columns.on_seam.push_back({x, c.first, c.first_weight, c.second_weight});
        }
    }
    return columns;
}

// For a picture blown up (each screen pixel at most a source pixel's size, so it covers at most
// two each way) with sums the look-ups can hold: the means across a seam, down one, and across
// and down at once.
struct blown_up {
    split_columns columns;
    std::vector<pair_cover> rows;
    placed_means across;
    placed_means down;
    placed_means both;
};

// Everything that depends on the sizes and the layout alone, worked out once for each fit.
struct plan {
    int source_width;
    int source_height;
    int width;
    int height;
    pixel_layout layout;
    std::array<channel_place, channel_count> places;
    axis_plan across;
    axis_plan down;
    rounded_quotient mean;
    std::optional<blown_up> fast;
    // The same, several channels at once, where the layout and the sums allow.
    std::optional<area_lanes> lanes;
    // Room for a frame's sums, made with the plan so that a frame allocates nothing: the two
    // source rows of a seam mixed down (for `fast`), or for any other fit a screen row's sums
    // and the last two source rows mixed across.
    std::vector<std::uint64_t> mixed_down;
    std::vector<std::uint64_t> row_sums;
    std::array<std::vector<std::uint32_t>, 2> mixed_across;

    plan(const source_picture &source, const picture_fit &fit, const pixel_layout &pixels)
        : source_width(source.width),
          source_height(source.height),
          width(fit.width),
          height(fit.height),
          layout(pixels),
          places(places_of(pixels)),
          across(source.width, fit.width),
          down(source.height, fit.height),
          mean(std::uint64_t{across.unit} * down.unit,
               std::uint64_t{across.unit} * down.unit * widest_channel(pixels)) {
        if (at_most_two(across) && at_most_two(down) &&
            placed_means::small_enough(std::uint64_t{across.unit} * down.unit,
                                       widest_channel(pixels))) {
            fast.emplace(blown_up{columns_of(pair_covers(across)), pair_covers(down),
                                  placed_means(across.unit, places),
                                  placed_means(down.unit, places),
                                  placed_means(across.unit * down.unit, places)});
            mixed_down.resize(static_cast<std::size_t>(source.width));
            lanes = area_lanes::make({pair_covers(across), across.unit},
                                     {pair_covers(down), down.unit}, source.width, pixels);
        } else {
            row_sums.resize(static_cast<std::size_t>(fit.width) * channel_count);
            for (std::vector<std::uint32_t> &row : mixed_across) {
                row.resize(row_sums.size());
            }
        }
    }

    [[nodiscard]] bool fits(const source_picture &source, const picture_fit &fit,
                            const pixel_layout &pixels) const {
        return source.width == source_width && source.height == source_height &&
               fit.width == width && fit.height == height && pixels.red_mask == layout.red_mask &&
               pixels.green_mask == layout.green_mask && pixels.blue_mask == layout.blue_mask;
    }
};

// One source row mixed across: for each screen column, each channel's sum of the covered
// source pixels' values times their weights.
void mix_across(const std::uint8_t *row, const axis_plan &across, const channel_values &values,
                std::uint32_t *sums) {
    for (const cover &c : across.covers) {
        std::uint32_t red = 0;
        std::uint32_t green = 0;
        std::uint32_t blue = 0;
        for (std::size_t k = 0; k < c.count; ++k) {
            const channel_value &v = values[row[static_cast<std::size_t>(c.first) + k]];
            const std::uint32_t w = across.weights[c.from + k];
            red += w * v.red;
            green += w * v.green;
            blue += w * v.blue;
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

// The source rows mixed across, kept while the screen rows that cover them are written, in
// room the plan holds.
class mixed_rows {
  public:
    mixed_rows(const source_picture &source, plan &p, const channel_values &values)
        : source_(source), plan_(p), values_(values) {}

    const std::uint32_t *row(int y) {
        for (std::size_t k = 0; k < rows_.size(); ++k) {
            if (rows_[k] == y) {
                return plan_.mixed_across[k].data();
            }
        }
        const std::size_t k = next_;
        next_ = (next_ + 1) % rows_.size();
        mix_across(source_.rows[y], plan_.across, values_, plan_.mixed_across[k].data());
        rows_[k] = y;
        return plan_.mixed_across[k].data();
    }

  private:
    const source_picture &source_;
    plan &plan_;
    const channel_values &values_;
    std::array<int, 2> rows_{-1, -1};  // the source row in each of the plan's two
    std::size_t next_ = 0;
};

// Any fit: the source rows mixed across, then the rows they make mixed down.
template <typename Pixel>
void write_screen_row(const plan &p, const cover &c, mixed_rows &rows,
                      std::vector<std::uint64_t> &sums, std::uint8_t *out) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::size_t k = 0; k < c.count; ++k) {
        const std::uint32_t *mixed = rows.row(c.first + static_cast<int>(k));
        const std::uint64_t w = p.down.weights[c.from + k];
        for (std::size_t v = 0; v < sums.size(); ++v) {
            sums[v] += w * mixed[v];
        }
    }
    write_row(sums.data(), p.width, p.mean, p.places, reinterpret_cast<Pixel *>(out));
}

// A screen row inside one source row: its pixels inside one source pixel are that pixel's
// entry of the table as it is, the rest a mean across.
template <typename Pixel>
void write_row_inside(const blown_up &fast, const std::uint8_t *in, const pixel_table &table,
                      const packed_values &values, Pixel *out) {
    for (const column_inside &c : fast.columns.inside) {
        out[c.x] = static_cast<Pixel>(table[in[c.source]]);
    }
    const placed_means::view across = fast.across.look_ups();
    for (const column_on_seam &c : fast.columns.on_seam) {
        out[c.x] = static_cast<Pixel>(across(c.left_weight * values[in[c.source]] +
                                             c.right_weight * values[in[c.source + 1]]));
    }
}

// A screen row on the seam between two source rows: the two rows mixed down once for each
// source column, then those sums as the row inside one source row takes the values.
template <typename Pixel>
void write_row_on_seam(const blown_up &fast, const pair_cover &row, const std::uint8_t *upper,
                       const std::uint8_t *lower, const packed_values &values,
                       std::vector<std::uint64_t> &mixed_down, Pixel *out) {
    const std::uint64_t up = row.first_weight;
    const std::uint64_t low = row.second_weight;
    for (std::size_t i = 0; i < mixed_down.size(); ++i) {
        mixed_down[i] = up * values[upper[i]] + low * values[lower[i]];
    }
    const std::uint64_t *sums = mixed_down.data();
    const placed_means::view down = fast.down.look_ups();
    for (const column_inside &c : fast.columns.inside) {
        out[c.x] = static_cast<Pixel>(down(sums[c.source]));
    }
    const placed_means::view both = fast.both.look_ups();
    for (const column_on_seam &c : fast.columns.on_seam) {
        out[c.x] = static_cast<Pixel>(
            both(c.left_weight * sums[c.source] + c.right_weight * sums[c.source + 1]));
    }
}

template <typename Pixel>
void convert_as(const source_picture &source, const pixel_table &table, plan &p,
                const target_picture &target) {
    const channel_values values = split(table, p.places);
    const packed_values packed_colours = p.fast ? packed(values) : packed_values{};
    mixed_rows rows(source, p, values);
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
        if (!p.fast) {
            write_screen_row<Pixel>(p, c, rows, p.row_sums, out);
        } else if (c.count == 1) {
            write_row_inside(*p.fast, source.rows[c.first], table, packed_colours,
                             reinterpret_cast<Pixel *>(out));
        } else {
            write_row_on_seam(*p.fast, p.fast->rows[static_cast<std::size_t>(y)],
                              source.rows[c.first], source.rows[c.first + 1], packed_colours,
                              p.mixed_down, reinterpret_cast<Pixel *>(out));
        }
    }
}

}  // namespace

void convert_by_area(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                     const target_picture &target) {
    if (fit.width <= 0 || fit.height <= 0 || source.width <= 0 || source.height <= 0) {
        return;
    }
    // The weights for the last fit, kept for the frames after it: a change of size is rare,
    // a frame is sixty times a second. One for the program, whose main thread alone converts
    // (a thread_local one would have its end registered by an allocation that aborts where it
    // fails).
    static std::vector<plan> kept;
    if (kept.empty() || !kept.front().fits(source, fit, target.layout)) {
        kept.clear();
        kept.emplace_back(source, fit, target.layout);
    }
    plan &p = kept.front();
    if (p.lanes && target.bytes_per_pixel == 4) {
        p.lanes->convert(source, table, target);
    } else if (target.bytes_per_pixel == 2) {
        convert_as<std::uint16_t>(source, table, kept.front(), target);
    } else {
        convert_as<std::uint32_t>(source, table, kept.front(), target);
    }
}

}  // namespace display

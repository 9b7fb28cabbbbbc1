#include "display/pixel_conversion.h"

#include <allegro/palette.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "display/area_scaling.h"

namespace display {

namespace {

constexpr int component_bits = 6;

// One channel of the display's pixels: a 6-bit palette component widened or narrowed to the
// channel's bits and placed under its mask. The table is rebuilt for each palette load, so the
// channel's every 6-bit value is worked out once for it, not once for each of 256 entries.
class channel {
  public:
    explicit channel(std::uint32_t mask)
        : mask_(mask), shift_(std::countr_zero(mask)), bits_(std::popcount(mask)) {
        for (std::size_t v = 0; v < values_.size(); ++v) {
            values_[v] = place(static_cast<int>(v));
        }
    }
    [[nodiscard]] std::uint32_t operator()(unsigned char component) const {
        return component < values_.size() ? values_[component] : place(component);
    }

  private:
    [[nodiscard]] std::uint32_t place(int six_bit) const {
        return mask_ == 0 ? 0 : (widen_component(six_bit, bits_) << shift_) & mask_;
    }

    std::uint32_t mask_;
    int shift_;
    int bits_;
    std::array<std::uint32_t, 1 << component_bits> values_{};
};

// One source row, every pixel written `scale` times over. Where the scale is known when this is
// compiled, as for the common ones, each block's row is one store and the loop has no inner one.
template <typename Pixel, std::size_t Scale>
void widen_row(const std::uint8_t *in, int width, const pixel_table &table, Pixel *out) {
    for (int x = 0; x < width; ++x) {
        const auto pixel = static_cast<Pixel>(table[in[x]]);
        for (std::size_t k = 0; k < Scale; ++k) {
            out[k] = pixel;
        }
        out += Scale;
    }
}

template <typename Pixel>
void widen_row(std::size_t scale, const std::uint8_t *in, int width, const pixel_table &table,
               Pixel *out) {
    switch (scale) {
        case 1:
            return widen_row<Pixel, 1>(in, width, table, out);
        case 2:
            return widen_row<Pixel, 2>(in, width, table, out);
        case 3:
            return widen_row<Pixel, 3>(in, width, table, out);
        case 4:
            return widen_row<Pixel, 4>(in, width, table, out);
        default:
            for (int x = 0; x < width; ++x) {
                const auto pixel = static_cast<Pixel>(table[in[x]]);
                for (std::size_t k = 0; k < scale; ++k) {
                    *out++ = pixel;
                }
            }
    }
}

template <typename Pixel>
void convert_scaled_up(const source_picture &source, const pixel_table &table,
                       const picture_fit &fit, const target_picture &target) {
    const auto scale = static_cast<std::size_t>(fit.scale);
    const std::size_t row_bytes = static_cast<std::size_t>(fit.width) * sizeof(Pixel);
    for (int y = 0; y < source.height; ++y) {
        std::uint8_t *first = target.pixels + static_cast<std::size_t>(y) * scale * target.stride;
        widen_row(scale, source.rows[y], source.width, table, reinterpret_cast<Pixel *>(first));
        // The block's other rows are the same bytes.
        for (std::size_t k = 1; k < scale; ++k) {
            std::memcpy(first + k * target.stride, first, row_bytes);
        }
    }
}

template <typename Pixel>
void convert_shrunk(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                    const target_picture &target) {
    for (int y = 0; y < fit.height; ++y) {
        auto *out =
            reinterpret_cast<Pixel *>(target.pixels + static_cast<std::size_t>(y) * target.stride);
        const std::uint8_t *in = source.rows[y * source.height / fit.height];
        for (int x = 0; x < fit.width; ++x) {
            *out++ = static_cast<Pixel>(table[in[x * source.width / fit.width]]);
        }
    }
}

template <typename Pixel>
void convert_as(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                const target_picture &target) {
    if (fit.scale >= 1) {
        convert_scaled_up<Pixel>(source, table, fit, target);
    } else {
        convert_shrunk<Pixel>(source, table, fit, target);
    }
}

}  // namespace

std::uint32_t widen_component(int six_bit, int bits) {
    const auto value = static_cast<std::uint32_t>(six_bit);
    if (bits <= component_bits) {
        return value >> (component_bits - bits);
    }
    std::uint32_t wide = 0;
    for (int shift = bits - component_bits; shift > -component_bits; shift -= component_bits) {
        wide |= shift >= 0 ? value << shift : value >> -shift;
    }
    return wide;
}

pixel_table make_pixel_table(const RGB *palette, const pixel_layout &layout) {
    const channel red(layout.red_mask);
    const channel green(layout.green_mask);
    const channel blue(layout.blue_mask);
    pixel_table table{};
    for (std::size_t k = 0; k < table.size(); ++k) {
        const RGB &c = palette[k];
        table[k] = red(c.r) | green(c.g) | blue(c.b);
    }
    return table;
}

void convert_picture(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                     const target_picture &target) {
    if (fit.by_area) {
        convert_by_area(source, table, fit, target);
        return;
    }
    if (target.bytes_per_pixel == 2) {
        convert_as<std::uint16_t>(source, table, fit, target);
    } else {
        convert_as<std::uint32_t>(source, table, fit, target);
    }
}

bool is_blank(const source_picture &picture) {
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t *row = picture.rows[y];
        if (std::any_of(row, row + picture.width, [](std::uint8_t index) { return index != 0; })) {
            return false;
        }
    }
    return true;
}

}  // namespace display

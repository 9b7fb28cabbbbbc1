#include "display/pixel_conversion.h"

#include <allegro/palette.h>

#include <bit>
#include <cstring>

namespace display {

namespace {

constexpr int component_bits = 6;

std::uint32_t place(int six_bit, std::uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    return (widen_component(six_bit, bits) << shift) & mask;
}

// `fixed_scale` is the scale known when compiling, 0 when only fit.scale knows it: the common
// scales get loops the compiler unrolls, which is most of the cost of a frame.
template <typename Pixel, std::size_t fixed_scale>
void convert_scaled_up(const source_picture &source, const pixel_table &table,
                       const picture_fit &fit, const target_picture &target) {
    const auto scale = fixed_scale != 0 ? fixed_scale : static_cast<std::size_t>(fit.scale);
    const std::size_t row_bytes = static_cast<std::size_t>(fit.width) * sizeof(Pixel);
    for (int y = 0; y < source.height; ++y) {
        std::uint8_t *first = target.pixels + static_cast<std::size_t>(y) * scale * target.stride;
        auto *out = reinterpret_cast<Pixel *>(first);
        const std::uint8_t *in = source.rows[y];
        for (int x = 0; x < source.width; ++x) {
            const auto pixel = static_cast<Pixel>(table[in[x]]);
            for (std::size_t k = 0; k < scale; ++k) {
                *out++ = pixel;
            }
        }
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
    if (fit.scale == 1) {
        convert_scaled_up<Pixel, 1>(source, table, fit, target);
    } else if (fit.scale == 2) {
        convert_scaled_up<Pixel, 2>(source, table, fit, target);
    } else if (fit.scale == 3) {
        convert_scaled_up<Pixel, 3>(source, table, fit, target);
    } else if (fit.scale == 4) {
        convert_scaled_up<Pixel, 4>(source, table, fit, target);
    } else if (fit.scale >= 1) {
        convert_scaled_up<Pixel, 0>(source, table, fit, target);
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
    pixel_table table{};
    for (std::size_t k = 0; k < table.size(); ++k) {
        const RGB &c = palette[k];
        table[k] = place(c.r, layout.red_mask) | place(c.g, layout.green_mask) |
                   place(c.b, layout.blue_mask);
    }
    return table;
}

void convert_picture(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                     const target_picture &target) {
    if (target.bytes_per_pixel == 2) {
        convert_as<std::uint16_t>(source, table, fit, target);
    } else {
        convert_as<std::uint32_t>(source, table, fit, target);
    }
}

}  // namespace display

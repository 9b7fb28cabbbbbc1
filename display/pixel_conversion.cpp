#include "display/pixel_conversion.h"

#include <allegro/palette.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The screen's buffer is written whole every frame and never read back by the program, so its
// rows go out with stores that bypass the cache where the processor has them (every x86-64 has
// SSE2): an ordinary store would first read each line of the buffer in from memory, only to
// overwrite all of it, and would push out of the cache what the next rows are made from.
#if defined(__SSE2__)
bool aligned_to(const std::uint8_t *address, std::size_t bytes) {
    return reinterpret_cast<std::uintptr_t>(address) % bytes == 0;
}

void stream_word(const std::uint8_t *from, std::uint8_t *to) {
    int word = 0;
    std::memcpy(&word, from, sizeof word);
    _mm_stream_si32(reinterpret_cast<int *>(to), word);
}

void stream_row(const std::uint8_t *from, std::uint8_t *to, std::size_t bytes) {
    constexpr std::size_t word = 4;
    constexpr std::size_t vector = 16;
    std::size_t at = 0;
    // A row of 16-bit pixels can begin halfway into a word: that much goes as an ordinary store.
    for (; at < bytes && !aligned_to(to + at, word); ++at) {
        to[at] = from[at];
    }
    for (; at + word <= bytes && !aligned_to(to + at, vector); at += word) {
        stream_word(from + at, to + at);
    }
    for (; at + vector <= bytes; at += vector) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at));
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + at), pixels);
    }
    for (; at + word <= bytes; at += word) {
        stream_word(from + at, to + at);
    }
    for (; at < bytes; ++at) {
        to[at] = from[at];
    }
}

// Stores that bypass the cache are not ordered with the others: all of them must have reached
// memory before the buffer goes to the server or compositor.
void finish_rows() { _mm_sfence(); }
#else
void stream_row(const std::uint8_t *from, std::uint8_t *to, std::size_t bytes) {
    std::memcpy(to, from, bytes);
}

void finish_rows() {}
#endif

// Where each source row is widened before it goes out to its block's rows: small enough to stay
// in the cache, kept from frame to frame so that no frame allocates.
template <typename Pixel>
Pixel *widened_row(std::size_t pixels) {
    thread_local std::vector<Pixel> row;
    if (row.size() < pixels) {
        row.resize(pixels);
    }
    return row.data();
}

// Each source row is looked up once, into a row kept in the cache, and from there written to
// all the rows of its blocks in one pass over the screen's memory, none of them read back.
template <typename Pixel>
void convert_scaled_up(const source_picture &source, const pixel_table &table,
                       const picture_fit &fit, const target_picture &target) {
    const auto scale = static_cast<std::size_t>(fit.scale);
    const auto row_pixels = static_cast<std::size_t>(fit.width);
    Pixel *const widened =
        widened_row<Pixel>(std::max(row_pixels, static_cast<std::size_t>(source.width) * scale));
    const auto *const widened_bytes = reinterpret_cast<const std::uint8_t *>(widened);
    for (int y = 0; y < source.height; ++y) {
        widen_row(scale, source.rows[y], source.width, table, widened);
        std::uint8_t *first = target.pixels + static_cast<std::size_t>(y) * scale * target.stride;
        for (std::size_t k = 0; k < scale; ++k) {
            stream_row(widened_bytes, first + k * target.stride, row_pixels * sizeof(Pixel));
        }
    }
    finish_rows();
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

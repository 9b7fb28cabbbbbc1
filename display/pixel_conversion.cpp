#include "display/pixel_conversion.h"

#include <allegro/palette.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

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

// The screen's buffer is written whole every frame and never read back by the program, so its
// rows go out with stores that bypass the cache where the processor has them (every x86-64 has
// SSE2): an ordinary store would first read each line of the buffer in from memory, only to
// overwrite all of it, and would push out of the cache what the next rows are made from.
#if defined(__SSE2__)
constexpr std::size_t vector_bytes = 16;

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
    std::size_t at = 0;
    // A row of 16-bit pixels can begin halfway into a word: that much goes as an ordinary store.
    for (; at < bytes && !aligned_to(to + at, word); ++at) {
        to[at] = from[at];
    }
    for (; at + word <= bytes && !aligned_to(to + at, vector_bytes); at += word) {
        stream_word(from + at, to + at);
    }
    for (; at + vector_bytes <= bytes; at += vector_bytes) {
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

// Where every row of the picture begins on a vector's boundary, as it does on most screens, a
// block's pixels are put together in registers and stored straight to each of its rows. A group
// is the fewest source pixels whose blocks' row is a whole number of vectors: four 32-bit pixels
// at x1, one at x4, four making three vectors at x3.
template <typename Pixel, std::size_t Scale, std::size_t VectorBytes = vector_bytes>
struct block_group {
    static constexpr std::size_t lanes = VectorBytes / sizeof(Pixel);
    static constexpr std::size_t pixels = lanes / std::gcd(lanes, Scale);
    static constexpr std::size_t vectors = Scale / std::gcd(lanes, Scale);
};

// Word `W` of vector `N` of a group's row, whose pixel k is the group's source pixel
// (N * lanes + k) / Scale; 16-bit pixels two to a word, the first in the low half, as x86
// keeps them.
template <std::size_t Scale, std::size_t N, std::size_t W, std::size_t VectorBytes = vector_bytes,
          typename Pixel, std::size_t Pixels>
int group_word(const std::array<Pixel, Pixels> &p) {
    constexpr std::size_t per_word = 4 / sizeof(Pixel);
    constexpr std::size_t first = N * VectorBytes / sizeof(Pixel) + W * per_word;
    if constexpr (per_word == 1) {
        return static_cast<int>(p[first / Scale]);
    } else {
        return static_cast<int>(static_cast<std::uint32_t>(p[first / Scale]) |
                                static_cast<std::uint32_t>(p[(first + 1) / Scale]) << 16);
    }
}

template <std::size_t Scale, std::size_t N, typename Pixel, std::size_t Pixels>
__m128i group_vector(const std::array<Pixel, Pixels> &p) {
    return _mm_setr_epi32(group_word<Scale, N, 0>(p), group_word<Scale, N, 1>(p),
                          group_word<Scale, N, 2>(p), group_word<Scale, N, 3>(p));
}

template <std::size_t Scale, typename Pixel, std::size_t Pixels, std::size_t... N>
void stream_group(const std::array<Pixel, Pixels> &p, std::uint8_t *out, std::size_t stride,
                  std::index_sequence<N...>) {
    const __m128i row[] = {group_vector<Scale, N>(p)...};
    for (std::size_t k = 0; k < Scale; ++k) {
        for (std::size_t n = 0; n < sizeof...(N); ++n) {
            _mm_stream_si128(reinterpret_cast<__m128i *>(out + k * stride + n * vector_bytes),
                             row[n]);
        }
    }
}

template <typename Pixel, std::size_t Scale>
void stream_block_row(const std::uint8_t *in, std::size_t width, const pixel_table &table,
                      std::uint8_t *out, std::size_t stride) {
    using group = block_group<Pixel, Scale>;
    std::size_t x = 0;
    for (; x + group::pixels <= width; x += group::pixels) {
        std::array<Pixel, group::pixels> p{};
        for (std::size_t g = 0; g < group::pixels; ++g) {
            p[g] = static_cast<Pixel>(table[in[x + g]]);
        }
        stream_group<Scale>(p, out, stride, std::make_index_sequence<group::vectors>{});
        out += group::vectors * vector_bytes;
    }
    // Too few source pixels left for a whole vector: they go as ordinary stores.
    for (; x < width; ++x) {
        const auto pixel = static_cast<Pixel>(table[in[x]]);
        for (std::size_t k = 0; k < Scale; ++k) {
            for (std::size_t r = 0; r < Scale; ++r) {
                std::memcpy(out + k * stride + r * sizeof pixel, &pixel, sizeof pixel);
            }
        }
        out += Scale * sizeof pixel;
    }
}

template <typename Pixel, std::size_t Scale>
void stream_blocks(const source_picture &source, const pixel_table &table,
                   const target_picture &target) {
    for (int y = 0; y < source.height; ++y) {
        stream_block_row<Pixel, Scale>(
            source.rows[y], static_cast<std::size_t>(source.width), table,
            target.pixels + static_cast<std::size_t>(y) * Scale * target.stride, target.stride);
    }
}

// Scales 1 to 8, as far as today's screens go, each with its group known when this is compiled;
// false for any other.
template <typename Pixel, std::size_t... Scale>
bool stream_blocks_at(int scale, const source_picture &source, const pixel_table &table,
                      const target_picture &target, std::index_sequence<0, Scale...>) {
    return ((static_cast<int>(Scale) == scale &&
             (stream_blocks<Pixel, Scale>(source, table, target), true)) ||
            ...);
}

// Most processors of the last ten years have 32-byte vectors (AVX2). On a large screen nearly
// all of the conversion's time is waiting for the streaming stores to drain, and 32-byte ones
// drain about a quarter faster than 16-byte ones. The same groups, of wider vectors, compiled
// for those processors alone and chosen when the program runs.
#if defined(__GNUC__) && defined(__x86_64__)
#define PALCYCLE_WIDE_VECTORS 1
constexpr std::size_t wide_vector_bytes = 32;

template <std::size_t Scale, std::size_t N, typename Pixel, std::size_t Pixels>
__attribute__((target("avx2"))) __m256i wide_group_vector(const std::array<Pixel, Pixels> &p) {
    constexpr std::size_t bytes = wide_vector_bytes;
    return _mm256_setr_epi32(group_word<Scale, N, 0, bytes>(p), group_word<Scale, N, 1, bytes>(p),
                             group_word<Scale, N, 2, bytes>(p), group_word<Scale, N, 3, bytes>(p),
                             group_word<Scale, N, 4, bytes>(p), group_word<Scale, N, 5, bytes>(p),
                             group_word<Scale, N, 6, bytes>(p), group_word<Scale, N, 7, bytes>(p));
}

template <std::size_t Scale, typename Pixel, std::size_t Pixels, std::size_t... N>
__attribute__((target("avx2"))) void wide_stream_group(const std::array<Pixel, Pixels> &p,
                                                       std::uint8_t *out, std::size_t stride,
                                                       std::index_sequence<N...>) {
    const __m256i row[] = {wide_group_vector<Scale, N>(p)...};
    for (std::size_t k = 0; k < Scale; ++k) {
        for (std::size_t n = 0; n < sizeof...(N); ++n) {
            _mm256_stream_si256(
                reinterpret_cast<__m256i *>(out + k * stride + n * wide_vector_bytes), row[n]);
        }
    }
}

template <typename Pixel, std::size_t Scale>
__attribute__((target("avx2"))) void wide_stream_blocks(const source_picture &source,
                                                        const pixel_table &table,
                                                        const target_picture &target) {
    // Each row of a group is whole cache lines of 64 bytes, each line written through before
    // the next is begun.
    using lines = block_group<Pixel, Scale, 2 * wide_vector_bytes>;
    constexpr std::size_t group_pixels = lines::pixels;
    constexpr std::size_t group_vectors = 2 * lines::vectors;
    const auto width = static_cast<std::size_t>(source.width);
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t *in = source.rows[y];
        std::uint8_t *out = target.pixels + static_cast<std::size_t>(y) * Scale * target.stride;
        std::size_t x = 0;
        for (; x + group_pixels <= width; x += group_pixels) {
            std::array<Pixel, group_pixels> p{};
            for (std::size_t g = 0; g < group_pixels; ++g) {
                p[g] = static_cast<Pixel>(table[in[x + g]]);
            }
            wide_stream_group<Scale>(p, out, target.stride,
                                     std::make_index_sequence<group_vectors>{});
            out += group_vectors * wide_vector_bytes;
        }
        // What is left of the row, too little for a wide group, goes in narrow ones.
        stream_block_row<Pixel, Scale>(in + x, width - x, table, out, target.stride);
    }
}

template <typename Pixel, std::size_t... Scale>
bool wide_stream_blocks_at(int scale, const source_picture &source, const pixel_table &table,
                           const target_picture &target, std::index_sequence<0, Scale...>) {
    return ((static_cast<int>(Scale) == scale &&
             (wide_stream_blocks<Pixel, Scale>(source, table, target), true)) ||
            ...);
}

bool has_wide_vectors() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

// False where the picture's rows do not all begin on a vector's boundary, or at a scale with no
// group of its own: those go through a row in the cache instead.
template <typename Pixel>
bool stream_blocks(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                   const target_picture &target) {
    if (!aligned_to(target.pixels, vector_bytes) || target.stride % vector_bytes != 0 ||
        fit.width != source.width * fit.scale) {
        return false;
    }
#if defined(PALCYCLE_WIDE_VECTORS)
    if (has_wide_vectors() && aligned_to(target.pixels, wide_vector_bytes) &&
        target.stride % wide_vector_bytes == 0 &&
        wide_stream_blocks_at<Pixel>(fit.scale, source, table, target,
                                     std::make_index_sequence<9>{})) {
        return true;
    }
#endif
    return stream_blocks_at<Pixel>(fit.scale, source, table, target, std::make_index_sequence<9>{});
}

// Stores that bypass the cache are not ordered with the others: all of them must have reached
// memory before the buffer goes to the server or compositor.
void finish_rows() { _mm_sfence(); }
#else
void stream_row(const std::uint8_t *from, std::uint8_t *to, std::size_t bytes) {
    std::memcpy(to, from, bytes);
}

template <typename Pixel>
bool stream_blocks(const source_picture &, const pixel_table &, const picture_fit &,
                   const target_picture &) {
    return false;
}

void finish_rows() {}
#endif

// Where each source row is widened before it goes out to its block's rows: small enough to stay
// in the cache, kept from frame to frame so that no frame allocates. One for the program, whose
// main thread alone converts: a thread_local one would have its end registered by an
// allocation the C++ library aborts the program on where it fails.
template <typename Pixel>
Pixel *widened_row(std::size_t pixels) {
    static std::vector<Pixel> row;
    if (row.size() < pixels) {
        row.resize(pixels);
    }
    return row.data();
}

// Each source row is looked up once, into a row kept in the cache, and from there written to
// all the rows of its blocks in one pass over the screen's memory, none of them read back.
template <typename Pixel>
void convert_through_row(const source_picture &source, const pixel_table &table,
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
}

template <typename Pixel>
void convert_scaled_up(const source_picture &source, const pixel_table &table,
                       const picture_fit &fit, const target_picture &target) {
    if (!stream_blocks<Pixel>(source, table, fit, target)) {
        convert_through_row<Pixel>(source, table, fit, target);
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

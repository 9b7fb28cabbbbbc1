// The whole-number conversion against the plainest one there is, written here: every screen
// pixel (x, y) is the table's pixel for source pixel (x / scale, y / scale). The program writes
// its rows its own faster way, with stores that bypass the cache and rows that start anywhere in
// a vector; whatever it does, the screen must hold these pixels and nothing outside them change.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "display/picture_fit.h"
#include "display/pixel_conversion.h"

namespace {

constexpr std::uint8_t untouched = 0xa5;

struct shape {
    int width;
    int height;
    int scale;
    std::size_t padding;  // bytes after each row's pixels, a whole number of pixels
    std::size_t offset;   // of the picture's first pixel from a 16-byte boundary
};

// Source pixels and table entries that differ from their neighbours, so that a pixel taken from
// the wrong place or the wrong entry shows.
std::vector<std::uint8_t> scattered_indices(int width, int height) {
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(width * height));
    std::uint32_t state = 12345;
    for (std::uint8_t &index : indices) {
        state = state * 1103515245u + 12345u;
        index = static_cast<std::uint8_t>(state >> 16);
    }
    return indices;
}

display::pixel_table scattered_table(int bytes_per_pixel) {
    display::pixel_table table{};
    const std::uint32_t mask = bytes_per_pixel == 2 ? 0xffffu : 0xffffffffu;
    for (std::size_t k = 0; k < table.size(); ++k) {
        table[k] = (static_cast<std::uint32_t>(k) * 0x9e3779b1u + 0x01020304u) & mask;
    }
    return table;
}

template <typename Pixel>
void expect_exact_blocks(const shape &s) {
    const std::vector<std::uint8_t> indices = scattered_indices(s.width, s.height);
    std::vector<const std::uint8_t *> rows;
    for (int y = 0; y < s.height; ++y) {
        rows.push_back(indices.data() + static_cast<std::size_t>(y * s.width));
    }
    const display::pixel_table table = scattered_table(sizeof(Pixel));
    const int width = s.width * s.scale;
    const int height = s.height * s.scale;
    const std::size_t stride = static_cast<std::size_t>(width) * sizeof(Pixel) + s.padding;

    // A buffer aligned to a cache line, with room before and after the picture, all of it marked.
    const std::size_t margin = 64;
    std::vector<std::uint8_t> memory(stride * static_cast<std::size_t>(height) + 2 * margin + 64,
                                     untouched);
    std::uint8_t *base = memory.data();
    base += (64 - reinterpret_cast<std::uintptr_t>(base) % 64) % 64;
    std::uint8_t *picture = base + margin + s.offset;
    display::convert_picture({rows.data(), s.width, s.height}, table,
                             {0, 0, width, height, s.scale}, {picture, stride, sizeof(Pixel)});

    for (std::size_t at = 0; at < memory.size(); ++at) {
        const std::uint8_t *byte = memory.data() + at;
        const auto from_picture = static_cast<std::ptrdiff_t>(byte - picture);
        const bool in_picture =
            from_picture >= 0 &&
            static_cast<std::size_t>(from_picture) / stride < static_cast<std::size_t>(height) &&
            static_cast<std::size_t>(from_picture) % stride <
                static_cast<std::size_t>(width) * sizeof(Pixel);
        if (!in_picture) {
            ASSERT_EQ(*byte, untouched)
                << "a byte outside the picture, " << from_picture << " from its start, was written";
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t index = rows[static_cast<std::size_t>(y / s.scale)][x / s.scale];
            const auto expected = static_cast<Pixel>(table[index]);
            Pixel shown = 0;
            std::memcpy(&shown,
                        picture + static_cast<std::size_t>(y) * stride +
                            static_cast<std::size_t>(x) * sizeof(Pixel),
                        sizeof shown);
            ASSERT_EQ(shown, expected) << "at " << x << "," << y;
        }
    }
}

// Widths whose rows are shorter than one vector, end mid-vector, or run over many; heights of
// one row and more; rows padded so that each begins at another place in a vector, or all on a
// vector's boundary, or all on a cache line's (where the wide vectors go); pictures that begin
// off a vector's boundary.
std::vector<shape> shapes(int bytes_per_pixel) {
    std::vector<shape> all;
    const auto pixel = static_cast<std::size_t>(bytes_per_pixel);
    for (int scale = 1; scale <= 9; ++scale) {
        for (const int width : {1, 3, 7, 37, 160}) {
            const std::size_t row = static_cast<std::size_t>(width * scale) * pixel;
            const std::size_t to_next_vector = (16 - row % 16) % 16;
            const std::size_t to_next_line = (64 - row % 64) % 64;
            for (const std::size_t padding : {std::size_t{0}, pixel, 3 * pixel, 16 + pixel,
                                              to_next_vector + 16, to_next_line}) {
                for (const std::size_t offset : {std::size_t{0}, pixel, 12 / pixel * pixel}) {
                    all.push_back({width, width == 160 ? 2 : 3, scale, padding, offset});
                }
            }
        }
        all.push_back({5, 1, scale, 0, pixel});
    }
    return all;
}

TEST(WholeScaleConversion, MatchesTheLookupOfEveryPixelIn32Bits) {
    for (const shape &s : shapes(4)) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " x" << s.scale
                                        << ", padding " << s.padding << ", offset " << s.offset);
        expect_exact_blocks<std::uint32_t>(s);
    }
}

TEST(WholeScaleConversion, MatchesTheLookupOfEveryPixelIn16Bits) {
    for (const shape &s : shapes(2)) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " x" << s.scale
                                        << ", padding " << s.padding << ", offset " << s.offset);
        expect_exact_blocks<std::uint16_t>(s);
    }
}

// The program's own picture on the screens it meets most: 640x480 at x2 into a 1920-wide
// buffer at (320, 60), the rows a whole number of vectors apart.
TEST(WholeScaleConversion, TheFullPictureAtTwiceItsSize) {
    expect_exact_blocks<std::uint32_t>({640, 480, 2, 640 * 4, 320 * 4 % 16});
}

}  // namespace

// `scale = fill` on 32-bit screens whose channels lie in other bytes than XRGB8888's, as
// Wayland's XBGR8888 and a BGRX visual do: every pixel of the picture the area-coverage mean
// of its channels, wherever each channel lies, and nothing written outside the rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "display/picture_fit.h"
#include "display/pixel_conversion.h"

namespace {

constexpr int source_width = 640;
constexpr int source_height = 480;

struct byte_order_case {
    const char *name;
    display::pixel_layout layout;
    int screen_width, screen_height;
};

void PrintTo(const byte_order_case &c, std::ostream *os) { *os << c.name; }

const byte_order_case byte_order_cases[] = {
    {"Xbgr1366x768", {0x0000ff, 0x00ff00, 0xff0000, 4}, 1366, 768},
    {"Bgrx1366x768", {0x0000ff00, 0x00ff0000, 0xff000000, 4}, 1366, 768},
    {"Xbgr1920x1080", {0x0000ff, 0x00ff00, 0xff0000, 4}, 1920, 1080},
    {"Bgrx1600x900", {0x0000ff00, 0x00ff0000, 0xff000000, 4}, 1600, 900},
    {"Xbgr1024x600", {0x0000ff, 0x00ff00, 0xff0000, 4}, 1024, 600},
};

class FillByteOrder : public ::testing::TestWithParam<byte_order_case> {
  protected:
    FillByteOrder() : indices_(std::size_t{source_width} * source_height) {
        // Neighbours unlike each other, so that every seam mixes different colours.
        std::uint32_t state = 12345;
        const auto next = [&state] {
            state = state * 1103515245U + 12345U;
            return state >> 16;
        };
        for (std::uint8_t &index : indices_) {
            index = static_cast<std::uint8_t>(next());
        }
        for (int y = 0; y < source_height; ++y) {
            rows_.push_back(indices_.data() + static_cast<std::size_t>(y) * source_width);
        }
        for (auto &colour : colours_) {
            colour = {next() % 256, next() % 256, next() % 256};
        }
    }

    // One channel of screen pixel (x, y) by the rule: the source pixels' values weighed by the
    // area of the pixel each covers, on a grid where screen column x spans [x * 640, (x + 1) *
    // 640) and source column i spans [i * width, (i + 1) * width), and the same down, rounded
    // to the nearest, a half upwards.
    [[nodiscard]] std::uint32_t expected(int x, int y, int width, int height,
                                         std::size_t channel) const {
        const long long area = 1LL * source_width * source_height;
        long long sum = 0;
        for (int i = x * source_width / width; i * width < (x + 1) * source_width; ++i) {
            const long long across = std::min((x + 1LL) * source_width, (i + 1LL) * width) -
                                     std::max(1LL * x * source_width, 1LL * i * width);
            for (int j = y * source_height / height; j * height < (y + 1) * source_height; ++j) {
                const long long down = std::min((y + 1LL) * source_height, (j + 1LL) * height) -
                                       std::max(1LL * y * source_height, 1LL * j * height);
                sum += across * down * colours_[rows_[static_cast<std::size_t>(j)][i]][channel];
            }
        }
        return static_cast<std::uint32_t>((2 * sum + area) / (2 * area));
    }

    std::vector<std::uint8_t> indices_;
    std::vector<const std::uint8_t *> rows_;
    std::array<std::array<std::uint32_t, 3>, 256> colours_{};
};

TEST_P(FillByteOrder, EveryPixelIsTheCoverageMeanInItsOwnBytes) {
    const byte_order_case &c = GetParam();
    const display::pixel_layout &layout = c.layout;
    const std::uint32_t masks[] = {layout.red_mask, layout.green_mask, layout.blue_mask};
    const auto shift_of = [](std::uint32_t mask) {
        int shift = 0;
        while ((mask >> shift & 1U) == 0) {
            ++shift;
        }
        return shift;
    };
    display::pixel_table table{};
    for (std::size_t k = 0; k < table.size(); ++k) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            table[k] |= colours_[k][channel] << shift_of(masks[channel]);
        }
    }
    const display::picture_fit fit = display::fit_picture(
        c.screen_width, c.screen_height, source_width, source_height, display::scale_rule::fill);
    ASSERT_TRUE(fit.by_area);
    // A row of the area one pixel wider than the picture, and the picture one pixel in, so that
    // its rows begin off a vector's boundary, as a centred picture's do.
    const std::size_t stride = static_cast<std::size_t>(fit.width + 1) * 4;
    std::vector<std::uint8_t> area(stride * static_cast<std::size_t>(fit.height) + 4, 0xee);
    display::convert_picture({rows_.data(), source_width, source_height}, table, fit,
                             {area.data() + 4, stride, 4, layout});

    int wrong = 0;
    for (int y = 0; y < fit.height && wrong < 10; ++y) {
        const std::uint8_t *row = area.data() + static_cast<std::size_t>(y) * stride;
        EXPECT_EQ(row[0], 0xee) << "written before the row, row " << y;
        for (int x = 0; x < fit.width && wrong < 10; ++x) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, row + 4 + static_cast<std::size_t>(x) * 4, sizeof pixel);
            for (std::size_t channel = 0; channel < 3; ++channel) {
                const std::uint32_t value = (pixel & masks[channel]) >> shift_of(masks[channel]);
                if (value != expected(x, y, fit.width, fit.height, channel)) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << channel << ": "
                                  << value << ", not "
                                  << expected(x, y, fit.width, fit.height, channel);
                    ++wrong;
                }
            }
            EXPECT_EQ(pixel & ~(masks[0] | masks[1] | masks[2]), 0U)
                << "the unused byte written at (" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(area.back(), 0xee) << "written past the last row";
}

INSTANTIATE_TEST_SUITE_P(Screens, FillByteOrder, ::testing::ValuesIn(byte_order_cases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace

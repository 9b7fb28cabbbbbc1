// `scale = fill`: where the picture goes, and its pixels by area coverage, at the sizes of
// common small screens; and the configuration key that picks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "display/config_file.h"
#include "display/picture_fit.h"
#include "display/pixel_conversion.h"
#include "display/scale_setting.h"

namespace {

using display::picture_fit;
using display::scale_rule;

struct place {
    int x, y;
};

struct fill_case {
    const char *name;
    int area_width, area_height;
    picture_fit expected;
};

void PrintTo(const fill_case &c, std::ostream *os) { *os << c.name; }

// The largest 4k x 3k that fits: k = min(W div 4, H div 3), centred with the odd margin
// pixel right and below. {x, y, width, height, scale, by_area}
const fill_case fill_cases[] = {
    {"Laptop1366x768", 1366, 768, {171, 0, 1024, 768, 0, true}},
    {"Laptop1600x900", 1600, 900, {200, 0, 1200, 900, 0, true}},
    {"Full1920x1080", 1920, 1080, {240, 0, 1440, 1080, 0, true}},
    {"Netbook1024x600", 1024, 600, {112, 0, 800, 600, 0, true}},
    {"Portrait768x1366", 768, 1366, {0, 395, 768, 576, 0, true}},
    // One pixel more each way: k stays 256, the odd pixel goes to the right and below.
    {"OddMargins1367x769", 1367, 769, {171, 0, 1024, 768, 0, true}},
    // A whole multiple of the picture is the whole-number fit itself, exact blocks.
    {"WholeTwice1280x1024", 1280, 1024, {0, 32, 1280, 960, 2, false}},
    {"WholeOnce640x480", 640, 480, {0, 0, 640, 480, 1, false}},
    {"WholeThrice2560x1440", 2560, 1440, {320, 0, 1920, 1440, 3, false}},
    // Smaller than the picture: shrunk by area coverage too.
    {"Small320x200", 320, 200, {28, 1, 264, 198, 0, true}},
    {"Half320x240", 320, 240, {0, 0, 320, 240, 0, true}},
    // Too small for one 4x3 step: as the whole-number rule shrinks it.
    {"Tiny3x2", 3, 2, {0, 0, 2, 2, 0, false}},
    {"NoArea", 0, 768, {0, 0, 0, 0, 0, false}},
};

class FillFit : public ::testing::TestWithParam<fill_case> {};

TEST_P(FillFit, LargestFourByThreeCentred) {
    const fill_case &c = GetParam();
    EXPECT_EQ(display::fit_picture(c.area_width, c.area_height, 640, 480, scale_rule::fill),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Screens, FillFit, ::testing::ValuesIn(fill_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(WholeFit, StaysTheDefaultAtSmallScreens) {
    EXPECT_EQ(display::fit_picture(1366, 768, 640, 480), (picture_fit{363, 144, 640, 480, 1}));
    EXPECT_EQ(display::fit_picture(1600, 900, 640, 480, scale_rule::whole),
              (picture_fit{480, 210, 640, 480, 1}));
}

constexpr display::pixel_layout xrgb8888{0xff0000, 0x00ff00, 0x0000ff, 4};
constexpr display::pixel_layout rgb565{0xf800, 0x07e0, 0x001f, 2};

struct rgb {
    std::uint32_t r, g, b;
    bool operator==(const rgb &) const = default;
};

std::ostream &operator<<(std::ostream &os, const rgb &c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

std::uint32_t pixel_of(const rgb &c, const display::pixel_layout &layout) {
    const int red_shift = layout.bytes_per_pixel == 4 ? 16 : 11;
    const int green_shift = layout.bytes_per_pixel == 4 ? 8 : 5;
    return (c.r << red_shift) | (c.g << green_shift) | c.b;
}

rgb channels_of(std::uint32_t pixel, const display::pixel_layout &layout) {
    if (layout.bytes_per_pixel == 4) {
        return {pixel >> 16 & 0xff, pixel >> 8 & 0xff, pixel & 0xff};
    }
    return {pixel >> 11 & 0x1f, pixel >> 5 & 0x3f, pixel & 0x1f};
}

// A 640x480 picture whose neighbours all differ, shown through a table of colours that spread
// over each channel's whole width.
class AreaCoverage : public ::testing::Test {
  protected:
    static constexpr int source_width = 640;
    static constexpr int source_height = 480;

    AreaCoverage() : pixels_(source_width * source_height) {
        for (int y = 0; y < source_height; ++y) {
            for (int x = 0; x < source_width; ++x) {
                pixels_[static_cast<std::size_t>(y * source_width + x)] =
                    static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
            }
            rows_.push_back(pixels_.data() + y * source_width);
        }
    }

    [[nodiscard]] std::uint8_t index_at(int x, int y) const {
        return rows_[static_cast<std::size_t>(y)][x];
    }

    void use_layout(const display::pixel_layout &layout) {
        layout_ = layout;
        const std::uint32_t top = layout.bytes_per_pixel == 4 ? 255 : 31;
        const std::uint32_t green_top = layout.bytes_per_pixel == 4 ? 255 : 63;
        for (std::uint32_t k = 0; k < 256; ++k) {
            colours_[k] = {k * top / 255, green_top - k * green_top / 255, (k * 37) % (top + 1)};
            table_[k] = pixel_of(colours_[k], layout);
        }
    }

    // The picture on an area, the fit's rectangle alone, a pixel a value.
    std::vector<std::uint32_t> shown(const picture_fit &fit) {
        const std::size_t stride =
            static_cast<std::size_t>(fit.width * layout_.bytes_per_pixel) + 8;
        std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(fit.height), 0xee);
        display::convert_picture({rows_.data(), source_width, source_height}, table_, fit,
                                 {out.data(), stride, layout_.bytes_per_pixel, layout_});
        std::vector<std::uint32_t> values;
        for (std::size_t y = 0; y < static_cast<std::size_t>(fit.height); ++y) {
            const std::uint8_t *row = out.data() + y * stride;
            for (std::size_t x = 0; x < static_cast<std::size_t>(fit.width); ++x) {
                if (layout_.bytes_per_pixel == 4) {
                    values.push_back(reinterpret_cast<const std::uint32_t *>(row)[x]);
                } else {
                    values.push_back(reinterpret_cast<const std::uint16_t *>(row)[x]);
                }
            }
            EXPECT_EQ(row[stride - 1], 0xee) << "a row's padding written, row " << y;
        }
        return values;
    }

    // The colour the rule gives screen pixel (x, y) of a `width` x `height` picture, from
    // exact weights on a grid fine enough for both: screen column x spans
    // [x * 640, (x + 1) * 640), source column i spans [i * width, (i + 1) * width), and the
    // same down; each channel the weighted sum over the whole area, rounded to the nearest, a
    // half upwards.
    [[nodiscard]] rgb expected_at(int x, int y, int width, int height) const {
        const long long area = 1LL * source_width * source_height;
        long long sums[3] = {0, 0, 0};
        for (int i = x * source_width / width; i * width < (x + 1) * source_width; ++i) {
            const long long across = std::min((x + 1LL) * source_width, (i + 1LL) * width) -
                                     std::max(1LL * x * source_width, 1LL * i * width);
            for (int j = y * source_height / height; j * height < (y + 1) * source_height; ++j) {
                const long long down = std::min((y + 1LL) * source_height, (j + 1LL) * height) -
                                       std::max(1LL * y * source_height, 1LL * j * height);
                const rgb &c = colours_[index_at(i, j)];
                sums[0] += across * down * c.r;
                sums[1] += across * down * c.g;
                sums[2] += across * down * c.b;
            }
        }
        const auto rounded = [&](long long sum) {
            return static_cast<std::uint32_t>((2 * sum + area) / (2 * area));
        };
        return {rounded(sums[0]), rounded(sums[1]), rounded(sums[2])};
    }

    // The source pixel a screen pixel lies wholly inside, along one axis, or -1 on a seam.
    static int inside(int at, int screen, int source) {
        const int first = at * source / screen;
        return ((at + 1) * source - 1) / screen == first ? first : -1;
    }

    std::vector<std::uint8_t> pixels_;
    std::vector<const std::uint8_t *> rows_;
    display::pixel_layout layout_{};
    std::array<rgb, 256> colours_{};
    display::pixel_table table_{};
};

TEST_F(AreaCoverage, BlockInteriorsAreTheirSourcePixelExactly) {
    use_layout(xrgb8888);
    const place screens[] = {{1366, 768}, {1600, 900}, {1920, 1080}, {1024, 600}};
    for (const auto &[w, h] : screens) {
        const picture_fit fit = display::fit_picture(w, h, 640, 480, scale_rule::fill);
        const auto values = shown(fit);
        int interiors = 0;
        for (int y = 0; y < fit.height; ++y) {
            const int j = inside(y, fit.height, source_height);
            for (int x = 0; j >= 0 && x < fit.width; ++x) {
                const int i = inside(x, fit.width, source_width);
                if (i < 0) {
                    continue;
                }
                ++interiors;
                ASSERT_EQ(values[static_cast<std::size_t>(y * fit.width + x)],
                          table_[index_at(i, j)])
                    << w << "x" << h << " at " << x << "," << y;
            }
        }
        // The share of a source pixel's area that no seam touches: ((s - 1) / s)^2 at least.
        EXPECT_GT(interiors, fit.width * fit.height / 8) << w << "x" << h;
    }
}

TEST_F(AreaCoverage, SeamPixelsAreTheWeightedMeanRoundedToNearest) {
    use_layout(xrgb8888);
    struct size_case {
        int width, height;
        std::vector<place> seams;
    } const cases[] = {
        // x1.6: column 1 is 3/5 of source column 0 and 2/5 of column 1, columns 3 and 4 are
        // seams on both sides of source column 2, which has no interior.
        {1366, 768, {{1, 0}, {0, 1}, {1, 1}, {3, 4}, {4, 3}, {1023, 767}, {513, 385}}},
        // x1.875: column 1 is 7/8 and 1/8.
        {1600, 900, {{1, 0}, {1, 1}, {15, 15}, {16, 8}, {1199, 899}, {601, 451}}},
        // x2.25: column 2 is 1/4 and 3/4.
        {1920, 1080, {{2, 0}, {2, 2}, {6, 4}, {1439, 1079}, {722, 542}}},
        // x1.25: column 1 is 1/4 and 3/4.
        {1024, 600, {{1, 0}, {1, 1}, {6, 9}, {799, 599}, {401, 301}}},
    };
    for (const size_case &c : cases) {
        const picture_fit fit = display::fit_picture(c.width, c.height, 640, 480, scale_rule::fill);
        const auto values = shown(fit);
        for (const place &s : c.seams) {
            EXPECT_EQ(channels_of(values[static_cast<std::size_t>(s.y * fit.width + s.x)], layout_),
                      expected_at(s.x, s.y, fit.width, fit.height))
                << c.width << "x" << c.height << " at " << s.x << "," << s.y;
        }
    }
}

// Worked by hand at 1366x768, where a screen pixel is 5/8 of a source pixel each way.
TEST_F(AreaCoverage, SeamColoursByHand) {
    use_layout(xrgb8888);
    // Source (0, 0) is index 0: (0, 255, 0); source (1, 0) index 7: (7, 248, 3); source (0, 1)
    // index 13: (13, 242, 225); source (1, 1) index 20: (20, 235, 228).
    const picture_fit fit = display::fit_picture(1366, 768, 640, 480, scale_rule::fill);
    const auto values = shown(fit);
    // (1, 0): 3/5 of (0, 0) and 2/5 of (1, 0): red 14/5 = 2.8 -> 3, green 1261/5 = 252.2 -> 252,
    // blue 6/5 = 1.2 -> 1.
    EXPECT_EQ(channels_of(values[1], layout_), (rgb{3, 252, 1}));
    // (1, 1): 9/25, 6/25, 6/25 and 4/25: red (0 + 42 + 78 + 80) / 25 = 8, green (2295 + 1488 +
    // 1452 + 940) / 25 = 247, blue (0 + 18 + 1350 + 912) / 25 = 91.2 -> 91.
    EXPECT_EQ(channels_of(values[static_cast<std::size_t>(fit.width + 1)], layout_),
              (rgb{8, 247, 91}));
}

TEST_F(AreaCoverage, AHalfRoundsUpward) {
    use_layout(xrgb8888);
    // At 1600x900, column 1 is 7/8 of source column 0 and 1/8 of column 1: with red 0 and 4
    // there, 4/8 = 0.5, which rounds to 1.
    colours_[index_at(0, 0)] = {0, 0, 0};
    colours_[index_at(1, 0)] = {4, 12, 20};
    table_[index_at(0, 0)] = pixel_of(colours_[index_at(0, 0)], layout_);
    table_[index_at(1, 0)] = pixel_of(colours_[index_at(1, 0)], layout_);
    const auto values = shown(display::fit_picture(1600, 900, 640, 480, scale_rule::fill));
    // 12/8 = 1.5 -> 2, 20/8 = 2.5 -> 3.
    EXPECT_EQ(channels_of(values[1], layout_), (rgb{1, 2, 3}));
}

TEST_F(AreaCoverage, SixteenBitPixelsMixInTheirOwnChannelWidths) {
    use_layout(rgb565);
    const picture_fit fit = display::fit_picture(1366, 768, 640, 480, scale_rule::fill);
    const auto values = shown(fit);
    const place pixels[] = {{1, 0}, {1, 1}, {4, 3}, {1023, 767}, {0, 0}, {2, 2}};
    for (const auto &[x, y] : pixels) {
        EXPECT_EQ(channels_of(values[static_cast<std::size_t>(y * fit.width + x)], layout_),
                  expected_at(x, y, fit.width, fit.height))
            << x << "," << y;
    }
}

TEST_F(AreaCoverage, ASmallerAreaIsTheMeanOfEachCoveredGroup) {
    use_layout(xrgb8888);
    // At 320x240 every screen pixel is a 2x2 group of source pixels, a quarter each.
    const picture_fit fit = display::fit_picture(320, 240, 640, 480, scale_rule::fill);
    const auto values = shown(fit);
    const place pixels[] = {{0, 0}, {1, 0}, {7, 5}, {319, 239}};
    for (const auto &[x, y] : pixels) {
        long long sums[3] = {0, 0, 0};
        for (int j = 2 * y; j < 2 * y + 2; ++j) {
            for (int i = 2 * x; i < 2 * x + 2; ++i) {
                const rgb &c = colours_[index_at(i, j)];
                sums[0] += c.r;
                sums[1] += c.g;
                sums[2] += c.b;
            }
        }
        const rgb mean{static_cast<std::uint32_t>((sums[0] + 2) / 4),
                       static_cast<std::uint32_t>((sums[1] + 2) / 4),
                       static_cast<std::uint32_t>((sums[2] + 2) / 4)};
        EXPECT_EQ(channels_of(values[static_cast<std::size_t>(y * fit.width + x)], layout_), mean)
            << x << "," << y;
    }
    // And a size that shares no factor with the picture's: every pixel by the rule.
    const picture_fit odd = display::fit_picture(316, 237, 640, 480, scale_rule::fill);
    const auto odd_values = shown(odd);
    for (int y = 0; y < odd.height; y += 7) {
        for (int x = 0; x < odd.width; x += 5) {
            ASSERT_EQ(channels_of(odd_values[static_cast<std::size_t>(y * odd.width + x)], layout_),
                      expected_at(x, y, odd.width, odd.height))
                << x << "," << y;
        }
    }
}

TEST_F(AreaCoverage, EachFrameTakesTheNewPalette) {
    use_layout(xrgb8888);
    const picture_fit fit = display::fit_picture(1366, 768, 640, 480, scale_rule::fill);
    const auto before = shown(fit);
    // The palette rotated by one, as a frame of the demo does: the weights stay, the colours
    // move.
    const auto first = colours_[255];
    for (std::size_t k = 255; k > 0; --k) {
        colours_[k] = colours_[k - 1];
    }
    colours_[0] = first;
    for (std::size_t k = 0; k < 256; ++k) {
        table_[k] = pixel_of(colours_[k], layout_);
    }
    const auto after = shown(fit);
    EXPECT_NE(before, after);
    const place pixels[] = {{1, 1}, {0, 0}, {700, 400}};
    for (const auto &[x, y] : pixels) {
        EXPECT_EQ(channels_of(after[static_cast<std::size_t>(y * fit.width + x)], layout_),
                  expected_at(x, y, fit.width, fit.height))
            << x << "," << y;
    }
}

struct named_case {
    const char *value;
    scale_rule expected;
};

TEST(ScaleSetting, NamesWholeOrFillInAnyCase) {
    const named_case cases[] = {{"", scale_rule::whole},      {"whole", scale_rule::whole},
                                {"WHOLE", scale_rule::whole}, {"fill", scale_rule::fill},
                                {"Fill", scale_rule::fill},   {"FILL", scale_rule::fill}};
    for (const named_case &c : cases) {
        const display::scale_choice choice = display::scale_rule_named(c.value);
        EXPECT_EQ(choice.rule, c.expected) << c.value;
        EXPECT_EQ(choice.problem, "") << c.value;
    }
}

TEST(ScaleSetting, AnyOtherValueIsOneLineNamingTheKeyTheValueAndTheChoices) {
    EXPECT_EQ(display::scale_rule_named("stretch").problem,
              "the configuration's [palcycle] scale is \"stretch\"; it can be whole or fill");
    EXPECT_EQ(display::scale_rule_named("2").problem,
              "the configuration's [palcycle] scale is \"2\"; it can be whole or fill");
    EXPECT_EQ(display::scale_rule_named("fill\x1b[2J").problem,
              "the configuration's [palcycle] scale is \"fill\\x1b[2J\"; it can be whole or fill");
    EXPECT_EQ(display::scale_rule_named(std::string(50, 'f')).problem,
              "the configuration's [palcycle] scale is \"" + std::string(40, 'f') +
                  "...\"; it can be whole or fill");
}

TEST(ScaleSetting, ReadFromThePalcycleSectionAsTheBackendIs) {
    const struct {
        const char *text;
        scale_rule expected;
    } cases[] = {
        {"[palcycle]\nscale = fill\n", scale_rule::fill},
        {"[PalCycle]\n  Scale=FILL   # the laptop\n", scale_rule::fill},
        {"[palcycle]\nbackend = x11\n", scale_rule::whole},
        {"[graphics]\nscale = fill\n", scale_rule::whole},
        {"[palcycle]\nscale = fill\nscale = whole\n", scale_rule::whole},
    };
    for (const auto &c : cases) {
        const display::scale_choice choice =
            display::scale_rule_named(display::config_value(c.text, "palcycle", "scale"));
        EXPECT_EQ(choice.rule, c.expected) << c.text;
        EXPECT_EQ(choice.problem, "") << c.text;
    }
}

}  // namespace

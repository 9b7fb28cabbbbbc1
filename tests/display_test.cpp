// The window-system-free parts of the display: where the picture goes, how its pixels are
// made, and which keys count.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "display/frame_report.h"
#include "display/keys.h"
#include "display/picture_fit.h"
#include "display/pixel_conversion.h"

namespace {

using display::picture_fit;

struct fit_case {
    int area_width, area_height;
    picture_fit expected;
};

// Names the case by its area: the fit's padding bytes would otherwise make the name.
void PrintTo(const fit_case &c, std::ostream *os) { *os << c.area_width << "x" << c.area_height; }

class PictureFit : public ::testing::TestWithParam<fit_case> {};

TEST_P(PictureFit, LargestWholeScaleCentredOrShrunkWhole) {
    const fit_case &c = GetParam();
    EXPECT_EQ(display::fit_picture(c.area_width, c.area_height, 640, 480), c.expected);
}

// {x, y, width, height, scale}
INSTANTIATE_TEST_SUITE_P(
    Monitors, PictureFit,
    ::testing::Values(fit_case{640, 480, {0, 0, 640, 480, 1}},
                      fit_case{1280, 1024, {0, 32, 1280, 960, 2}},
                      fit_case{1920, 1080, {320, 60, 1280, 960, 2}},
                      fit_case{2560, 1440, {320, 0, 1920, 1440, 3}},
                      fit_case{3840, 2160, {640, 120, 2560, 1920, 4}},
                      fit_case{1279, 959, {319, 239, 640, 480, 1}},
                      // Smaller than the picture: all of it, shrunk, the aspect kept.
                      fit_case{320, 240, {0, 0, 320, 240, 0}},
                      fit_case{400, 240, {40, 0, 320, 240, 0}},
                      fit_case{320, 480, {0, 120, 320, 240, 0}},
                      fit_case{639, 480, {0, 0, 639, 479, 0}}, fit_case{0, 480, {0, 0, 0, 0, 0}}));

TEST(WidenComponent, KeepsTheTopBitsOrRepeatsTheSixBits) {
    struct {
        int six_bit, bits;
        std::uint32_t expected;
    } const cases[] = {
        // 5-bit channels (depths 15 and 16): the top five bits.
        {0, 5, 0},
        {1, 5, 0},
        {2, 5, 1},
        {33, 5, 16},
        {63, 5, 31},
        // 6-bit green at depth 16: as it is.
        {0, 6, 0},
        {37, 6, 37},
        {63, 6, 63},
        // 8 bits: (v << 2) | (v >> 4), so 63 is full 255.
        {1, 8, 4},
        {16, 8, 65},
        {32, 8, 130},
        {63, 8, 255},
        // 10 bits (depth 30): (v << 4) | (v >> 2).
        {1, 10, 16},
        {32, 10, 520},
        {63, 10, 1023},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(display::widen_component(c.six_bit, c.bits), c.expected)
            << c.six_bit << " on " << c.bits << " bits";
    }
}

TEST(PixelTable, PlacesEachComponentInItsMask) {
    PALETTE palette{};
    palette[1] = {63, 32, 0, 0};
    palette[2] = {32, 16, 8, 0};
    palette[3] = {63, 63, 63, 0};
    struct {
        display::pixel_layout layout;
        std::uint32_t one, two, three;
    } const cases[] = {
        {{0xff0000, 0x00ff00, 0x0000ff, 4}, 0xff8200, 0x824120, 0xffffff},
        // 5-6-5 and 5-5-5: a depth-15 screen must not get depth-16 pixels.
        {{0xf800, 0x07e0, 0x001f, 2}, 0xfc00, 0x8204, 0xffff},
        {{0x7c00, 0x03e0, 0x001f, 2}, 0x7e00, 0x4104, 0x7fff},
        {{0x3ff00000, 0x000ffc00, 0x000003ff, 4}, 0x3ff82000, 0x20841082, 0x3fffffff},
        // Blue first, as some servers order it.
        {{0x0000ff, 0x00ff00, 0xff0000, 4}, 0x0082ff, 0x204182, 0xffffff},
    };
    for (const auto &c : cases) {
        const display::pixel_table table = display::make_pixel_table(palette, c.layout);
        EXPECT_EQ(table[0], 0u);
        EXPECT_EQ(table[1], c.one) << std::hex << c.layout.red_mask;
        EXPECT_EQ(table[2], c.two) << std::hex << c.layout.red_mask;
        EXPECT_EQ(table[3], c.three) << std::hex << c.layout.red_mask;
    }
}

// A small source whose pixel (x, y) is index y * width + x, shown through a table that maps
// index k to pixel value 100 + k.
class Conversion : public ::testing::Test {
  protected:
    void make_source(int width, int height) {
        width_ = width;
        height_ = height;
        pixels_.resize(static_cast<std::size_t>(width * height));
        rows_.clear();
        for (int k = 0; k < width * height; ++k) {
            pixels_[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k);
        }
        for (int y = 0; y < height; ++y) {
            rows_.push_back(pixels_.data() + y * width);
        }
        for (std::size_t k = 0; k < table_.size(); ++k) {
            table_[k] = static_cast<std::uint32_t>(100 + k);
        }
    }
    template <typename Pixel>
    std::vector<Pixel> convert(const picture_fit &fit, std::size_t padding) {
        const std::size_t stride = static_cast<std::size_t>(fit.width) * sizeof(Pixel) + padding;
        std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(fit.height), 0xee);
        display::convert_picture({rows_.data(), width_, height_}, table_, fit,
                                 {out.data(), stride, sizeof(Pixel)});
        std::vector<Pixel> pixels;
        for (std::size_t y = 0; y < static_cast<std::size_t>(fit.height); ++y) {
            const auto *row = reinterpret_cast<const Pixel *>(out.data() + y * stride);
            pixels.insert(pixels.end(), row, row + fit.width);
            // The row's padding is not the picture's to write.
            EXPECT_EQ(out[y * stride + stride - 1],
                      padding > 0 ? 0xee : out[y * stride + stride - 1]);
        }
        return pixels;
    }
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> pixels_;
    std::vector<const std::uint8_t *> rows_;
    display::pixel_table table_{};
};

TEST_F(Conversion, EverySourcePixelBecomesAnExactBlock) {
    make_source(4, 3);
    for (const int scale : {1, 2, 3}) {
        const picture_fit fit{0, 0, 4 * scale, 3 * scale, scale};
        const auto wide = convert<std::uint32_t>(fit, 0);
        const auto narrow = convert<std::uint16_t>(fit, 2);
        for (int y = 0; y < fit.height; ++y) {
            for (int x = 0; x < fit.width; ++x) {
                const auto expected = static_cast<std::uint32_t>(100 + (y / scale) * 4 + x / scale);
                const auto at = static_cast<std::size_t>(y * fit.width + x);
                ASSERT_EQ(wide[at], expected) << "x" << scale << " at " << x << "," << y;
                ASSERT_EQ(narrow[at], expected) << "x" << scale << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(Conversion, AShrunkPictureTakesTheNearestSourcePixel) {
    make_source(8, 6);
    const picture_fit fit{0, 0, 4, 3, 0};
    const auto shown = convert<std::uint32_t>(fit, 0);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(shown[static_cast<std::size_t>(y * 4 + x)],
                      static_cast<std::uint32_t>(100 + (2 * y) * 8 + 2 * x));
        }
    }
}

TEST(BlankPicture, OnlyAllColourZeroIsBlank) {
    // The rows live apart, as a bitmap's may: each is looked at through its own pointer.
    std::vector<std::uint8_t> top(5, 0);
    std::vector<std::uint8_t> bottom(5, 0);
    const std::uint8_t *rows[] = {top.data(), bottom.data()};
    const display::source_picture picture{rows, 5, 2};
    EXPECT_TRUE(display::is_blank(picture));
    bottom[4] = 1;
    EXPECT_FALSE(display::is_blank(picture)) << "the last pixel of the last row";
    bottom[4] = 0;
    top[0] = 255;
    EXPECT_FALSE(display::is_blank(picture)) << "the first pixel of the first row";
}

TEST(KeyMeaning, ModifiersAndLocksAloneDoNotCount) {
    const std::uint32_t alone[] = {
        0xffe1, 0xffe2,  // Shift
        0xffe3, 0xffe4,  // Control
        0xffe5, 0xffe6,  // Caps Lock, Shift Lock
        0xffe7, 0xffe8,  // Meta
        0xffe9, 0xffea,  // Alt
        0xffeb, 0xffec,  // Super
        0xffed, 0xffee,  // Hyper
        0xfe03,          // AltGr (ISO_Level3_Shift)
        0xff7e,          // Mode_switch
        0xff67,          // Menu
        0xff7f,          // Num Lock
        0xff14,          // Scroll Lock
    };
    for (const std::uint32_t keysym : alone) {
        EXPECT_EQ(display::key_meaning_of(keysym, {}), display::key_meaning::ignored)
            << std::hex << keysym;
        EXPECT_EQ(display::key_meaning_of(keysym, {true, true}), display::key_meaning::ignored)
            << std::hex << keysym;
    }
}

TEST(KeyMeaning, OrdinaryKeysCountAndCtrlAltEndOrDeleteStops) {
    using display::key_meaning;
    struct {
        std::uint32_t keysym;
        display::held_modifiers held;
        key_meaning expected;
    } const cases[] = {
        {'a', {}, key_meaning::counts},
        {'A', {}, key_meaning::counts},
        {0xff0d, {}, key_meaning::counts},  // Return
        {0xff1b, {}, key_meaning::counts},  // Escape
        {0xffbe, {}, key_meaning::counts},  // F1
        {0xff57, {}, key_meaning::counts},  // End alone
        {0xff57, {true, false}, key_meaning::counts},
        {0xff57, {false, true}, key_meaning::counts},
        {0xff57, {true, true}, key_meaning::stop_request},
        {0xffff, {true, true}, key_meaning::stop_request},  // Delete
        {0xff9c, {true, true}, key_meaning::stop_request},  // keypad End
        {0xff9f, {true, true}, key_meaning::stop_request},  // keypad Delete
        {'a', {true, true}, key_meaning::counts},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(display::key_meaning_of(c.keysym, c.held), c.expected) << std::hex << c.keysym;
    }
}

TEST(BufferCode, EveryCountingKeyIsBufferedWithItsCharacter) {
    EXPECT_EQ(display::buffer_code_of('a'), KEY_A << 8 | 'a');
    EXPECT_EQ(display::buffer_code_of('Q'), KEY_Q << 8 | 'Q');
    EXPECT_EQ(display::buffer_code_of('7'), KEY_7 << 8 | '7');
    EXPECT_EQ(display::buffer_code_of(' '), KEY_SPACE << 8 | ' ');
    EXPECT_EQ(display::buffer_code_of(0xff0d), KEY_ENTER << 8 | '\r');
    EXPECT_EQ(display::buffer_code_of(0xff1b), KEY_ESC << 8 | 27);
    // Keys without a character of their own still reach the buffer.
    EXPECT_NE(display::buffer_code_of(0xffbe), 0);
    EXPECT_NE(display::buffer_code_of(0x20ac), 0);  // the euro sign
}

// The frame report is asked for by any value but none, and is one line of every figure by name,
// in a fixed order, for the tests and the benchmark to read whatever the backend.
TEST(FrameReport, WantedForAnyValueButNone) {
    const struct {
        const char *value;
        bool wanted;
    } cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"yes", true}, {"0", true}};
    for (const auto &c : cases) {
        if (c.value == nullptr) {
            unsetenv("PALCYCLE_FRAME_REPORT");
        } else {
            setenv("PALCYCLE_FRAME_REPORT", c.value, 1);
        }
        EXPECT_EQ(display::frame_report_wanted(), c.wanted) << (c.value ? c.value : "(unset)");
    }
    unsetenv("PALCYCLE_FRAME_REPORT");
}

TEST(FrameReport, OneLineOfNamedFigures) {
    display::frame_figures f;
    f.palettes = 1201;
    f.frames_on_display = 1190;
    f.skipped = 3;
    f.clock_id = 1;
    const std::string text = display::frame_report_text(f);
    EXPECT_EQ(text.rfind("frames: palettes=1201 frames_on_display=1190 frames_on_clock=0 ", 0), 0u)
        << text;
    EXPECT_NE(text.find(" skipped=3 "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 11), " clock_id=1") << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace

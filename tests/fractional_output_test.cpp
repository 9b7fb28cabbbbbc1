// The device pixels a full-screen surface is drawn in on an output of a fractional scale, from
// the output's mode and logical size alone. The compositor's logical size is the mode over its
// scale, rounded down, and it draws a surface of that size at the size times the scale, rounded:
// the expected sizes below are worked out that way from the scale each case names.

#include "wayland/fractional_output.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct output_case {
    const char *name;
    int mode_width;
    int mode_height;
    int logical_width;
    int logical_height;
    int whole_scale;  // the next whole number up from the scale
    std::optional<wayland::device_area> expected;
};

const output_case cases[] = {
    // 2560 / 1.5 = 1706.67, so 1706; 1706 * 1.5 = 2559: one column short of the mode. Only
    // scales in (2560/1707, 1440/960] give both sides, and every one of them draws 2559.
    {"QhdAtOneAndAHalf", 2560, 1440, 1706, 960, 2, wayland::device_area{2560, 1440, 2559, 1440}},
    // 1920 / 1.25 = 1536 exactly: the mode, all of it.
    {"FullHdAtOneAndAQuarter", 1920, 1080, 1536, 864, 2,
     wayland::device_area{1920, 1080, 1920, 1080}},
    // 1920 / 1.5 = 1280 exactly.
    {"FullHdAtOneAndAHalf", 1920, 1080, 1280, 720, 2, wayland::device_area{1920, 1080, 1920, 1080}},
    // 2560 / 1.75 = 1462.86, so 1462; 1440 / 1.75 = 822.86, so 822. The scales both sides allow
    // draw 1462 columns in 2558 to 2560 device pixels and 822 rows in 1438 or 1439: neither is
    // known, and the mode stands.
    {"QhdAtOneAndThreeQuartersIsNotKnownMoreClosely", 2560, 1440, 1462, 822, 2,
     wayland::device_area{2560, 1440, 2560, 1440}},
    // A whole-number scale makes the mode exactly: the buffer scale shows every device pixel.
    {"WholeScale2", 3840, 2160, 1920, 1080, 2, std::nullopt},
    {"WholeScale1", 1920, 1080, 1920, 1080, 1, std::nullopt},
    // Nothing to go by.
    {"NoLogicalSize", 1920, 1080, 0, 0, 2, std::nullopt},
    {"NoMode", 0, 0, 1536, 864, 2, std::nullopt},
};

// Named by its name in ctest's list and in failures, not as the bytes of the case.
void PrintTo(const output_case &c, std::ostream *out) { *out << c.name; }

class FractionalOutput : public testing::TestWithParam<output_case> {};

TEST_P(FractionalOutput, GivesTheModeAndThePartDrawnOneToOne) {
    const output_case &c = GetParam();
    EXPECT_EQ(wayland::fractional_output_area(c.mode_width, c.mode_height, c.logical_width,
                                              c.logical_height, c.whole_scale),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Outputs, FractionalOutput, testing::ValuesIn(cases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace

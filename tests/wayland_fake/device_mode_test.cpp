// The program on a compositor of the tests' own that, like sway, gives an output of a fractional
// scale the next whole scale up and tells the output's mode and logical size, with the viewporter
// and without the fractional-scale protocol: buffers of the mode, shown through the viewport at
// the logical size, and the picture at the largest whole-number scale that fits the mode.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_compositor.h"
#include "fake_program.h"
#include "process.h"
#include "wayland_harness.h"

namespace {

using fake_wl::program_on;
using fake_wl::reading;
using fake_wl::wait_for_stripes;

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds start_up_limit = 15s;

struct device_mode_case {
    const char *name;
    fake_wl::options compositor;
    int buffer_width;
    int buffer_height;
    int buffer_scale;
    int destination_width;  // -1: none set
    int destination_height;
    int source_width;  // -1: none set
    int source_height;
    wl_e2e::placement picture;  // in the buffer's pixels
};

// sway's sizes: the logical size is the mode over the scale, rounded down.
fake_wl::options sway_like(int mode_width, int mode_height, int logical_width, int logical_height) {
    fake_wl::options o;
    o.output_width = mode_width;
    o.output_height = mode_height;
    o.output_scale = 2;
    o.logical_width = logical_width;
    o.logical_height = logical_height;
    o.fractional_scale = false;
    o.xdg_output = true;
    return o;
}

fake_wl::options turned(fake_wl::options o, std::int32_t transform) {
    o.output_transform = transform;
    return o;
}

fake_wl::options without_viewporter(fake_wl::options o) {
    o.viewporter = false;
    return o;
}

fake_wl::options with_fractional_scale(fake_wl::options o, std::uint32_t scale_120ths) {
    o.fractional_scale = true;
    o.preferred_scale = scale_120ths;
    return o;
}

constexpr std::int32_t transform_90 = 1;  // wl_output's

const device_mode_case cases[] = {
    // 2560x1440 at 1.5: 1706x960 logical, drawn at 2559x1440, so the buffer's last column is
    // left out. 3 = min(2560/640, 1440/480): 1920x1440, margins 640 and 0.
    {"QhdAtOneAndAHalf",
     sway_like(2560, 1440, 1706, 960),
     2560,
     1440,
     1,
     1706,
     960,
     2559,
     1440,
     {320, 0, 1920, 1440, 3}},
    // 1920x1080 at 1.25: 1536x864 logical, drawn at the whole mode. 2 = min(3, 2): 1280x960,
    // margins 640 and 120.
    {"FullHdAtOneAndAQuarter",
     sway_like(1920, 1080, 1536, 864),
     1920,
     1080,
     1,
     1536,
     864,
     -1,
     -1,
     {320, 60, 1280, 960, 2}},
    // The output turned a quarter: its logical size is the mode's sides swapped, over 1.5.
    // 2 = min(1440/640, 2560/480): 1280x960, margins 160 and 1600.
    {"QhdTurnedAQuarterAtOneAndAHalf",
     turned(sway_like(2560, 1440, 960, 1706), transform_90),
     1440,
     2560,
     1,
     960,
     1706,
     1440,
     2559,
     {80, 800, 1280, 960, 2}},
    // Without the viewporter, the whole-number scale: 1536x864 * 2 = 3072x1728; 3 = min(4, 3):
    // 1920x1440, margins 1152 and 288.
    {"WithoutTheViewporterTheWholeScale",
     without_viewporter(sway_like(1920, 1080, 1536, 864)),
     3072,
     1728,
     2,
     -1,
     -1,
     -1,
     -1,
     {576, 144, 1920, 1440, 3}},
    // A whole-number scale that makes the mode: the buffer scale, as without xdg-output.
    {"AWholeScaleKeepsTheBufferScale",
     sway_like(3840, 2160, 1920, 1080),
     3840,
     2160,
     2,
     -1,
     -1,
     -1,
     -1,
     {640, 120, 2560, 1920, 4}},
    // The fractional-scale protocol, where offered, gives the size: 1920x1080 * 1.5.
    {"TheFractionalScaleOfferedComesFirst",
     with_fractional_scale(sway_like(2880, 1620, 1920, 1080), 180),
     2880,
     1620,
     1,
     1920,
     1080,
     -1,
     -1,
     {480, 90, 1920, 1440, 3}},
};

void PrintTo(const device_mode_case &c, std::ostream *out) { *out << c.name; }

class OnFakeCompositorWithoutFractionalScale : public testing::TestWithParam<device_mode_case> {};

TEST_P(OnFakeCompositorWithoutFractionalScale, DrawsBuffersOfTheModeShownAtTheLogicalSize) {
    const device_mode_case &c = GetParam();
    fake_wl::compositor fake(c.compositor);
    ASSERT_EQ(fake.problem(), "");
    e2e::process shown_by(program_on(fake));

    const reading seen = wait_for_stripes(fake, c.picture, start_up_limit);
    ASSERT_TRUE(seen.buffer.has_value()) << "the program committed no buffer";
    const fake_wl::shown &b = *seen.buffer;
    EXPECT_EQ(b.width, c.buffer_width);
    EXPECT_EQ(b.height, c.buffer_height);
    EXPECT_EQ(b.buffer_scale, c.buffer_scale);
    EXPECT_EQ(b.destination_width, c.destination_width);
    EXPECT_EQ(b.destination_height, c.destination_height);
    EXPECT_EQ(b.source_width, c.source_width);
    EXPECT_EQ(b.source_height, c.source_height);
    EXPECT_TRUE(seen.picture.ok) << seen.picture.error;
    EXPECT_EQ(shown_by.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Outputs, OnFakeCompositorWithoutFractionalScale, testing::ValuesIn(cases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace

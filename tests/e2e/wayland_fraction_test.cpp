// The program full screen on headless sway at fractional output scales, which sway offers
// without the fractional-scale protocol: only the output's mode and its logical size tell the
// device pixels the picture is shown in. The picture must be at the largest whole number of
// device pixels per source pixel that fits the mode, centred, black around it, every block
// exact, as on an output of a whole-number scale. The output is read through screencopy, as
// composed: grim would resample it.

#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "screencopy.h"
#include "wayland_harness.h"

namespace wl_e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char *output = "HEADLESS-1";

bool full_screen_view(const compositor &sway) {
    return sway.run({"swaymsg", "-t", "get_tree"}).out.find(R"("fullscreen_mode": 1)") !=
           std::string::npos;
}

// How sway's list of outputs gives `scale`: a configuration it refused would leave the scale
// at 1, where any program shows the picture exactly.
std::string scale_text(double scale) {
    std::ostringstream text;
    text << R"("scale": )" << scale << ",";
    return text.str();
}

// Copies of the output until one decodes; the last failure when none does in time.
decoded wait_for_exact(const compositor &sway, const placement &where, picture kind,
                       milliseconds limit) {
    decoded last;
    last.error = "the output could not be copied";
    for (const auto deadline = steady::now() + limit; steady::now() < deadline;) {
        if (const std::optional<screenshot> shot =
                copy_first_output(sway.runtime_dir(), sway.socket())) {
            last = decode(*shot, where, kind);
            if (last.ok) {
                return last;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

struct fraction_case {
    const char *name;
    int width;  // the output's mode
    int height;
    double scale;
    placement expected;  // in device pixels
};

const fraction_case fraction_cases[] = {
    // 3 = min(2560/640, 1440/480); 1920x1440, margins 640 and 0. The next whole scale up, 2,
    // would give 1706x960 logical * 2 = 3412x1920, the picture x4, shown at 0.75: rows of 1
    // and 2 device pixels.
    {"QhdAtOneAndAHalf", 2560, 1440, 1.5, {320, 0, 1920, 1440, 3}},
    // 2 = min(1920/640, 1080/480); 1280x960, margins 640 and 120. The logical size alone,
    // 1536x864, would fit it once.
    {"FullHdAtOneAndAQuarter", 1920, 1080, 1.25, {320, 60, 1280, 960, 2}},
};

void PrintTo(const fraction_case &c, std::ostream *os) { *os << c.name; }

class OnFractionalSwayOutput : public ::testing::TestWithParam<fraction_case> {};

TEST_P(OnFractionalSwayOutput, ShowsEachSourcePixelAsAnExactBlockOfDevicePixels) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    const fraction_case &c = GetParam();
    compositor sway(compositor_kind::sway, {1, c.width, c.height, c.scale});
    ASSERT_EQ(sway.problem(), "");
    const std::string outputs = sway.run({"swaymsg", "-t", "get_outputs"}).out;
    ASSERT_NE(outputs.find(scale_text(c.scale)), std::string::npos) << outputs;
    demo program(sway);

    const decoded stripes = wait_for_exact(sway, c.expected, picture::stripes, 15s);
    ASSERT_TRUE(stripes.ok) << stripes.error << "; stderr: " << program.stderr_text();
    EXPECT_TRUE(full_screen_view(sway));
    const std::optional<screenshot> shot = copy_first_output(sway.runtime_dir(), sway.socket());
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->width, c.width);
    EXPECT_EQ(shot->height, c.height);
    // The stripes are one colour along each row; the rings tell columns apart too.
    ASSERT_TRUE(sway.type({"a"}));
    const decoded rings = wait_for_exact(sway, c.expected, picture::rings, 5s);
    EXPECT_TRUE(rings.ok) << rings.error;
    EXPECT_EQ(program.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Wayland, OnFractionalSwayOutput, ::testing::ValuesIn(fraction_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// The scale made fractional and whole again while the picture is shown: 2560x1440 holds it x3
// at (320,0) at each of them.
TEST(OnFractionalSwayOutputChange, ANewScaleKeepsTheExactBlocks) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    constexpr placement qhd{320, 0, 1920, 1440, 3};
    compositor sway(compositor_kind::sway, {1, 2560, 1440, 1});
    ASSERT_EQ(sway.problem(), "");
    demo program(sway);
    const decoded first = wait_for_exact(sway, qhd, picture::stripes, 15s);
    ASSERT_TRUE(first.ok) << first.error << "; stderr: " << program.stderr_text();
    for (const char *scale : {"1.5", "2", "1.25", "1"}) {
        ASSERT_EQ(sway.swaymsg(std::string("output ") + output + " scale " + scale).status, 0);
        std::this_thread::sleep_for(300ms);
        const decoded after = wait_for_exact(sway, qhd, picture::stripes, 5s);
        EXPECT_TRUE(after.ok) << "at scale " << scale << ": " << after.error;
    }
}

}  // namespace
}  // namespace wl_e2e

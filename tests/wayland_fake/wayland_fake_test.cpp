// The program on a compositor of the tests' own: the fractional scale, which no compositor on a
// test machine offers, and a protocol error, which none posts on demand.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_compositor.h"
#include "fake_program.h"
#include "frame_report.h"
#include "process.h"
#include "wayland_harness.h"

namespace {

using fake_wl::program_on;
using fake_wl::reading;
using fake_wl::wait_for_stripes;

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr std::uint32_t xrgb8888 = 1;  // wl_shm's code for it
constexpr milliseconds start_up_limit = 15s;

// Each case is named, in the test's name and in its failures, by its name alone.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

std::string placement_text(const wl_e2e::placement &p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + " at " + std::to_string(p.x) +
           "," + std::to_string(p.y);
}

// How the program must fill the output, from the rules: with the fractional scale and a
// viewport, buffers of the logical size times scale/120, rounded half away from zero, at buffer
// scale 1 and shown at the logical size; without either, the output's whole-number scale. The
// picture at the largest whole-number scale that fits the buffer, centred (the odd pixel
// right and below), black around it.
struct scale_case {
    const char *name;
    fake_wl::options compositor;
    int buffer_width;
    int buffer_height;
    int buffer_scale;
    int destination_width;  // -1: none set
    int destination_height;
    wl_e2e::placement picture;
};

fake_wl::options fractional(int output_width, int output_height, int logical_width,
                            int logical_height, std::uint32_t scale_120ths) {
    // A compositor that offers a fractional scale gives its outputs the next whole one up.
    return {output_width,   output_height, 2,    logical_width,
            logical_height, true,          true, scale_120ths};
}

fake_wl::options whole_scale_2(bool viewporter, bool fractional_scale) {
    // The preferred scale, for a fractional-scale protocol offered without the viewporter,
    // which the program must then ignore.
    return {3840, 2160, 2, 1920, 1080, viewporter, fractional_scale, 180};
}

const scale_case scale_cases[] = {
    // 1920x1080 * 1.5 = 2880x1620; 3 = min(2880/640, 1620/480); 1920x1440, margins 960 and 180.
    {"OneAndAHalf",
     fractional(2880, 1620, 1920, 1080, 180),
     2880,
     1620,
     1,
     1920,
     1080,
     {480, 90, 1920, 1440, 3}},
    // 1280x800 * 1.25 = 1600x1000; 2 = min(1600/640, 1000/480); 1280x960, margins 320 and 40.
    {"OneAndAQuarter",
     fractional(1600, 1000, 1280, 800, 150),
     1600,
     1000,
     1,
     1280,
     800,
     {160, 20, 1280, 960, 2}},
    // 1366 * 1.75 = 2390.5, rounded up to 2391; 768 * 1.75 = 1344; 2 = min(3, 2); 1280x960,
    // margins 1111 and 384.
    {"OneAndThreeQuartersRoundsTheHalfAwayFromZero",
     fractional(2391, 1344, 1366, 768, 210),
     2391,
     1344,
     1,
     1366,
     768,
     {555, 192, 1280, 960, 2}},
    // 1920x1080 * 2 = 3840x2160; 4 = min(6, 4); 2560x1920, margins 1280 and 240.
    {"WholeScaleWithTheViewporterAlone",
     whole_scale_2(true, false),
     3840,
     2160,
     2,
     -1,
     -1,
     {640, 120, 2560, 1920, 4}},
    {"WholeScaleWithTheFractionalScaleAlone",
     whole_scale_2(false, true),
     3840,
     2160,
     2,
     -1,
     -1,
     {640, 120, 2560, 1920, 4}},
    {"WholeScaleWithNeither",
     whole_scale_2(false, false),
     3840,
     2160,
     2,
     -1,
     -1,
     {640, 120, 2560, 1920, 4}},
};

void PrintTo(const scale_case &c, std::ostream *out) { *out << c.name; }

class OnFakeCompositor : public testing::TestWithParam<scale_case> {};

TEST_P(OnFakeCompositor, FillsTheOutputInDevicePixelsWithTheExactPicture) {
    const scale_case &c = GetParam();
    fake_wl::compositor fake(c.compositor);
    ASSERT_EQ(fake.problem(), "");
    e2e::process shown_by(program_on(fake));

    const reading seen = wait_for_stripes(fake, c.picture, start_up_limit);
    ASSERT_TRUE(seen.buffer.has_value()) << "the program committed no buffer";
    const fake_wl::shown &b = *seen.buffer;
    EXPECT_EQ(b.width, c.buffer_width);
    EXPECT_EQ(b.height, c.buffer_height);
    EXPECT_EQ(b.format, xrgb8888);
    EXPECT_EQ(b.buffer_scale, c.buffer_scale);
    EXPECT_EQ(b.destination_width, c.destination_width);
    EXPECT_EQ(b.destination_height, c.destination_height);
    EXPECT_TRUE(seen.picture.ok) << "the stripes are not " << placement_text(c.picture) << ": "
                                 << seen.picture.error;
}

INSTANTIATE_TEST_SUITE_P(Scales, OnFakeCompositor, testing::ValuesIn(scale_cases),
                         case_name<scale_case>);

TEST(OnFakeCompositorScaleChange, ANewPreferredScaleGivesBuffersOfTheNewDeviceSize) {
    fake_wl::compositor fake(fractional(2880, 1620, 1920, 1080, 180));
    ASSERT_EQ(fake.problem(), "");
    e2e::process shown_by(program_on(fake));
    ASSERT_TRUE(wait_for_stripes(fake, {480, 90, 1920, 1440, 3}, start_up_limit).picture.ok);

    fake.set_preferred_scale(240);
    // 1920x1080 * 2 = 3840x2160; 4 = min(6, 4); 2560x1920, margins 1280 and 240.
    constexpr wl_e2e::placement doubled{640, 120, 2560, 1920, 4};
    const reading seen = wait_for_stripes(fake, doubled, 10s);
    ASSERT_TRUE(seen.buffer.has_value());
    EXPECT_EQ(seen.buffer->width, 3840);
    EXPECT_EQ(seen.buffer->height, 2160);
    EXPECT_EQ(seen.buffer->buffer_scale, 1);
    EXPECT_EQ(seen.buffer->destination_width, 1920);
    EXPECT_EQ(seen.buffer->destination_height, 1080);
    EXPECT_TRUE(seen.picture.ok) << "the stripes are not " << placement_text(doubled) << ": "
                                 << seen.picture.error;
}

struct error_case {
    const char *name;
    fake_wl::culprit on;
    std::uint32_t code;
};

const error_case error_cases[] = {
    {"OnTheSurface", fake_wl::culprit::surface, 2},  // wl_surface.error.invalid_size
    {"OnTheWmBase", fake_wl::culprit::wm_base, 6},   // xdg_wm_base.error.unresponsive
};

void PrintTo(const error_case &c, std::ostream *out) { *out << c.name; }

class RefusedByFakeCompositor : public testing::TestWithParam<error_case> {};

TEST_P(RefusedByFakeCompositor, EndsAtOnceWithOneLineNamingTheErrorAndStatus1) {
    const error_case &c = GetParam();
    fake_wl::compositor fake(fake_wl::options{});
    ASSERT_EQ(fake.problem(), "");
    e2e::process shown_by(program_on(fake));
    ASSERT_TRUE(fake.wait_for_commit(0, start_up_limit)) << "the program committed no buffer";

    const std::optional<fake_wl::refused_object> refused = fake.post_error(c.on, c.code);
    ASSERT_TRUE(refused.has_value());
    const e2e::exit_status status = shown_by.wait(2s);
    ASSERT_TRUE(status.exited) << "still running 2 s after the error";
    EXPECT_TRUE(status.signal == 0 && status.code == 1) << describe(status);
    EXPECT_EQ(shown_by.stderr_text(), "palcycle: the Wayland compositor refused a request: error " +
                                          std::to_string(c.code) + " on " + refused->interface +
                                          "@" + std::to_string(refused->id) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedByFakeCompositor, testing::ValuesIn(error_cases),
                         case_name<error_case>);

// The beat the palette turns on, with frame callbacks answered about 60 a second and with none
// ever answered, as by a compositor that never shows the window. Without them, the frames come
// from the clock at the output's 60 Hz once one refresh has passed since the first commit: never
// a loop that loads palettes as fast as it can. The only palette loads without a frame of their
// own are start-up's: the library's default palette, black, and the built palette.
struct beat_case {
    const char *name;
    bool frame_callbacks;
};

const beat_case beat_cases[] = {{"OnFrameCallbacks", true}, {"OnTheClockWhenNoneCome", false}};

void PrintTo(const beat_case &c, std::ostream *out) { *out << c.name; }

class BeatOnFakeCompositor : public testing::TestWithParam<beat_case> {};

TEST_P(BeatOnFakeCompositor, KeepsSixtyFramesASecondAndOneLoadAFrame) {
    const beat_case &c = GetParam();
    fake_wl::options settings;
    settings.frame_callbacks = c.frame_callbacks;
    fake_wl::compositor fake(settings);
    ASSERT_EQ(fake.problem(), "");
    const auto started = steady::now();
    e2e::process shown_by(program_on(fake, {{"PALCYCLE_FRAME_REPORT", "1"}}));
    ASSERT_TRUE(fake.wait_for_commit(0, start_up_limit)) << "the program committed no buffer";
    std::this_thread::sleep_until(started + 2s);
    shown_by.send(SIGTERM);
    const double seconds = std::chrono::duration<double>(steady::now() - started).count();
    const e2e::exit_status status = shown_by.wait(2s);
    ASSERT_TRUE(status.exited) << "still running 2 s after SIGTERM";
    const std::string text = shown_by.stderr_text();
    EXPECT_EQ(status.signal, SIGTERM) << describe(status) << "; " << text;
    const e2e::frame_report r = e2e::parse_frame_report(text);
    ASSERT_TRUE(r.found) << r.problem << ": " << text;

    constexpr unsigned long long start_up_loads = 5;
    EXPECT_LE(r.palettes, r.frames_on_display + r.frames_on_clock + start_up_loads) << text;
    // Generous bounds on 60 a second, for a busy machine.
    const unsigned long long beat = c.frame_callbacks ? r.frames_on_display : r.frames_on_clock;
    EXPECT_GE(static_cast<double>(beat), 0.3 * 60 * seconds) << text;
    EXPECT_LE(static_cast<double>(beat), 1.5 * 60 * seconds) << text;
    if (c.frame_callbacks) {
        // The clock stands in only for a callback that comes late, as a busy machine may make a
        // few.
        EXPECT_LE(static_cast<double>(r.frames_on_clock),
                  0.1 * static_cast<double>(r.frames_on_display) + 3)
            << text;
    } else {
        EXPECT_EQ(r.frames_on_display, 0u) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Beats, BeatOnFakeCompositor, testing::ValuesIn(beat_cases),
                         case_name<beat_case>);

}  // namespace

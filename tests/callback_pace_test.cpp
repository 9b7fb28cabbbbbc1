// A display whose frame notifications come at a rate of their own, against its refresh rate:
// each notification carries one rotation, the grid the program sleeps to between frames follows
// the display's own times of its frames, and the clock stands in at the refresh rate where the
// notifications stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pacing/frame_beat.h"
#include "scripted_display.h"

namespace {

using namespace std::chrono_literals;
using pacing::duration;
using scripted::period;
using scripted::scripted_display;
using scripted::steady_vblanks;

// wlroots' headless output draws a frame every 16 ms for its 60 Hz, and its timer comes a
// little late: 61.9 frames a second.
constexpr duration headless_sway = 16'155'000ns;

// The grid's interval: the display's frames' span by its own times over the frames in it (an
// interval of about two frames is two, a refresh the program asked too late for), where the
// notifications carry times; else the median interval they were heard at. Never shorter than a
// frame shown, where the display says how often it shows one, nor than nine tenths of the
// refresh. The clock's period: the heard median, never shorter than the refresh.
struct interval_case {
    const char *name;
    std::vector<duration> heard;
    std::vector<std::uint32_t> display_ms;  // empty: notifications without a time
    std::optional<duration> shown_every;
    duration interval;
    duration clock_period;
};

void PrintTo(const interval_case &c, std::ostream *os) { *os << c.name; }

std::vector<duration> heard_every(duration interval) { return std::vector<duration>(30, interval); }

// 30 intervals of 16 and 17 ms, 485 ms in all, the display's clock wrapping round among them.
std::vector<std::uint32_t> sixteen_and_seventeen() {
    std::vector<std::uint32_t> out(30, 16);
    for (std::size_t i = 0; i < 5; ++i) {
        out[i * 6] = 17;
    }
    return out;
}

std::vector<std::uint32_t> with_one_of(std::uint32_t other, std::uint32_t rest) {
    std::vector<std::uint32_t> out(30, rest);
    out[12] = other;
    return out;
}

const interval_case interval_cases[] = {
    {"TheDisplaysOwnTimesNotWhenHeard",
     heard_every(period),
     sixteen_and_seventeen(),
     {},
     duration(485ms) / 30,
     period},
    {"ARefreshNotAskedForIsAFrameOfItsOwn",
     heard_every(period),
     with_one_of(33, 16),
     {},
     duration(497ms) / 31,
     period},
    {"SlowerThanTheRefresh", heard_every(26ms), std::vector<std::uint32_t>(30, 26), {}, 26ms, 26ms},
    {"WithoutTheDisplaysTimesTheTimesHeard",
     heard_every(headless_sway),
     {},
     {},
     headless_sway,
     period},
    {"NeverFasterThanNineTenthsOfTheRefresh",
     heard_every(5ms),
     std::vector<std::uint32_t>(30, 5),
     {},
     period - period / 10,
     period},
    {"NeverFasterThanTheFramesShown", heard_every(period), std::vector<std::uint32_t>(30, 16),
     period, period, period},
    {"FramesShownFasterStillFollowTheDisplay", heard_every(26ms),
     std::vector<std::uint32_t>(30, 26), period, 26ms, 26ms},
};

class GridInterval : public ::testing::TestWithParam<interval_case> {};

TEST_P(GridInterval, FollowsTheDisplaysFramesWithinItsBounds) {
    const interval_case &c = GetParam();
    scripted_display clock(true, {});
    pacing::frame_beat beat(clock, period);
    if (c.shown_every) {
        beat.frames_shown_every(*c.shown_every);
    }
    std::uint32_t display_ms = 0xffffffffu - 200u;
    const auto given = [&] {
        beat.frame_given(
            false, c.display_ms.empty() ? std::nullopt : std::optional<std::uint32_t>(display_ms));
    };
    given();
    for (std::size_t i = 0; i < c.heard.size(); ++i) {
        clock.work(c.heard[i]);
        display_ms += c.display_ms.empty() ? 0 : c.display_ms[i];
        given();
    }
    EXPECT_EQ(beat.interval().count(), c.interval.count());
    EXPECT_EQ(beat.period().count(), c.clock_period.count());
}

INSTANTIATE_TEST_SUITE_P(CallbackPace, GridInterval, ::testing::ValuesIn(interval_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The program as the Wayland backend runs it: the beat's frames, 1 ms of work after each, a
// sleep to the beat's grid between them, and each notification heard told to the beat.
struct paced_program {
    explicit paced_program(std::vector<scripted::vblank> script)
        : display(true, std::move(script)), beat(display, period) {
        display.take_repeated_requests_as_one();
        display.on_vblank([this] {
            heard_one = true;
            beat.frame_given(display.last_vblank_woke(), display.last_vblank_display_ms());
        });
        display.sleeps_until([this] { return beat.quiet_until(); });
    }

    struct frame {
        duration at;
        bool from_display;
    };

    // The frames until `until`, from the start.
    std::vector<frame> frames_until(duration until) {
        std::vector<frame> out;
        while (display.now() - display.start < until) {
            heard_one = false;
            EXPECT_TRUE(beat.wait_for_frame());
            out.push_back({display.now() - display.start, heard_one});
            display.work(1ms);
        }
        return out;
    }

    scripted_display display;
    pacing::frame_beat beat;
    bool heard_one = false;
};

std::vector<scripted::vblank> for_seconds(int seconds, duration apart) {
    return steady_vblanks(static_cast<int>(std::chrono::seconds(seconds) / apart), 1, 0ns, apart);
}

struct rate_case {
    const char *name;
    duration apart;
};

void PrintTo(const rate_case &c, std::ostream *os) { *os << c.name; }

class EachNotification : public ::testing::TestWithParam<rate_case> {};

// Once the beat is measured (its first 30 intervals, and the next grid), every refresh the
// display gives is asked for in time and carries one rotation: none goes by unasked, and the
// clock gives no frame among them.
TEST_P(EachNotification, CarriesOneRotation) {
    const rate_case &c = GetParam();
    paced_program program(for_seconds(12, c.apart));
    const auto settling = program.frames_until(3s);
    const int unasked_before = program.display.vblanks_unasked();
    const auto measured = program.frames_until(10s);
    EXPECT_EQ(program.display.vblanks_unasked(), unasked_before) << "refreshes with no rotation";
    int from_clock = 0;
    for (const auto &f : measured) {
        from_clock += f.from_display ? 0 : 1;
    }
    EXPECT_EQ(from_clock, 0);
    EXPECT_GE(measured.size(), static_cast<std::size_t>(7s / c.apart) - 1);
}

INSTANTIATE_TEST_SUITE_P(CallbackPace, EachNotification,
                         ::testing::Values(rate_case{"HeadlessSwayAt61_9", headless_sway},
                                           rate_case{"EverySixteenMilliseconds", 16ms},
                                           rate_case{"AtTheRefreshRate", period},
                                           rate_case{"SlowerLikeWeston", 25'600us}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Notifications at headless sway's 61.9 a second that stop, as for a hidden window: the clock
// stands in a period and a quarter of the refresh after the last frame, then at every refresh
// period, not at the faster interval the notifications came at.
TEST(CallbackPace, WhereNotificationsStopTheClockKeepsTheRefreshRate) {
    paced_program program(for_seconds(3, headless_sway));
    const auto frames = program.frames_until(5s);
    std::size_t last_from_display = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].from_display) {
            last_from_display = i;
        }
    }
    ASSERT_LT(last_from_display + 10, frames.size());
    EXPECT_EQ((frames[last_from_display + 1].at - frames[last_from_display].at).count(),
              (period + period / 4).count());
    for (std::size_t i = last_from_display + 2; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].from_display);
        EXPECT_EQ((frames[i].at - frames[i - 1].at).count(), period.count()) << "frame " << i;
    }
}

// A display whose notifications come far faster than it shows frames (answered at once, every
// 2 ms): the grid keeps the rotations to the frames it shows, where it says how often (a frame
// every refresh period), or to nine tenths of the refresh where it does not, but for the one
// frame in 31 for which the program waits on the display itself, to take the beat afresh.
TEST(CallbackPace, NotificationsFasterThanFramesShownAreNotEachARotation) {
    for (const bool shown_every_refresh : {true, false}) {
        SCOPED_TRACE(shown_every_refresh ? "frames shown every period" : "nothing said of them");
        paced_program program(for_seconds(11, 2ms));
        if (shown_every_refresh) {
            program.beat.frames_shown_every(period);
        }
        program.frames_until(1s);
        const std::size_t frames = program.frames_until(11s).size();
        const duration shortest = shown_every_refresh ? period : period - period / 10;
        EXPECT_LE(frames, static_cast<std::size_t>(10s / shortest) * 31 / 30 + 1);
    }
}

}  // namespace

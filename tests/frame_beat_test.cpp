#include "pacing/frame_beat.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scripted_display.h"

namespace {

using namespace std::chrono_literals;
using pacing::clock_time;
using pacing::duration;
using scripted::period;
using scripted::scripted_display;
using scripted::steady_vblanks;

std::vector<duration> repeated(int count, duration interval) {
    return std::vector<duration>(static_cast<std::size_t>(count), interval);
}

std::vector<duration> joined(std::vector<duration> first, const std::vector<duration> &then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The beat is the median of 30 intervals between frames one after the other (a gap of more
// than three refresh periods starts the count again), never faster than the display's refresh,
// and changes only when it differs from the one in use by more than a tenth.
struct measure_case {
    const char *name;
    std::vector<duration> intervals;
    duration expected;
};

void PrintTo(const measure_case &c, std::ostream *os) { *os << c.name; }

class MeasuredBeat : public ::testing::TestWithParam<measure_case> {};

TEST_P(MeasuredBeat, IsTheMedianIntervalPastATenthOfAChange) {
    const measure_case &c = GetParam();
    scripted_display clock(true, {});
    pacing::frame_beat beat(clock, period);
    clock.work(3ms);
    beat.frame_given(false);
    for (const duration interval : c.intervals) {
        clock.work(interval);
        beat.frame_given(false);
    }
    EXPECT_EQ(beat.period().count(), c.expected.count());
}

const duration a_tenth_slower = period + period / 10;

INSTANTIATE_TEST_SUITE_P(
    FrameBeat, MeasuredBeat,
    ::testing::Values(
        measure_case{"AtTheRefreshRate", repeated(30, period), period},
        measure_case{"AFifthSlower", repeated(30, period * 6 / 5), period * 6 / 5},
        measure_case{"ATenthSlowerIsNoChange", repeated(30, a_tenth_slower), period},
        measure_case{"JustPastATenthSlower", repeated(30, a_tenth_slower + 1ns),
                     a_tenth_slower + 1ns},
        measure_case{"NeverFasterThanTheRefresh", repeated(30, period / 2), period},
        measure_case{"TheMedianNotTheMean",
                     joined(repeated(25, period * 3 / 2), repeated(5, period * 29 / 10)),
                     period * 3 / 2},
        measure_case{"TwentyNineIntervalsAreTooFew", repeated(29, 2 * period), period},
        measure_case{"AGapOfThreePeriodsStillCounts",
                     joined(repeated(29, 2 * period), {3 * period}), 2 * period},
        measure_case{
            "ALongerGapStartsTheCountAgain",
            joined(joined(repeated(20, 2 * period), {3 * period + 1ns}), repeated(29, 2 * period)),
            period},
        measure_case{"ATenthOfTheNewPeriodIsNoChange",
                     joined(repeated(30, 2 * period), repeated(30, 2 * period * 11 / 10)),
                     2 * period},
        measure_case{"BackToTheRefreshRate", joined(repeated(30, 2 * period), repeated(30, period)),
                     period}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A compositor that answers every other refresh: once the beat is measured, the pacer keeps it,
// a frame at each answer, where before the clock stood in for the answers it thought late.
TEST(FrameBeat, ThePacerTakesUpTheMeasuredBeat) {
    const duration every_other = 2 * period;
    scripted_display display(true, steady_vblanks(80, 1, 0ns, every_other));
    display.take_repeated_requests_as_one();
    pacing::frame_beat beat(display, period);
    display.on_vblank([&] { beat.frame_given(false); });
    for (int frames = 0; beat.period() == period; ++frames) {
        ASSERT_LT(frames, 200) << "the beat was never measured";
        ASSERT_TRUE(beat.wait_for_frame());
        display.work(1ms);
    }
    EXPECT_EQ(beat.period(), every_other);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(beat.wait_for_frame());
        const duration at = display.now() - display.start;
        EXPECT_EQ(at % every_other, 0ns) << "frame " << i << " at " << at.count() << " ns";
        display.work(1ms);
    }
}

// Between frames the program sleeps to a grid: from the last frame whose notification woke it,
// until just after the next frame is due on it, 1 ms past. Not while the first 8 frames settle,
// and not once 30 frames have come since the grid was taken.
TEST(FrameBeat, SleepsToTheGridOfTheLastFrameThatWokeIt) {
    scripted_display clock(true, {});
    pacing::frame_beat beat(clock, period);
    const auto frame_after = [&](duration interval, bool woke) {
        clock.work(interval);
        beat.frame_given(woke);
    };
    for (int i = 0; i < 7; ++i) {
        frame_after(period, true);
        EXPECT_EQ(beat.quiet_until(), std::nullopt) << "frame " << i + 1 << " of settling";
    }
    frame_after(period, false);
    const clock_time grid = clock.now() - period;
    EXPECT_EQ(beat.quiet_until(), grid + 2 * period + 1ms) << "the last that woke, one after";

    frame_after(period - 2ms, true);
    const clock_time fresh = clock.now();
    EXPECT_EQ(beat.quiet_until(), fresh + period + 1ms);
    for (int since = 1; since < 30; ++since) {
        // Frames a little late or early, as they come, around the beat: the grid stays.
        frame_after(since % 2 == 1 ? period + 1ms : period - 1ms, false);
        EXPECT_EQ(beat.quiet_until(), fresh + period * (since + 1) + 1ms) << since << " since";
    }
    frame_after(period, false);
    EXPECT_EQ(beat.quiet_until(), std::nullopt) << "30 frames since the grid";
    frame_after(period, true);
    EXPECT_EQ(beat.quiet_until(), clock.now() + period + 1ms) << "a grid taken afresh";
}

// At the start, the first frame is held back while nothing is drawn, for one period at most.
TEST(FrameBeat, HoldsBackTheFirstFrameForOnePeriodWhileNothingIsDrawn) {
    struct check {
        bool drawn = false;
        int asked = 0;
        bool operator()() {
            ++asked;
            return drawn;
        }
    };
    {
        scripted_display clock(true, {});
        pacing::frame_beat beat(clock, period);
        check nothing_drawn;
        clock.work(period - 1ns);
        EXPECT_TRUE(beat.holding_back_first_frame(nothing_drawn));
        clock.work(1ns);
        EXPECT_FALSE(beat.holding_back_first_frame(nothing_drawn)) << "a period after the start";
        EXPECT_EQ(nothing_drawn.asked, 1);
    }
    {
        scripted_display clock(true, {});
        pacing::frame_beat beat(clock, period);
        check drawing;
        EXPECT_TRUE(beat.holding_back_first_frame(drawing));
        drawing.drawn = true;
        EXPECT_FALSE(beat.holding_back_first_frame(drawing));
        drawing.drawn = false;
        EXPECT_FALSE(beat.holding_back_first_frame(drawing)) << "never again once drawn";
        EXPECT_EQ(drawing.asked, 2);
    }
}

}  // namespace

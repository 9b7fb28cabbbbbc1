#include "pacing/frame_pacer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "scripted_display.h"

namespace {

using namespace std::chrono_literals;
using pacing::duration;
using scripted::period;
using scripted::scripted_display;
using scripted::steady_vblanks;
using scripted::vblank;

// Runs `frames` frames with 1 ms of work after each and returns when each frame began.
std::vector<duration> run(scripted_display &display, int frames) {
    pacing::frame_pacer pacer(display, period);
    std::vector<duration> times;
    for (int i = 0; i < frames; ++i) {
        EXPECT_TRUE(pacer.wait_for_frame());
        times.push_back(display.now() - display.start);
        display.work(1ms);
    }
    return times;
}

// Frame times expected from the pacing rules: a frame at each new vblank; when vblanks stop,
// one at a period and a quarter after the last, then one each period on absolute deadlines.
std::vector<duration> on_each_vblank(int frames) {
    std::vector<duration> out;
    for (int i = 0; i < frames; ++i) {
        out.push_back(period * (i + 1));
    }
    return out;
}

std::vector<duration> clock_after(int vblanks, int frames) {
    std::vector<duration> out = on_each_vblank(vblanks);
    const duration first_tick = period * vblanks + period + period / 4;
    for (int i = 0; out.size() < static_cast<std::size_t>(frames); ++i) {
        out.push_back(first_tick + period * i);
    }
    return out;
}

std::vector<vblank> with_counter_jump() {
    std::vector<vblank> script = steady_vblanks(6);
    for (std::size_t i = 3; i < script.size(); ++i) {
        script[i].msc += 1;  // the counter goes from 3 to 5
    }
    return script;
}

std::vector<vblank> each_reported_twice() {
    // The second answer names the same counter value, a moment later.
    std::vector<vblank> script;
    for (const vblank &v : steady_vblanks(10)) {
        script.push_back(v);
        script.push_back({v.at + 2ms, v.msc});
    }
    return script;
}

// One report comes too late for its frame, and more than a period and a half after the one
// before: the clock shows that frame, and each vblank after it is a frame again.
std::vector<vblank> with_one_late_report() {
    std::vector<vblank> script = steady_vblanks(8);
    script[3].at += 11ms;
    return script;
}

std::vector<duration> clock_stands_in_once() {
    std::vector<duration> out = on_each_vblank(8);
    out[3] = period * 3 + period + period / 4;
    return out;
}

struct pacing_case {
    const char *name;
    bool present;
    std::vector<vblank> script;
    std::vector<duration> expected;
};

// Names the case in test listings.
void PrintTo(const pacing_case &c, std::ostream *os) { *os << c.name; }

class FramePacerTable : public ::testing::TestWithParam<pacing_case> {};

TEST_P(FramePacerTable, FramesComeWhenTheRulesSay) {
    const pacing_case &c = GetParam();
    scripted_display display(c.present, c.script);
    const auto times = run(display, static_cast<int>(c.expected.size()));
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i].count(), c.expected[i].count()) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, FramePacerTable,
    ::testing::Values(
        pacing_case{"EveryPeriod", true, steady_vblanks(30), on_each_vblank(30)},
        pacing_case{"CounterJumpsByTwo", true, with_counter_jump(), on_each_vblank(6)},
        pacing_case{"EachReportedTwice", true, each_reported_twice(), on_each_vblank(10)},
        pacing_case{"VblanksStop", true, steady_vblanks(5), clock_after(5, 20)},
        pacing_case{"OneReportLate", true, with_one_late_report(), clock_stands_in_once()},
        pacing_case{"NoPresent", false, {}, on_each_vblank(600)}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(FramePacer, InterruptionEndsTheWaitAtOnce) {
    for (const bool present : {true, false}) {
        scripted_display display(present, present ? steady_vblanks(3) : std::vector<vblank>{});
        pacing::frame_pacer pacer(display, period);
        display.interrupt_from(5ms);
        EXPECT_FALSE(pacer.wait_for_frame()) << "present " << present;
        EXPECT_EQ(display.now() - display.start, 5ms) << "present " << present;
    }
}

TEST(FramePacer, ThrottledVblanksDoNotAddFrames) {
    // The window is hidden: after 3 vblanks the server sends only one a second.
    std::vector<vblank> script = steady_vblanks(3);
    for (int s = 1; s <= 3; ++s) {
        script.push_back({std::chrono::seconds(s) + 7ms, static_cast<std::uint64_t>(3 + s)});
    }
    scripted_display display(true, script);
    const auto times = run(display, 200);
    int in_second_two = 0;
    for (const duration t : times) {
        in_second_two += (t >= 1s && t < 2s) ? 1 : 0;
    }
    EXPECT_EQ(in_second_two, 60);
}

TEST(FramePacer, LocksOnAgainWhenVblanksResume) {
    std::vector<vblank> script = steady_vblanks(3);
    const duration resume = 500ms + 3ms;
    for (const vblank &v : steady_vblanks(40, 100, resume)) {
        script.push_back(v);
    }
    scripted_display display(true, script);
    pacing::frame_pacer pacer(display, period);
    duration last{};
    while (last < resume + period * 30) {
        ASSERT_TRUE(pacer.wait_for_frame());
        last = display.now() - display.start;
        display.work(1ms);
    }
    EXPECT_TRUE(pacer.locked_to_display());
    EXPECT_EQ((last - resume) % period, 0ns) << "frames are on the vblanks again";
}

// A new period takes the beat afresh from the next wait: with no vblank to come, the clock
// stands in a period and a quarter of the new period after that wait began, then every new
// period.
TEST(FramePacer, AChangeOfPeriodTakesTheBeatAfreshAtTheNewPeriod) {
    scripted_display display(true, steady_vblanks(5));
    pacing::frame_pacer pacer(display, period);
    const auto frame_time = [&] {
        EXPECT_TRUE(pacer.wait_for_frame());
        const duration at = display.now() - display.start;
        display.work(1ms);
        return at;
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(frame_time(), period * (i + 1)) << "frame " << i;
    }
    const duration longer = 2 * period;
    const duration changed_at = display.now() - display.start;
    pacer.change_period(longer);
    const duration first_on_clock = changed_at + longer + longer / 4;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(frame_time(), first_on_clock + longer * i) << "frame " << 5 + i;
    }
    EXPECT_FALSE(pacer.locked_to_display());
}

}  // namespace

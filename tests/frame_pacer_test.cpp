#include "pacing/frame_pacer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pacing::clock_time;
using pacing::duration;
using pacing::wait_result;
using outcome = wait_result::outcome;

constexpr duration period = 16'666'667ns;

struct vblank {
    duration at;
    std::uint64_t msc;
};

// A display whose vertical blanks come at scripted times, on a clock that only moves when the
// pacer waits or the caller works.
class scripted_display final : public pacing::frame_source {
  public:
    scripted_display(bool present, std::vector<vblank> script)
        : present_(present), script_(script.begin(), script.end()) {}

    [[nodiscard]] bool has_vblank() const override { return present_; }
    void request_vblank() override {
        EXPECT_FALSE(requested_) << "a second request while one is outstanding";
        requested_ = true;
        // Like the server: a request only hears of vblanks still to come.
        while (!script_.empty() && start + script_.front().at <= now_) {
            script_.pop_front();
        }
    }
    wait_result wait(clock_time deadline) override {
        if (requested_ && !script_.empty() && start + script_.front().at <= deadline) {
            const vblank next = script_.front();
            script_.pop_front();
            now_ = std::max(now_, start + next.at);
            requested_ = false;
            return {outcome::vblank, next.msc};
        }
        now_ = std::max(now_, deadline);
        return {outcome::deadline};
    }
    [[nodiscard]] clock_time now() const override { return now_; }
    void work(duration d) { now_ += d; }

    const clock_time start{};

  private:
    bool present_;
    std::deque<vblank> script_;
    bool requested_ = false;
    clock_time now_{};
};

std::vector<vblank> steady_vblanks(int count, int first_msc = 1, duration offset = 0ns) {
    std::vector<vblank> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({offset + period * (i + 1), static_cast<std::uint64_t>(first_msc + i)});
    }
    return out;
}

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

TEST(FramePacer, OneFramePerVblank) {
    scripted_display display(true, steady_vblanks(30));
    const auto times = run(display, 30);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(times[static_cast<std::size_t>(i)], period * (i + 1)) << "frame " << i;
    }
}

TEST(FramePacer, SkippedCounterValueIsStillOneFrame) {
    std::vector<vblank> script = steady_vblanks(6);
    for (std::size_t i = 3; i < script.size(); ++i) {
        script[i].msc += 1;  // the counter jumps from 3 to 5
    }
    scripted_display display(true, script);
    const auto times = run(display, 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(times[static_cast<std::size_t>(i)], period * (i + 1)) << "frame " << i;
    }
}

TEST(FramePacer, RepeatedCounterValueIsNotANewFrame) {
    // Each vblank is reported twice: the second answer names the same counter value.
    std::vector<vblank> script;
    for (const vblank &v : steady_vblanks(10)) {
        script.push_back(v);
        script.push_back({v.at + 2ms, v.msc});
    }
    scripted_display display(true, script);
    const auto times = run(display, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(times[static_cast<std::size_t>(i)], period * (i + 1)) << "frame " << i;
    }
}

TEST(FramePacer, FallsBackToClockWithinAboutOnePeriodWhenVblanksStop) {
    scripted_display display(true, steady_vblanks(5));
    const auto times = run(display, 20);
    EXPECT_EQ(times[4], period * 5);
    const duration gap = times[5] - times[4];
    EXPECT_GT(gap, period);
    EXPECT_LE(gap, period * 3 / 2);
    // From then on the clock keeps the beat, on absolute deadlines despite the work per frame.
    for (std::size_t i = 6; i < times.size(); ++i) {
        EXPECT_EQ(times[i] - times[5], period * static_cast<int>(i - 5)) << "frame " << i;
    }
}

TEST(FramePacer, WithoutPresentTheClockKeepsTheRefreshRateWithoutDrift) {
    scripted_display display(false, {});
    const auto times = run(display, 600);
    EXPECT_EQ(times.back(), period * 600);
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

}  // namespace

// A display whose vertical blanks come at scripted times, on a clock that only moves when the
// pacer waits or the caller works: for the pacer's and the frame beat's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pacing/frame_pacer.h"

namespace scripted {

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

class scripted_display final : public pacing::frame_source {
  public:
    scripted_display(bool present, std::vector<vblank> script)
        : present_(present), script_(script.begin(), script.end()) {}

    [[nodiscard]] bool has_vblank() const override { return present_; }
    void request_vblank() override {
        EXPECT_FALSE(requested_ && !repeats_are_one_)
            << "a second request while one is outstanding";
        requested_ = true;
        // Like the server: a request only hears of vblanks still to come.
        while (!script_.empty() && start + script_.front().at <= now_) {
            script_.pop_front();
            ++vblanks_unasked_;
        }
    }
    wait_result wait(clock_time deadline) override {
        if (interrupt_at_ && start + *interrupt_at_ <= deadline) {
            now_ = std::max(now_, start + *interrupt_at_);
            return {outcome::interrupted};
        }
        const std::optional<clock_time> quiet =
            sleeps_until_ ? sleeps_until_() : std::optional<clock_time>{};
        if (requested_ && quiet && *quiet >= deadline && !script_.empty() &&
            start + script_.front().at <= deadline) {
            // Asleep until past the deadline, the program does not look before it.
            now_ = std::max(now_, deadline);
            return {outcome::deadline};
        }
        if (requested_ && !script_.empty() && start + script_.front().at <= deadline) {
            const vblank next = script_.front();
            script_.pop_front();
            const clock_time arrived = start + next.at;
            // Heard as it comes only by a program that is looking for it by then.
            const clock_time looks_from = quiet ? std::max(now_, *quiet) : now_;
            last_woke_ = arrived > looks_from;
            now_ = last_woke_ ? arrived : looks_from;
            last_display_ms_ = display_ms(next.at);
            requested_ = false;
            if (on_vblank_) {
                on_vblank_();
            }
            return {outcome::vblank, next.msc};
        }
        now_ = std::max(now_, deadline);
        return {outcome::deadline};
    }
    [[nodiscard]] clock_time now() const override { return now_; }
    void work(duration d) { now_ += d; }
    // From this time on every wait ends at once, as when a signal has woken it.
    void interrupt_from(duration at) { interrupt_at_ = at; }
    // A second request while one is outstanding is the same one, as a compositor's frame
    // callback is.
    void take_repeated_requests_as_one() { repeats_are_one_ = true; }
    // Heard of at each vblank as it arrives, inside the wait, as a window system's handler is.
    void on_vblank(std::function<void()> heard) { on_vblank_ = std::move(heard); }
    // While `quiet` gives a time, the waiting program sleeps until then without looking at the
    // display, as the Wayland backend sleeps to frame_beat::quiet_until: a vblank that comes
    // meanwhile is heard of only then.
    void sleeps_until(std::function<std::optional<clock_time>()> quiet) {
        sleeps_until_ = std::move(quiet);
    }
    // Of the last vblank heard: whether it came while the program waited for it, and the
    // display's own time of it in milliseconds, as a frame callback says it (from a base that
    // has the counter wrap round a few seconds in).
    [[nodiscard]] bool last_vblank_woke() const { return last_woke_; }
    [[nodiscard]] std::uint32_t last_vblank_display_ms() const { return last_display_ms_; }
    // The vblanks that came with no request outstanding: refreshes no frame could follow.
    [[nodiscard]] int vblanks_unasked() const { return vblanks_unasked_; }

    const clock_time start{};

  private:
    bool present_;
    std::deque<vblank> script_;
    bool requested_ = false;
    bool repeats_are_one_ = false;
    clock_time now_{};
    std::optional<duration> interrupt_at_;
    std::function<void()> on_vblank_;
    std::function<std::optional<clock_time>()> sleeps_until_;
    bool last_woke_ = true;
    std::uint32_t last_display_ms_ = 0;
    int vblanks_unasked_ = 0;

    static std::uint32_t display_ms(duration at) {
        constexpr std::uint32_t base = 0xffffffffu - 3000u;
        return base + static_cast<std::uint32_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(at).count());
    }
};

// `count` vblanks a period apart, the first a period after `offset`.
inline std::vector<vblank> steady_vblanks(int count, int first_msc = 1, duration offset = 0ns,
                                          duration apart = period) {
    std::vector<vblank> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({offset + apart * (i + 1), static_cast<std::uint64_t>(first_msc + i)});
    }
    return out;
}

}  // namespace scripted

// Paces the palette animation at one step per displayed frame.
//
// The display's own vertical-blank notifications set the beat. Where they are missing, or stop
// coming (servers throttle hidden windows to about one a second), a steady clock at the
// display's refresh rate stands in, with absolute deadlines so it does not drift.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pacing {

using clock_time = std::chrono::steady_clock::time_point;
using duration = std::chrono::steady_clock::duration;

// A display that says nothing of its refresh rate is taken to refresh 60 times a second.
constexpr duration default_refresh_period = std::chrono::nanoseconds(1'000'000'000 / 60);

// The timeout for poll() that sleeps until `deadline`: rounded up, so that a wait never ends
// before it, and never negative, which poll() would take as no timeout at all.
int milliseconds_until(clock_time deadline, clock_time now);

struct wait_result {
    enum class outcome { vblank, deadline, interrupted };
    outcome what;
    std::uint64_t msc = 0;  // the display's frame counter, for a vblank
};

// Where the pacer waits: the display's vertical blanks, a deadline, or an interruption
// (a signal, a lost display) that the caller must look at.
class frame_source {
  public:
    virtual ~frame_source() = default;
    // False when the display gives no vertical-blank notifications at all.
    [[nodiscard]] virtual bool has_vblank() const = 0;
    // Asks for one notification at the display's next vertical blank.
    virtual void request_vblank() = 0;
    // Blocks until the requested notification arrives, `deadline` passes, or an interruption.
    // A notification that arrived before the call, while the caller worked, ends it at once.
    virtual wait_result wait(clock_time deadline) = 0;
    [[nodiscard]] virtual clock_time now() const = 0;
};

class frame_pacer {
  public:
    frame_pacer(frame_source &source, duration refresh_period);

    // Returns at the next frame: true for a frame, false when the wait was interrupted.
    bool wait_for_frame();

    // True while frames come from the display rather than the clock.
    [[nodiscard]] bool locked_to_display() const { return locked_; }

    // Paces at `refresh_period` from the next wait on, the beat taken afresh as at the start:
    // the display asked for its next vertical blank again, and the clock, where it stands in,
    // counting from that wait.
    void change_period(duration refresh_period);

  private:
    wait_result wait_for_vblank(clock_time deadline);
    bool wait_locked();
    bool wait_on_clock();
    [[nodiscard]] clock_time next_tick() const;
    bool vblank_looks_steady(const wait_result &vblank, clock_time arrived) const;

    frame_source &source_;
    duration period_;
    bool locked_;
    bool request_outstanding_ = false;
    std::optional<clock_time> last_frame_;
    std::optional<std::uint64_t> last_msc_;
    clock_time last_vblank_time_{};
};

}  // namespace pacing

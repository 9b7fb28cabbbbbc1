// The beat of a display that gives a frame notification for each frame it really shows, which
// may come at another rate than its refresh rate says: slower (a compositor with headless
// outputs, or one that skips frames under load), or a little faster (wlroots' headless outputs
// count 60 Hz as a frame every 16 ms). Each notification is a frame, at whatever rate the
// display gives them; the interval measured between them, by the display's own times of its
// frames where the notifications carry them, is the grid the program may sleep to between
// frames, taken afresh from time to time from a notification that woke it. Where the
// notifications stop, the clock stands in at that interval too, but never faster than the
// display's refresh. At the start, the first frame may be held back for up to one period while
// there is nothing to show.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pacing/frame_pacer.h"

namespace pacing {

class frame_beat {
  public:
    // Begins now, by `source`'s clock, at the display's own `refresh_period`, which the clock is
    // never faster than.
    frame_beat(frame_source &source, duration refresh_period);

    // Returns at the next frame, as frame_pacer::wait_for_frame does, at the period last
    // measured.
    bool wait_for_frame();

    // The display has just given a frame: `woke_the_program` when its notification came while
    // the program slept for it, so that it marks the beat exactly; `display_ms`, the display's
    // own time of the frame in milliseconds, where its notification says it (a Wayland frame
    // callback's data).
    void frame_given(bool woke_the_program, std::optional<std::uint32_t> display_ms = {});

    // The period the clock gives frames at where the display's notifications stop: the
    // interval they came at, as last measured, but never shorter than the display's refresh.
    [[nodiscard]] duration period() const { return period_; }

    // The interval the display's notifications come at, as last measured: the grid's. Shorter
    // than the refresh where the display gives frames that much faster, but never shorter than
    // a frame shown, where the display says how often it shows one, nor than nine tenths of
    // the refresh, where it does not: notifications that come faster are not frames shown.
    [[nodiscard]] duration interval() const { return interval_; }

    // The display shows a frame every `refresh`, by its own count of refreshes (presentation
    // feedback's sequences): the interval is never shorter from the next measure on.
    void frames_shown_every(duration refresh) { shown_every_ = refresh; }

    // Until when a program waiting for the next frame may sleep without looking at the display:
    // just after that frame is due on the grid. None while frames still settle after the start,
    // nor once the grid is too old to trust.
    [[nodiscard]] std::optional<clock_time> quiet_until() const;

    // Whether the first frame is still held back: for one period after the beat began at most,
    // and only while `something_drawn()` says nothing is drawn. Once the period has passed or
    // something is drawn, it is never held back again, and neither the clock nor
    // `something_drawn` is asked.
    template <typename Check>
    bool holding_back_first_frame(Check &&something_drawn) {
        holding_back_ = holding_back_ && source_.now() - began_ < period_ && !something_drawn();
        return holding_back_;
    }

  private:
    void measure_interval(clock_time at, std::optional<std::uint32_t> display_ms);
    [[nodiscard]] std::optional<duration> display_frame_interval() const;
    void take_measure(duration median, duration display_frame);

    frame_source &source_;
    frame_pacer pacer_;
    const duration refresh_period_;
    duration period_;
    duration interval_;
    std::optional<duration> shown_every_;
    bool period_changed_ = false;
    const clock_time began_;
    bool holding_back_ = true;
    std::uint64_t frames_given_ = 0;
    std::optional<clock_time> last_frame_given_;
    std::vector<duration> intervals_;
    std::optional<std::uint32_t> last_display_ms_;
    std::vector<std::uint32_t> display_intervals_ms_;
    // When a notification that woke the program came, and how many frames have come since:
    // the grid the program sleeps to.
    std::optional<clock_time> grid_;
    int frames_since_grid_ = 0;
};

}  // namespace pacing

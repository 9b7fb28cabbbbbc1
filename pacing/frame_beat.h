// The beat of a display that gives a frame notification for each frame it really shows, which
// may come slower than its refresh rate says (a compositor with headless outputs, or one that
// skips frames under load): the frames are paced at the interval measured between those
// notifications, so that the clock, where it stands in, keeps the rate frames are really shown
// at. Between frames the program may sleep to a grid of that beat, taken afresh from time to
// time from a notification that woke it; and at the start, the first frame may be held back for
// up to one period while there is nothing to show.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pacing/frame_pacer.h"

namespace pacing {

class frame_beat {
  public:
    // Begins now, by `source`'s clock, at the display's own `refresh_period`, which the measured
    // beat is never faster than.
    frame_beat(frame_source &source, duration refresh_period);

    // Returns at the next frame, as frame_pacer::wait_for_frame does, at the period last
    // measured.
    bool wait_for_frame();

    // The display has just given a frame: `woke_the_program` when its notification came while
    // the program slept for it, so that it marks the beat exactly.
    void frame_given(bool woke_the_program);

    // The period frames come at, as last measured.
    [[nodiscard]] duration period() const { return period_; }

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
    void measure_interval(clock_time at);

    frame_source &source_;
    frame_pacer pacer_;
    const duration refresh_period_;
    duration period_;
    bool period_changed_ = false;
    const clock_time began_;
    bool holding_back_ = true;
    std::uint64_t frames_given_ = 0;
    std::optional<clock_time> last_frame_given_;
    std::vector<duration> intervals_;
    // When a notification that woke the program came, and how many frames have come since:
    // the grid the program sleeps to.
    std::optional<clock_time> grid_;
    int frames_since_grid_ = 0;
};

}  // namespace pacing

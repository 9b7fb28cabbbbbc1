#include "pacing/frame_beat.h"

#include <algorithm>
#include <utility>

namespace pacing {

namespace {

// The beat is the median of this many intervals between frames, taken one after the other.
constexpr std::size_t intervals_measured = 30;
// Every so many frames the program waits on the display itself again, to take the beat
// afresh: the period it counts in is measured, not exact.
constexpr int frames_between_fresh_beats = 30;
// Not while the window is still being shown, when frames come as the display gets round to
// them.
constexpr std::uint64_t frames_to_settle = 8;

}  // namespace

frame_beat::frame_beat(frame_source &source, duration refresh_period)
    : source_(source),
      pacer_(source, refresh_period),
      refresh_period_(refresh_period),
      period_(refresh_period),
      interval_(refresh_period),
      began_(source.now()) {}

bool frame_beat::wait_for_frame() {
    if (std::exchange(period_changed_, false)) {
        pacer_.change_period(period_);
    }
    return pacer_.wait_for_frame();
}

void frame_beat::frame_given(bool woke_the_program) {
    const clock_time at = source_.now();
    ++frames_given_;
    if (woke_the_program) {
        grid_ = at;
        frames_since_grid_ = 0;
    } else if (grid_) {
        ++frames_since_grid_;
    }
    measure_interval(at);
}

void frame_beat::measure_interval(clock_time at) {
    const std::optional<clock_time> previous = std::exchange(last_frame_given_, at);
    // Only frames asked for one after the other: a gap of several periods is a hidden window.
    if (!previous || at - *previous > 3 * refresh_period_) {
        intervals_.clear();
        return;
    }
    intervals_.push_back(at - *previous);
    if (intervals_.size() < intervals_measured) {
        return;
    }
    std::vector<duration> sorted = intervals_;
    const auto middle = sorted.begin() + intervals_measured / 2;
    std::nth_element(sorted.begin(), middle, sorted.end());
    intervals_.clear();
    take_measure(*middle);
}

void frame_beat::take_measure(duration median) {
    // The grid follows the notifications as they come, each one a frame: a grid slower than
    // they are would have the program sleep through one now and then, and a frame go without a
    // rotation of its own.
    interval_ = std::max(median, shown_every_.value_or(refresh_period_ - refresh_period_ / 10));
    // The clock stands in for notifications that stopped, at the rate frames were shown at but
    // never faster than the display's refresh; it changes only by a clear margin, since a
    // change takes the pacer's beat afresh.
    const duration measured = std::max(median, refresh_period_);
    const duration differs = measured - period_;
    if (differs > period_ / 10 || -differs > period_ / 10) {
        period_ = measured;
        period_changed_ = true;
    }
}

std::optional<clock_time> frame_beat::quiet_until() const {
    if (!grid_ || frames_given_ < frames_to_settle ||
        frames_since_grid_ >= frames_between_fresh_beats) {
        return std::nullopt;
    }
    return *grid_ + interval_ * (frames_since_grid_ + 1) + std::chrono::milliseconds(1);
}

}  // namespace pacing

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

void frame_beat::frame_given(bool woke_the_program, std::optional<std::uint32_t> display_ms) {
    const clock_time at = source_.now();
    ++frames_given_;
    if (woke_the_program) {
        grid_ = at;
        frames_since_grid_ = 0;
    } else if (grid_) {
        ++frames_since_grid_;
    }
    measure_interval(at, display_ms);
}

void frame_beat::measure_interval(clock_time at, std::optional<std::uint32_t> display_ms) {
    const std::optional<clock_time> previous = std::exchange(last_frame_given_, at);
    const std::optional<std::uint32_t> previous_ms = std::exchange(last_display_ms_, display_ms);
    // Only frames asked for one after the other: a gap of several periods is a hidden window.
    if (!previous || at - *previous > 3 * refresh_period_) {
        intervals_.clear();
        display_intervals_ms_.clear();
        return;
    }
    intervals_.push_back(at - *previous);
    if (previous_ms && display_ms) {
        // Unsigned, so that the display's clock may wrap round.
        display_intervals_ms_.push_back(*display_ms - *previous_ms);
    }
    if (intervals_.size() < intervals_measured) {
        return;
    }
    std::vector<duration> sorted = intervals_;
    const auto middle = sorted.begin() + intervals_measured / 2;
    std::nth_element(sorted.begin(), middle, sorted.end());
    const std::optional<duration> by_display = display_frame_interval();
    intervals_.clear();
    display_intervals_ms_.clear();
    take_measure(*middle, by_display.value_or(*middle));
}

// The interval between the display's frames by its own times of them, over the notifications
// measured: their whole span over the frames in it, each interval a frame, or several where the
// program asked too late for one. A program that sleeps through a notification hears of it only
// on waking, so that the times it hears them at measure its own sleep, not the display.
std::optional<duration> frame_beat::display_frame_interval() const {
    if (display_intervals_ms_.size() != intervals_measured) {
        return std::nullopt;
    }
    std::vector<std::uint32_t> sorted = display_intervals_ms_;
    const auto middle = sorted.begin() + intervals_measured / 2;
    std::nth_element(sorted.begin(), middle, sorted.end());
    const std::uint32_t frame_ms = *middle;
    if (frame_ms == 0) {
        return std::nullopt;  // a display whose notifications carry no time
    }
    std::uint64_t span_ms = 0;
    std::uint64_t frames = 0;
    for (const std::uint32_t interval : display_intervals_ms_) {
        span_ms += interval;
        frames += std::max<std::uint64_t>(1, (interval + frame_ms / 2) / frame_ms);
    }
    return std::chrono::duration_cast<duration>(std::chrono::milliseconds(span_ms)) /
           static_cast<std::int64_t>(frames);
}

void frame_beat::take_measure(duration median, duration display_frame) {
    // The grid follows the display's frames as they come, each one a frame: a grid slower than
    // they are would have the program sleep through one now and then, and that frame go without
    // a rotation of its own.
    interval_ =
        std::max(display_frame, shown_every_.value_or(refresh_period_ - refresh_period_ / 10));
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

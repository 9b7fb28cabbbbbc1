#include "pacing/frame_pacer.h"

#include <algorithm>

namespace pacing {

namespace {

using outcome = wait_result::outcome;

}  // namespace

int milliseconds_until(clock_time deadline, clock_time now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

frame_pacer::frame_pacer(frame_source &source, duration refresh_period)
    : source_(source), period_(refresh_period), locked_(source.has_vblank()) {}

void frame_pacer::change_period(duration refresh_period) {
    period_ = refresh_period;
    locked_ = source_.has_vblank();
    request_outstanding_ = false;
    last_frame_.reset();
    last_msc_.reset();
    last_vblank_time_ = {};
}

bool frame_pacer::wait_for_frame() { return locked_ ? wait_locked() : wait_on_clock(); }

wait_result frame_pacer::wait_for_vblank(clock_time deadline) {
    if (!request_outstanding_ && source_.has_vblank()) {
        source_.request_vblank();
        request_outstanding_ = true;
    }
    const wait_result result = source_.wait(deadline);
    if (result.what == outcome::vblank) {
        request_outstanding_ = false;
    }
    return result;
}

bool frame_pacer::wait_locked() {
    // A quarter period of grace absorbs jitter in when notifications arrive, and still keeps
    // a stalled display from holding the key test up for much more than one frame.
    const clock_time previous = last_frame_.value_or(source_.now());
    const clock_time deadline = previous + period_ + period_ / 4;
    for (;;) {
        const wait_result result = wait_for_vblank(deadline);
        if (result.what == outcome::interrupted) {
            return false;
        }
        // A notification for a vblank already shown (a server may answer a request at once
        // with the current counter) is not a new frame.
        if (result.what == outcome::vblank && last_msc_ && result.msc <= *last_msc_) {
            continue;
        }
        last_frame_ = source_.now();
        if (result.what == outcome::vblank) {
            last_msc_ = result.msc;
            last_vblank_time_ = *last_frame_;
            return true;
        }
        locked_ = false;
        return true;
    }
}

clock_time frame_pacer::next_tick() const {
    const clock_time now = source_.now();
    if (!last_frame_) {
        return now + period_;
    }
    const clock_time due = *last_frame_ + period_;
    // After a stall longer than a frame, start the beat again rather than racing to catch up.
    return due + period_ < now ? now : due;
}

bool frame_pacer::vblank_looks_steady(const wait_result &vblank, clock_time arrived) const {
    return last_msc_ && vblank.msc == *last_msc_ + 1 &&
           arrived - last_vblank_time_ < period_ + period_ / 2;
}

bool frame_pacer::wait_on_clock() {
    const clock_time deadline = next_tick();
    for (;;) {
        const wait_result result = wait_for_vblank(deadline);
        if (result.what == outcome::interrupted) {
            return false;
        }
        if (result.what == outcome::deadline) {
            last_frame_ = deadline;
            return true;
        }
        // A notification while on the clock: two in a row, one period apart, mean the display
        // is keeping time again. This vblank is then a frame of its own, unless the clock has
        // shown one for it already; either way, one frame for each vblank from here on.
        const clock_time arrived = source_.now();
        const bool steady = vblank_looks_steady(result, arrived);
        last_msc_ = result.msc;
        last_vblank_time_ = arrived;
        if (steady) {
            locked_ = true;
            const bool clock_just_showed_one = last_frame_ && arrived - *last_frame_ < period_ / 2;
            last_frame_ = arrived;
            return clock_just_showed_one ? wait_locked() : true;
        }
    }
}

}  // namespace pacing

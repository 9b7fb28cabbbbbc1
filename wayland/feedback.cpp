#include "wayland/feedback.h"

#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "presentation-time-client-protocol.h"

namespace wayland {

namespace {

// A compositor answers each within a few frames.
constexpr std::size_t most_awaited = 30;

frame_feedback *self(void *data) { return static_cast<frame_feedback *>(data); }

}  // namespace

struct frame_feedback::listeners {
    static const wp_presentation_feedback_listener for_feedback;
};

const wp_presentation_feedback_listener frame_feedback::listeners::for_feedback = {
    .sync_output = [](void *, struct wp_presentation_feedback *, wl_output *) {},
    .presented =
        [](void *data, struct wp_presentation_feedback *feedback, std::uint32_t tv_sec_hi,
           std::uint32_t tv_sec_lo, std::uint32_t tv_nsec, std::uint32_t refresh,
           std::uint32_t seq_hi, std::uint32_t seq_lo, std::uint32_t) {
            const std::uint64_t seconds = std::uint64_t{tv_sec_hi} << 32 | tv_sec_lo;
            self(data)->presented(feedback, seconds * 1'000'000'000u + tv_nsec, refresh,
                                  std::uint64_t{seq_hi} << 32 | seq_lo);
        },
    .discarded =
        [](void *data, struct wp_presentation_feedback *feedback) {
            self(data)->discarded(feedback);
        }};

void frame_feedback::frame_given(bool on_display) {
    ++(on_display ? figures_.frames_on_display : figures_.frames_on_clock);
}

void frame_feedback::ask(wp_presentation *presentation, wl_surface *surface, bool drawing) {
    // A compositor that never answers (sway's headless outputs) would have the program hold
    // an object for every frame ever shown, and the compositor one too: past a few frames'
    // worth unanswered, no more are asked for.
    if (presentation == nullptr || awaited_.size() >= most_awaited) {
        return;
    }
    owned<struct wp_presentation_feedback> proxy(
        made(wp_presentation_feedback(presentation, surface)));
    wp_presentation_feedback_add_listener(proxy.get(), &listeners::for_feedback, this);
    awaited_.push_back({std::move(proxy), figures_.palettes, drawing});
}

void frame_feedback::committed(bool drawing, pacing::clock_time at) {
    ++figures_.committed;
    if (drawing && figures_.first_picture_committed_ns == 0) {
        figures_.first_picture_committed_ns = static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    }
}

frame_feedback::awaited frame_feedback::take(struct wp_presentation_feedback *feedback) {
    const auto it = std::find_if(awaited_.begin(), awaited_.end(), [feedback](const awaited &a) {
        return a.proxy.get() == feedback;
    });
    awaited taken;
    if (it != awaited_.end()) {
        taken = std::move(*it);
        awaited_.erase(it);
    } else {
        taken.proxy.reset(feedback);
    }
    return taken;
}

void frame_feedback::presented(struct wp_presentation_feedback *feedback, std::uint64_t time_ns,
                               std::uint32_t refresh_ns, std::uint64_t sequence) {
    const awaited shown = take(feedback);
    if (figures_.presented == 0) {
        figures_.first_sequence = steady_from_sequence_ = sequence;
        first_time_ns_ = time_ns;
        steady_from_palettes_ = shown.palettes;
    } else {
        count_step(sequence, shown.palettes);
    }
    if (shown.drawing && figures_.first_picture_shown_ns == 0) {
        figures_.first_picture_shown_ns = time_ns;
    }
    figures_.last_sequence = sequence;
    last_palettes_ = shown.palettes;
    last_time_ns_ = time_ns;
    figures_.refresh_ns = refresh_ns;
    ++figures_.presented;
}

// Where the compositor counts refreshes: the frames presented one refresh after the last with
// one palette load more are the steady beat; any other step (a refresh that showed no new
// frame, a load never shown, drawing alone) starts it afresh.
void frame_feedback::count_step(unsigned long long sequence, unsigned long long palettes) {
    const bool next_refresh = sequence == figures_.last_sequence + 1;
    const bool next_palette = palettes == last_palettes_ + 1;
    if (!next_refresh || !next_palette) {
        ++figures_.irregular_steps;
        steady_from_sequence_ = sequence;
        steady_from_palettes_ = palettes;
    }
}

std::optional<pacing::duration> frame_feedback::refresh_shown() const {
    // Over this many refreshes at least, the times the compositor reports give its refresh to
    // well under a tenth of a per cent.
    constexpr unsigned long long fewest_refreshes = 30;
    if (figures_.presented < 2 ||
        figures_.last_sequence < figures_.first_sequence + fewest_refreshes) {
        return std::nullopt;
    }
    const unsigned long long refreshes = figures_.last_sequence - figures_.first_sequence;
    return std::chrono::nanoseconds((last_time_ns_ - first_time_ns_) / refreshes);
}

void frame_feedback::discarded(struct wp_presentation_feedback *feedback) {
    ++figures_.skipped;
    take(feedback);
}

void frame_feedback::report(std::uint32_t clock_id) const {
    display::frame_figures f = figures_;
    f.unanswered = awaited_.size();
    f.presented_span_ns = last_time_ns_ - first_time_ns_;
    f.steady_refreshes = f.last_sequence - steady_from_sequence_;
    f.steady_palettes = last_palettes_ - steady_from_palettes_;
    f.clock_id = clock_id;
    display::report_frames(f);
}

}  // namespace wayland

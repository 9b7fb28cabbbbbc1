#include "cycling_turn.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "harness.h"
#include "screen_reader.h"
#include "trace_file.h"
#include "traced_program.h"
#include "vblank_clock.h"

namespace figures {

namespace {

using namespace std::chrono_literals;

struct span_count {
    std::uint64_t events = 0;
    double longest_gap_ms = 0;
};

// Events of a timeline that followed the vblanks from the one at `first_ust` to the one before
// `last_ust` (µs of CLOCK_MONOTONIC, as the server stamps them), and the longest time between
// two of them. The server's timers keep milliseconds, so a notification can leave a little
// before its stamp; each end of the span is taken half a frame later, which still gives every
// load and every presentation to the frame it follows.
span_count count_in_span(const trace::timeline &events, std::uint64_t first_ust,
                         std::uint64_t last_ust, std::uint64_t vblanks) {
    const std::uint64_t count = events.count;
    const std::uint64_t cap = trace::timeline::capacity;
    const std::uint64_t oldest = count > cap ? count - cap : 0;
    const auto half_frame_ns = static_cast<std::int64_t>((last_ust - first_ust) * 500 / vblanks);
    const auto span_start_ns = static_cast<std::int64_t>(first_ust) * 1000 + half_frame_ns;
    const auto span_end_ns = static_cast<std::int64_t>(last_ust) * 1000 + half_frame_ns;
    span_count out;
    std::int64_t previous = 0;
    for (std::uint64_t n = oldest; n < count; ++n) {
        const std::int64_t at = events.ns[n % cap];
        if (at > span_start_ns && at <= span_end_ns) {
            ++out.events;
            if (previous != 0) {
                out.longest_gap_ms =
                    std::max(out.longest_gap_ms, static_cast<double>(at - previous) / 1e6);
            }
            previous = at;
        }
    }
    return out;
}

}  // namespace

std::optional<turn> run_turn(e2e::x_server &server, screen_reader &reader, vblank_clock &vblanks,
                             const contender &who, std::chrono::seconds span) {
    const trace_file trace;
    traced_program p(who.path, who.argument, server.display(), trace.path());
    const first_picture shown = wait_for_first_picture(reader, who.window_class);
    if (!shown.window) {
        std::fprintf(stderr, "%s showed no stripes\n", who.window_class);
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    // Half a frame on, the program has loaded the palette for that vblank.
    const auto msc_before = vblanks.next();
    std::this_thread::sleep_for(8ms);
    const std::uint64_t notifications_before = trace.log().notifications;
    const usage_meter meter(p.pid(), server.pid());
    std::this_thread::sleep_for(span);
    const auto msc_after = vblanks.next();
    std::this_thread::sleep_for(8ms);
    const span_usage use = meter.finish();
    const std::uint64_t notifications_after = trace.log().notifications;
    if (!msc_before || !msc_after) {
        return std::nullopt;
    }
    turn t;
    t.use = use;
    t.vblanks = msc_after->msc - msc_before->msc;
    t.notifications = notifications_after - notifications_before;
    if (t.vblanks > 0) {
        const span_count shown_frames =
            count_in_span(trace.log().presentations, msc_before->ust, msc_after->ust, t.vblanks);
        t.presentations = shown_frames.events;
        t.longest_gap_ms = shown_frames.longest_gap_ms;
        t.rotations = who.palcycle ? count_in_span(trace.log().palette_loads, msc_before->ust,
                                                   msc_after->ust, t.vblanks)
                                         .events
                                   : 0;
    }
    return t;
}

}  // namespace figures

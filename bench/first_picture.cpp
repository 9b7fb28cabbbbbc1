#include "first_picture.h"

#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "picture_on_screen.h"
#include "polling.h"
#include "process_stats.h"
#include "screen_colours.h"
#include "trace_file.h"
#include "traced_program.h"

namespace figures {

namespace {

using std::chrono::steady_clock;

// The rows read back: four stripes next to one another, none of them black (only palette
// index 0 is) in the first hundred rotations, so that neither a black screen nor one colour
// over them all passes for the stripes.
constexpr int first_row = 100;
constexpr int rows = 4;

steady_clock::time_point from_ns(std::int64_t ns) {
    return steady_clock::time_point(
        std::chrono::duration_cast<steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

double ms_or_none(steady_clock::time_point start, std::int64_t ns) {
    return ns == 0 ? -1 : ms_between(start, from_ns(ns));
}

void pause_briefly() {
    const timespec pause = {0, 500'000};
    nanosleep(&pause, nullptr);
}

}  // namespace

void first_picture_watch::disconnect::operator()(xcb_connection_t *c) const { xcb_disconnect(c); }

first_picture_watch::first_picture_watch(const std::string &display)
    : connection_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
    root_ = screen->root;
    fit_ = picture_fit_on(screen->width_in_pixels, screen->height_in_pixels);
    // Only one client may redirect the root's children, but any may hear of them.
    const std::uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_.get(), root_, XCB_CW_EVENT_MASK, &events);
    xcb_flush(connection_.get());
}

bool first_picture_watch::window_mapped() {
    bool mapped = false;
    while (xcb_generic_event_t *event = xcb_poll_for_event(connection_.get())) {
        mapped = mapped || (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        std::free(event);
    }
    return mapped;
}

bool first_picture_watch::showing_stripes() {
    const int s = fit_.scale;
    if (s < 1) {
        return false;
    }
    xcb_connection_t *c = connection_.get();
    xcb_get_image_reply_t *image =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                                          static_cast<std::int16_t>(fit_.x + fit_.width / 2),
                                          static_cast<std::int16_t>(fit_.y + first_row * s), 1,
                                          static_cast<std::uint16_t>(rows * s), ~0u),
                            nullptr);
    if (image == nullptr) {
        return false;
    }
    // A 24-bit screen: four bytes a pixel; one pixel a row.
    const auto *pixels = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(image));
    int previous = -1;
    bool stripes = true;
    for (int k = 0; k < rows && stripes; ++k) {
        const std::uint32_t p = pixels[k * s];
        const int index = screen_colours::palette_index({static_cast<std::uint8_t>(p >> 16),
                                                         static_cast<std::uint8_t>(p >> 8),
                                                         static_cast<std::uint8_t>(p)});
        // Each row the next palette entry from the one above it.
        stripes = index > 0 && (previous < 0 || index == (previous + 1) % 256);
        previous = index;
    }
    std::free(image);
    return stripes;
}

std::optional<first_picture_times> first_picture_watch::watch(const traced_program &program,
                                                              const trace_file &trace,
                                                              std::chrono::milliseconds limit) {
    window_mapped();
    const steady_clock::time_point start = program.launched();
    first_picture_times times;
    for (;;) {
        const bool shown = showing_stripes();
        const steady_clock::time_point now = steady_clock::now();
        if (times.mapped_ms < 0 && window_mapped()) {
            times.mapped_ms = ms_between(start, now);
        }
        if (shown) {
            times.read_back_ms = ms_between(start, now);
            break;
        }
        if (now - start > limit) {
            return std::nullopt;
        }
        pause_briefly();
    }
    const trace::log &log = trace.log();
    // The program hears of the completion once it has sent its next frame, which may be after
    // the picture is read back.
    e2e::poll_until(std::chrono::milliseconds(200), [&] { return log.first_shown_ust != 0; });
    times.presented_ms =
        log.presentations.count > 0 ? ms_or_none(start, log.presentations.ns[0]) : -1;
    times.completed_ms =
        ms_or_none(start, static_cast<std::int64_t>(log.first_shown_ust.load()) * 1000);
    return times;
}

std::vector<first_picture_times> time_first_pictures(const std::string &display, int runs) {
    first_picture_watch watch(display);
    std::vector<first_picture_times> shown;
    for (int run = 0; run < runs; ++run) {
        const trace_file trace;
        traced_program p(PALCYCLE_PROGRAM, nullptr, display, trace.path());
        if (const auto times = watch.watch(p, trace, std::chrono::seconds(5))) {
            shown.push_back(*times);
        }
        p.stop();
        // Its window gone from the screen before the next run looks for the picture.
        e2e::poll_until(std::chrono::seconds(2), [&] { return !watch.showing_stripes(); });
    }
    return shown;
}

}  // namespace figures

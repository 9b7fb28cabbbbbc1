#include "x11/vblank_source.h"

#include <allegro.h>
#include <poll.h>
#include <xalleg.h>
#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <ctime>

#include "x11/background_duties.h"

namespace x11 {

namespace {

using namespace std::chrono_literals;
using pacing::wait_result;
using outcome = wait_result::outcome;

constexpr pacing::duration default_refresh_period = std::chrono::nanoseconds(1'000'000'000 / 60);

// Replies are malloc'ed by xcb.
template <typename T>
struct reply {
    T *value;
    explicit reply(T *v) : value(v) {}
    ~reply() { std::free(value); }
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
    T *operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

bool present_available(xcb_connection_t *c) {
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_present_id);
    if (ext == nullptr || ext->present == 0) {
        return false;
    }
    reply version(xcb_present_query_version_reply(
        c, xcb_present_query_version(c, XCB_PRESENT_MAJOR_VERSION, XCB_PRESENT_MINOR_VERSION),
        nullptr));
    return static_cast<bool>(version);
}

double mode_rate(const xcb_randr_mode_info_t &mode) {
    if (mode.dot_clock == 0 || mode.htotal == 0 || mode.vtotal == 0) {
        return 0;
    }
    double lines = mode.vtotal;
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) {
        lines *= 2;
    }
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) {
        lines /= 2;
    }
    return mode.dot_clock / (mode.htotal * lines);
}

// The rate of the first active CRTC that shows the point (x, y), else of the first active one.
double crtc_rate(xcb_connection_t *c, xcb_window_t root, int x, int y) {
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext == nullptr || ext->present == 0) {
        return 0;
    }
    reply res(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!res) {
        return 0;
    }
    const xcb_randr_crtc_t *crtcs = xcb_randr_get_screen_resources_current_crtcs(res.value);
    const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(res.value);
    const xcb_randr_mode_info_t *modes = xcb_randr_get_screen_resources_current_modes(res.value);
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.value);
    double fallback = 0;
    for (int i = 0; i < crtc_count; ++i) {
        reply info(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
        if (!info || info->mode == XCB_NONE) {
            continue;
        }
        double rate = 0;
        for (int m = 0; m < mode_count; ++m) {
            if (modes[m].id == info->mode) {
                rate = mode_rate(modes[m]);
            }
        }
        const bool shows_point =
            x >= info->x && y >= info->y && x < info->x + info->width && y < info->y + info->height;
        if (rate > 0 && shows_point) {
            return rate;
        }
        if (fallback == 0) {
            fallback = rate;
        }
    }
    return fallback;
}

int milliseconds_until(pacing::clock_time deadline, pacing::clock_time now) {
    // Round up, so a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return static_cast<int>(left.count());
}

}  // namespace

vblank_source::vblank_source(unsigned long window, int wake_fd)
    : window_(static_cast<std::uint32_t>(window)),
      wake_fd_(wake_fd),
      refresh_period_(default_refresh_period) {
    connection_ = library_xcb_connection();
    shared_ = connection_ != nullptr;
    if (!shared_) {
        connection_ = xcb_connect(nullptr, nullptr);
    }
    const library_connection_lock lock;
    connected_ = xcb_connection_has_error(connection_) == 0;
    if (!connected_) {
        return;
    }
    measure_refresh_period();
    if (present_available(connection_)) {
        select_present_events();
    }
}

vblank_source::~vblank_source() {
    if (shared_) {
        // Once the library has closed its connection, the event queue went with it.
        if (library_xcb_connection() == connection_ && present_events_ != nullptr) {
            const library_connection_lock lock;
            xcb_unregister_for_special_event(connection_, present_events_);
        }
        return;
    }
    if (present_events_ != nullptr) {
        xcb_unregister_for_special_event(connection_, present_events_);
    }
    xcb_disconnect(connection_);
}

void vblank_source::select_present_events() {
    present_opcode_ = xcb_get_extension_data(connection_, &xcb_present_id)->major_opcode;
    const uint32_t event_id = xcb_generate_id(connection_);
    present_events_ = xcb_register_for_special_xge(connection_, &xcb_present_id, event_id, nullptr);
    xcb_void_cookie_t selected = xcb_present_select_input_checked(
        connection_, event_id, window_, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    xcb_generic_error_t *error = xcb_request_check(connection_, selected);
    if (error != nullptr) {
        std::free(error);
        xcb_unregister_for_special_event(connection_, present_events_);
        present_events_ = nullptr;
    }
}

void vblank_source::measure_refresh_period() {
    const xcb_setup_t *setup = xcb_get_setup(connection_);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    if (screen == nullptr) {
        return;
    }
    int centre_x = 0;
    int centre_y = 0;
    reply geometry(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr));
    reply origin(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window_, screen->root, 0, 0), nullptr));
    if (geometry && origin) {
        centre_x = origin->dst_x + geometry->width / 2;
        centre_y = origin->dst_y + geometry->height / 2;
    }
    const double rate = crtc_rate(connection_, screen->root, centre_x, centre_y);
    if (rate >= 1) {
        refresh_period_ =
            std::chrono::duration_cast<pacing::duration>(std::chrono::duration<double>(1.0 / rate));
    }
}

void vblank_source::request_vblank() {
    // Divisor 1 with the target in the past asks for the next vblank after now, whatever the
    // frame counter reads.
    if (shared_) {
        // Behind the library's drawing, in the same write: the server wakes once for both.
        xcb_present_notify_msc_request_t request{};
        request.major_opcode = present_opcode_;
        request.minor_opcode = XCB_PRESENT_NOTIFY_MSC;
        request.length = sizeof request / 4;
        request.window = window_;
        request.divisor = 1;
        send_after_library_requests(&request, sizeof request);
        return;
    }
    xcb_present_notify_msc(connection_, window_, 0, 0, 1, 0);
    xcb_flush(connection_);
}

bool vblank_source::take_vblank(wait_result &result) {
    while (xcb_generic_event_t *event = xcb_poll_for_special_event(connection_, present_events_)) {
        const auto *generic = reinterpret_cast<xcb_ge_generic_event_t *>(event);
        const bool complete = generic->event_type == XCB_PRESENT_COMPLETE_NOTIFY;
        const std::uint64_t msc =
            complete ? reinterpret_cast<xcb_present_complete_notify_event_t *>(event)->msc : 0;
        std::free(event);
        if (complete) {
            result = {outcome::vblank, msc};
            return true;
        }
    }
    return false;
}

bool vblank_source::handle_library_input() {
    run_background_duties();
    // The program looks for a key once per frame; one that has just arrived ends the wait, so
    // that it is seen now rather than at the next vblank.
    return keypressed() != 0;
}

vblank_source::arrivals vblank_source::read_connections(wait_result &vblank) {
    if (shared_) {
        // Xlib reads for both: the library's events to its queue, the vblanks to this one.
        const bool library_input = read_library_connection();
        const library_connection_lock lock;
        return {present_events_ != nullptr && take_vblank(vblank), library_input};
    }
    // On a connection of its own, the library's thread does the library's work.
    const bool vblank_taken = present_events_ != nullptr && take_vblank(vblank);
    if (connected_) {
        // Nothing else is selected on this connection; drop errors and stray events.
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
            std::free(event);
        }
    }
    return {vblank_taken, false};
}

wait_result vblank_source::wait(pacing::clock_time deadline) {
    for (;;) {
        if (connection_lost()) {
            return {outcome::interrupted};
        }
        wait_result result{outcome::deadline};
        const arrivals arrived = read_connections(result);
        if (arrived.vblank) {
            return result;
        }
        if (arrived.library_input) {
            if (handle_library_input()) {
                return {outcome::interrupted};
            }
            continue;
        }
        const pacing::clock_time start = now();
        if (start >= deadline) {
            return result;
        }
        // On the library's connection, input for the library wakes this poll too, and a broken
        // connection reads as input: the library's handling then finds it broken.
        pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                         {connected_ ? xcb_get_file_descriptor(connection_) : -1, POLLIN, 0}};
        poll(fds, 2, milliseconds_until(deadline, start));
        if ((fds[0].revents & POLLIN) != 0) {
            return {outcome::interrupted};
        }
    }
}

pacing::clock_time vblank_source::now() const { return std::chrono::steady_clock::now(); }

bool vblank_source::connection_lost() const {
    if (shared_ && library_xcb_connection() != connection_) {
        return false;  // the library has closed it
    }
    return connected_ && xcb_connection_has_error(connection_) != 0;
}

unsigned long program_window() { return _xwin.window; }

}  // namespace x11

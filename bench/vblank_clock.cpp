/*
 * Asks Present for one notification at a time and blocks until it comes. The constructor sets up a
 * mapped window and a private event queue for it, and next() sends a request, flushes it and takes
 * its answer from that queue. The queue is released before the connection it belongs to, as the
 * members' order ensures.
 */
#include "vblank_clock.h"

#include <xcb/present.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace figures {

void vblank_clock::disconnect::operator()(xcb_connection_t *c) const { xcb_disconnect(c); }

void vblank_clock::unregister::operator()(xcb_special_event *events) const {
    xcb_unregister_for_special_event(connection, events);
}

vblank_clock::vblank_clock(const std::string &display)
    : connection_(xcb_connect(display.c_str(), nullptr)), events_(nullptr, {connection_.get()}) {
    xcb_connection_t *c = connection_.get();
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window_ = xcb_generate_id(c);
    const std::uint32_t override_redirect = 1;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                      &override_redirect);
    xcb_map_window(c, window_);
    const std::uint32_t eid = xcb_generate_id(c);
    events_.reset(xcb_register_for_special_xge(c, &xcb_present_id, eid, nullptr));
    xcb_present_select_input(c, eid, window_, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    xcb_flush(c);
}

std::optional<vblank_clock::vblank> vblank_clock::next() {
    xcb_connection_t *c = connection_.get();
    // Target 0 has already passed, so divisor 1 with remainder 0 picks the next frame count,
    // whatever it is.
    xcb_present_notify_msc(c, window_, 0, 0, 1, 0);
    xcb_flush(c);
    xcb_generic_event_t *event = xcb_wait_for_special_event(c, events_.get());
    // Null means that the connection has failed.
    if (event == nullptr) {
        return std::nullopt;
    }
    const auto *complete = reinterpret_cast<xcb_present_complete_notify_event_t *>(event);
    const vblank result{complete->msc, complete->ust};
    std::free(event);
    return result;
}

}  // namespace figures

// What the program asks a window manager to make of its window, heard by the test itself
// standing in for one on a bare Xvfb: it says it runs, as EWMH window managers do, redirects the
// root window's children to itself, maps what the program maps, and reads the program's
// messages to the root window.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

struct xcb_free_event {
    void operator()(xcb_generic_event_t *event) const { std::free(event); }
};
using owned_event = std::unique_ptr<xcb_generic_event_t, xcb_free_event>;

// A message sent to the root window for the window manager, as it arrived.
struct root_message {
    xcb_window_t window;
    std::uint32_t data[5];
};

class stand_in_window_manager {
  public:
    explicit stand_in_window_manager(const std::string &display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        xcb_connection_t *c = connection_.get();
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        net_active_window_ = atom("_NET_ACTIVE_WINDOW");
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
        own_window_ = xcb_generate_id(c);
        // Its own window hears of changes to its properties, for the server's time.
        const std::uint32_t own_events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, own_window_, root_, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &own_events);
        for (const xcb_window_t w : {root_, own_window_}) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, check, XCB_ATOM_WINDOW, 32, 1,
                                &own_window_);
        }
        const std::uint32_t root_events =
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        redirected_ = !own(xcb_request_check(
            c, xcb_change_window_attributes_checked(c, root_, XCB_CW_EVENT_MASK, &root_events)));
    }

    // False where another client already manages the root window's children.
    [[nodiscard]] bool redirected() const { return redirected_; }

    // The server's time now: a property of its own window changed by nothing, and the time
    // the server stamps on word of it.
    std::optional<xcb_timestamp_t> server_time() {
        xcb_change_property(connection_.get(), XCB_PROP_MODE_APPEND, own_window_, XCB_ATOM_WM_NAME,
                            XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(connection_.get());
        std::optional<xcb_timestamp_t> time;
        handle_events_until(2s, [&](const xcb_generic_event_t &event) {
            if ((event.response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                const auto &change = reinterpret_cast<const xcb_property_notify_event_t &>(event);
                if (change.window == own_window_) {
                    time = change.time;
                }
            }
            return time.has_value();
        });
        return time;
    }

    // Maps each window asked to be mapped, until a _NET_ACTIVE_WINDOW message comes.
    std::optional<root_message> wait_for_active_window_request(std::chrono::milliseconds limit) {
        std::optional<root_message> request;
        handle_events_until(limit, [&](const xcb_generic_event_t &event) {
            if ((event.response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto &m = reinterpret_cast<const xcb_client_message_event_t &>(event);
                if (m.type == net_active_window_ && m.format == 32) {
                    request = root_message{m.window, {}};
                    std::memcpy(request->data, m.data.data32, sizeof request->data);
                }
            }
            return request.has_value();
        });
        return request;
    }

  private:
    struct disconnect {
        void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
    };

    static owned_event own(xcb_generic_error_t *error) {
        return owned_event(reinterpret_cast<xcb_generic_event_t *>(error));
    }

    xcb_atom_t atom(const char *name) {
        xcb_connection_t *c = connection_.get();
        auto *reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }

    // Handles events as a window manager must, and offers each to `wanted`, until it says it
    // has what it waits for or `limit` passes.
    template <typename Wanted>
    void handle_events_until(std::chrono::milliseconds limit, Wanted wanted) {
        poll_until(limit, [&] {
            while (owned_event event{xcb_poll_for_event(connection_.get())}) {
                if ((event->response_type & 0x7f) == XCB_MAP_REQUEST) {
                    const auto *map = reinterpret_cast<xcb_map_request_event_t *>(event.get());
                    xcb_map_window(connection_.get(), map->window);
                    xcb_flush(connection_.get());
                }
                if (wanted(*event)) {
                    return true;
                }
            }
            return false;
        });
    }

    std::unique_ptr<xcb_connection_t, disconnect> connection_;
    xcb_window_t root_ = 0;
    xcb_window_t own_window_ = 0;
    xcb_atom_t net_active_window_ = XCB_ATOM_NONE;
    bool redirected_ = false;
};

// Whether server time `a` comes no later than `b`; the server's millisecond clock wraps.
bool no_later(xcb_timestamp_t a, xcb_timestamp_t b) {
    return static_cast<std::int32_t>(b - a) >= 0;
}

// EWMH asks for the time of the user's action that led to the request, and window managers
// weigh the request by it: mutter names a client that sends 0 buggy. The program has only its
// start to go by, so the time is one from the server during it.
TEST(X11ActiveWindow, TheRequestCarriesAServerTimeFromTheProgramsStartNotZero) {
    x_server server(server_kind::xvfb);
    stand_in_window_manager manager(server.display());
    ASSERT_TRUE(manager.redirected()) << "another client manages the root window";
    const std::optional<xcb_timestamp_t> before = manager.server_time();
    ASSERT_TRUE(before) << "no time from the server";

    demo_process demo(server.display());
    const std::optional<root_message> request = manager.wait_for_active_window_request(10s);
    ASSERT_TRUE(request) << "no _NET_ACTIVE_WINDOW message: " << demo.stderr_text();
    const std::optional<xcb_timestamp_t> after = manager.server_time();
    ASSERT_TRUE(after) << "no time from the server";

    EXPECT_EQ(request->data[0], 1u) << "the source: an application";
    const xcb_timestamp_t sent = request->data[1];
    EXPECT_NE(sent, XCB_CURRENT_TIME) << "a timestamp of 0";
    EXPECT_TRUE(no_later(*before, sent) && no_later(sent, *after))
        << "sent " << sent << ", not between the server's " << *before << " before the start and "
        << *after << " on hearing it";
    EXPECT_TRUE(demo.running()) << demo.stderr_text();
}

}  // namespace
}  // namespace e2e

// What the program's window says of itself to window managers, and what it asks of them: its
// names, class, protocols, process and machine, hints, full-screen state and icon; whether a
// window manager runs at all; the requests for full screen and the focus once it is shown, and
// the messages window managers send it; and the focus, where no window manager gives it.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "x11/monitors.h"

namespace x11 {

// The names of the atoms the program uses, learnt from the server.
class atoms {
  public:
    enum name : std::size_t {
        wm_protocols,
        wm_delete_window,
        wm_client_machine,
        net_wm_ping,
        net_active_window,
        net_wm_name,
        net_wm_pid,
        net_wm_icon,
        net_wm_state,
        net_wm_state_fullscreen,
        net_wm_fullscreen_monitors,
        net_wm_bypass_compositor,
        net_supporting_wm_check,
        utf8_string,
        count
    };

    explicit atoms(xcb_connection_t *c);
    xcb_atom_t operator[](name n) const { return values_[n]; }

  private:
    std::array<xcb_atom_t, count> values_{};
};

// What a window manager's message to the window asks.
enum class window_manager_request {
    none,   // nothing the program answers
    close,  // the close button, or the window manager ending the program
    ping,   // whether the program still answers
};

class window_identity {
  public:
    // Learns the atoms' names. `screen` may be null, for a server that offers none: then only
    // its absence may be looked at.
    window_identity(xcb_connection_t *c, const xcb_screen_t *screen);

    // True where a window manager runs on the screen, as it itself says.
    [[nodiscard]] bool window_manager_running() const;

    // Gives `window` everything window managers read of it, full screen over `full_screen_area`
    // where one is given, and the program's icon.
    void describe(xcb_window_t window, const std::optional<rectangle> &full_screen_area) const;

    // Once the window is shown: asks the window manager to make it full screen over `on`,
    // naming the monitor where there are more than one.
    void ask_for_full_screen(xcb_window_t window, const monitor &on,
                             std::size_t monitor_count) const;
    // Asks the window manager to make the window the active one, as its application would, at
    // `server_time`: a time the server stamped an event of the program's with, as window
    // managers ask, to weigh the request against the user's latest doings.
    void ask_to_be_active(xcb_window_t window, xcb_timestamp_t server_time) const;
    // A window manager hands out the focus; where none does (there is none, or it gives the
    // focus to nobody, as a headless compositor may), the window takes it. It never takes it
    // from another window.
    void take_unclaimed_focus(xcb_window_t window) const;

    [[nodiscard]] window_manager_request request_in(
        const xcb_client_message_event_t &message) const;
    // Tells the window manager the program still answers.
    void answer_ping(const xcb_client_message_event_t &ping) const;

  private:
    void set_property(xcb_window_t window, atoms::name property, xcb_atom_t type,
                      std::uint8_t format, std::size_t count, const void *data) const;
    void set_icon(xcb_window_t window) const;
    void tell_window_manager(xcb_window_t window, atoms::name type,
                             std::array<std::uint32_t, 5> data) const;
    void send_to_window_manager(const xcb_client_message_event_t &message) const;

    xcb_connection_t *connection_;
    const xcb_screen_t *screen_;
    atoms atoms_;
};

// Gives `window` a pointer whose every pixel is masked out.
void hide_pointer(xcb_connection_t *c, xcb_window_t window);

}  // namespace x11

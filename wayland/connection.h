// The program's one connection to a Wayland compositor: made, or why it cannot be; and what is
// read from it and sent on it, the program ending with one line when it fails.
#pragma once

#include <string>

#include "wayland/owned.h"

struct wl_display;

namespace wayland {

struct opened_connection {
    wl_display *display = nullptr;  // open, or null with `problem` saying why
    std::string problem;
};

// Connects to the compositor $WAYLAND_DISPLAY names, else to wayland-0 in $XDG_RUNTIME_DIR.
opened_connection connect_to_compositor();

// Every call below that finds the connection failed (a protocol error the compositor reported,
// or a broken socket) says so and ends the program.
class connection {
  public:
    explicit connection(wl_display *display) : display_(display) {}

    [[nodiscard]] wl_display *display() const { return display_.get(); }
    [[nodiscard]] bool is_open() const { return display_ != nullptr; }
    // The compositor takes down the window and everything else with the connection; nothing
    // waits on a compositor that may have stopped answering: the requests the objects' ends
    // make are never sent.
    void disconnect() { display_.reset(); }

    // Handles the events read already, never blocking.
    void dispatch_queued();
    // Sends what the socket takes now; the rest goes with the next read.
    void flush();
    // Reads what has arrived, waiting up to `timeout_ms` (-1 for ever) for it or for `wake`
    // (-1 for none), and handles it. True when `wake` turned readable.
    bool read_events(int timeout_ms, int wake);
    // Sends everything and handles every answer to it, however long the compositor takes: for
    // start-up alone, where a stop signal's half second bounds the wait.
    void roundtrip();

    // Whether the last read slept before its events came: they arrived just then, not at some
    // moment before.
    [[nodiscard]] bool last_read_waited() const { return last_read_waited_; }

  private:
    owned<wl_display> display_;
    bool last_read_waited_ = false;
};

}  // namespace wayland

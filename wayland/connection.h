// The program's one connection to a Wayland compositor: made, or why it cannot be; and what is
// read from it and sent on it, the program ending with one line when it fails.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "pacing/frame_pacer.h"
#include "wayland/owned.h"

struct wl_display;

namespace wayland {

struct opened_connection {
    wl_display *display = nullptr;  // open, or null with `problem` saying why
    std::string problem;
    std::string peer;  // the compositor as the user named it: "WAYLAND_DISPLAY=..." or the default
};

// Connects to the compositor $WAYLAND_DISPLAY names, else to wayland-0 in $XDG_RUNTIME_DIR.
// Ends the program when memory has run out.
opened_connection connect_to_compositor();

// How long start-up waits for each answer before it takes the compositor for one that will
// never give it.
constexpr std::chrono::seconds start_up_patience{5};

// Every call below that finds the connection failed (a protocol error the compositor reported,
// or a broken socket) says so and ends the program.
class connection {
  public:
    connection(wl_display *display, std::string peer) : display_(display), peer_(std::move(peer)) {}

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

    // How a wait at start-up ended.
    enum class waited { answered, stop_asked, no_answer };
    // Reads and handles events until `answered()` holds, for start_up_patience at most, or
    // until `wake` (the stop request's fd) turns readable.
    template <typename Answered>
    waited await_at_start(Answered answered, int wake);
    // Sends everything and handles every answer to it, waiting as await_at_start does.
    waited roundtrip_at_start(int wake);
    // What a user is told when the compositor gave no answer in time.
    [[nodiscard]] std::string no_answer_problem() const;

    // Whether the last read slept before its events came: they arrived just then, not at some
    // moment before.
    [[nodiscard]] bool last_read_waited() const { return last_read_waited_; }

  private:
    owned<wl_display> display_;
    std::string peer_;
    bool last_read_waited_ = false;
};

template <typename Answered>
connection::waited connection::await_at_start(Answered answered, int wake) {
    const pacing::clock_time deadline = std::chrono::steady_clock::now() + start_up_patience;
    while (!answered()) {
        const pacing::clock_time now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return waited::no_answer;
        }
        if (read_events(pacing::milliseconds_until(deadline, now), wake)) {
            return waited::stop_asked;
        }
    }
    return waited::answered;
}

}  // namespace wayland

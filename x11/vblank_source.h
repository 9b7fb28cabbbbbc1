// The display's vertical blank, from the X server's Present extension, and its refresh rate
// from RandR.
#pragma once

#include <cstdint>

#include "pacing/frame_pacer.h"

struct xcb_connection_t;
struct xcb_special_event;

namespace x11 {

// Waits on the X server's Present extension for the vertical blanks of one window.
//
// Where the program has taken over the library's background duties, the wait uses the library's
// own connection: each frame's drawing and the request for the next vblank leave in one write,
// Present's events are kept apart from the library's by xcb, and the library's input is handled
// as it arrives, a key ending the wait at once, as `wake_fd` does. Otherwise the library's thread
// reads, and drops, every event on its connection at any moment, so the wait keeps a connection
// of its own.
class vblank_source final : public pacing::frame_source {
  public:
    // `window` is the program's window; `wake_fd` (or -1) ends a wait early when it turns readable.
    vblank_source(unsigned long window, int wake_fd);
    ~vblank_source() override;
    vblank_source(const vblank_source &) = delete;
    vblank_source &operator=(const vblank_source &) = delete;

    [[nodiscard]] bool has_vblank() const override { return present_events_ != nullptr; }
    void request_vblank() override;
    pacing::wait_result wait(pacing::clock_time deadline) override;
    [[nodiscard]] pacing::clock_time now() const override;

    // The refresh period of the monitor showing the window; 60 Hz where the server does not say.
    [[nodiscard]] pacing::duration refresh_period() const { return refresh_period_; }

    // True once a connection that was open has broken. Without any connection (no X server,
    // the library drawing elsewhere) the clock paces alone.
    [[nodiscard]] bool connection_lost() const;

  private:
    void select_present_events();
    void measure_refresh_period();
    bool take_vblank(pacing::wait_result &result);
    struct arrivals {
        bool vblank;         // taken into the result
        bool library_input;  // for the library to handle
    };
    arrivals read_connections(pacing::wait_result &vblank);
    static bool handle_library_input();

    xcb_connection_t *connection_ = nullptr;
    xcb_special_event *present_events_ = nullptr;
    std::uint32_t window_;  // X resource ids fit in 29 bits
    bool connected_ = false;
    bool shared_ = false;  // on the library's own connection
    std::uint8_t present_opcode_ = 0;
    int wake_fd_;
    pacing::duration refresh_period_;
};

// The window the library shows the screen in, once a graphics mode is set.
unsigned long program_window();

}  // namespace x11

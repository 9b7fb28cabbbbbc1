// The harness's own client of an X server: what a person at the desktop would see and do there
// (windows, the pointer, keys, video modes), and what window managers read from a window.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "placement.h"
#include "screen_colours.h"
#include "x_server.h"

struct xcb_connection_t;

namespace e2e {

using screen_colours::decoded;

// The video mode as other clients see it: XF86VidMode's mode line and every RandR CRTC's mode.
struct display_modes {
    std::optional<std::vector<int>> vidmode;        // dot clock and the mode line's timings
    std::vector<std::vector<std::uint32_t>> crtcs;  // id, mode, x, y, width, height
    bool operator==(const display_modes &) const = default;
};
std::string describe(const display_modes &m);

// The identity a window gives itself, as window managers and taskbars read it.
struct window_properties {
    std::string wm_class_instance, wm_class_class;
    std::string wm_name, net_wm_name;
    std::optional<long> pid;
    std::string client_machine;
    std::size_t icon_words = 0;  // _NET_WM_ICON's length, in 32-bit items
    std::string icon_error;      // set when its images do not add up
    std::vector<std::string> protocols;
    std::optional<long> bypass_compositor;
    std::vector<std::string> wm_state;  // _NET_WM_STATE
};

struct picture_read;

struct xcb_disconnecter {
    void operator()(xcb_connection_t *c) const;
};

class x_client {
  public:
    explicit x_client(const std::string &display, server_kind kind = server_kind::xvfb);
    explicit x_client(const x_server &server);
    ~x_client();
    x_client(const x_client &) = delete;
    x_client &operator=(const x_client &) = delete;

    // The program's top-level window, by its WM_CLASS, below any frame a window manager put
    // around it. A program that does not name its window is still found at its former fixed
    // size of 640x480, so that the picture checks run for it; WindowProperties checks the name.
    std::optional<unsigned long> find_demo_window();

    // Where the picture is looked for: a monitor (by default the one holding the pointer when
    // first asked), or the program's window itself (nullopt), as for a windowed demo.
    void look_at(std::optional<rect> monitor) {
        area_ = monitor;
        area_chosen_ = true;
    }
    // In pictures.cpp: reading the picture back.
    picture_read read(unsigned long window);
    // The 640x480 picture, or nullopt where the screen does not show it as it should.
    std::optional<screenshot> capture(unsigned long window);
    // The stripes' rotation offset, read from as little of the screen as will tell it: reading
    // a whole large screen keeps the server from its frames for a while.
    decoded stripes_offset(unsigned long window);

    // The monitors from RandR 1.5, or the whole screen where there are none.
    std::vector<rect> monitors();
    // The process at the other end of this connection: the X server itself, Xwayland included.
    pid_t server_pid();
    std::pair<int, int> pointer();
    void warp_pointer(int x, int y);
    // The window's rectangle in root-window coordinates.
    std::optional<rect> geometry(unsigned long window);
    void resize(unsigned long window, int width, int height);

    // In x_client_input.cpp: keys and the focus.
    // Presses and releases the key with this X keysym, through XTEST.
    void tap(unsigned long keysym);
    // Holds these keys down in order, then lets them go in reverse.
    void chord(std::initializer_list<unsigned long> keysyms);
    void press(unsigned long keysym, bool down);
    // A key press and release sent to `window` with XSendEvent, as any client can.
    void send_synthetic_key(unsigned long window, unsigned long keysym);

    // The display's vertical-blank counter for `window` and the server's time of it (in µs).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> vblank_counter(unsigned long window);
    void send_close_request(unsigned long window);
    void destroy(unsigned long window);
    // XDestroySubwindows: takes away every window inside `window`, leaving it.
    void destroy_subwindows(unsigned long window);
    void kill_client_of(unsigned long window);
    // The video mode this client sees, from XF86VidMode; nullopt where the server has none.
    std::optional<std::pair<int, int>> video_mode();
    display_modes modes();

    window_properties properties(unsigned long window);
    bool window_manager_running();

    // A window of this client's own, mapped, listening for keys.
    unsigned long open_window(const rect &where, const std::string &instance);
    // Puts one of this client's windows below every other, where it keeps any focus it has.
    void lower_window(unsigned long window);
    // Asks for the keyboard focus to go to `window`, as a pager does; true once it has it.
    bool give_focus(unsigned long window, const x_server *server);
    // Key presses that reached `window` since the last call.
    int key_presses_for(unsigned long window);
    // GrabSuccess (0) or the reason a grab failed; each grab is released at once.
    int grab_keyboard();
    int grab_pointer();

  private:
    std::optional<screenshot> grab_pixels(unsigned long window, rect &area, std::string &error);
    [[nodiscard]] _XDisplay *xlib() const { return display_.get(); }

    server_kind kind_;
    const x_server *server_ = nullptr;
    std::unique_ptr<_XDisplay, display_closer> display_;
    std::unique_ptr<xcb_connection_t, xcb_disconnecter> present_;
    std::optional<rect> area_;
    bool area_chosen_ = false;
};

}  // namespace e2e

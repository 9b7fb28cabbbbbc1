// Runs the real program under a private X server and looks at it the way a person would: the
// pixels on the screen and keys pressed through the X server's input path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "screen_colours.h"

struct _XDisplay;
struct xcb_connection_t;

namespace e2e {

// A directory of its own under /tmp, removed with everything in it when this goes.
class scratch_dir {
  public:
    explicit scratch_dir(const std::string &prefix);
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    [[nodiscard]] const std::string &path() const { return path_; }

  private:
    std::string path_;
};

struct display_closer {
    void operator()(_XDisplay *d) const;
};

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The desktops users run the demo on, each one name in the test listings.
// - Xvfb draws into memory, at the screen sizes that decide the picture's scale: ×1, ×2 with bars
//   on two sides, ×4, and a screen smaller than the picture.
// - Xorg, with the dummy video driver standing in for a 1920x1080 monitor: bare, as a kiosk runs
//   it, and under openbox, a small window manager.
// - Xwayland, rootless under weston with one 1920x1080 output. weston runs in a private Xvfb,
//   which gives it a seat: without a keyboard of its own, weston gives no X window the focus.
// - Xwayland under sway's headless backend, run as user nobody, with two outputs side by side:
//   1920x1080 at (0,0) and 1280x1024 at (1920,0).
// `xvfb` is an Xvfb of any size, for cases about starting and ending rather than the picture.
enum class server_kind {
    xvfb_640x480,
    xvfb_1920x1080,
    xvfb_3840x2160,
    xvfb_320x240,
    xorg,
    xorg_openbox,
    xwayland,
    sway,
    xvfb,
    xvfb_pseudocolor,  // 8 bits a pixel through a colormap: what the demo does not offer
};

const char *name_of(server_kind kind);
// Empty when this machine can start the kind; otherwise why not.
std::string why_unavailable(server_kind kind);
// The windows are composited and read back from the compositor's own outputs (Xwayland).
bool rootless(server_kind kind);

struct rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const rect &) const = default;
    [[nodiscard]] bool contains(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
};
std::string describe(const rect &r);

// Colours and screenshots, shared with the Wayland harness.
using screen_colours::at_text;
using screen_colours::decoded;
using screen_colours::describe;
using screen_colours::expected_palette;
using screen_colours::palette_index;
using screen_colours::rgb8;
using screen_colours::screenshot;

// Where the 640x480 picture goes on an area of width x height: scaled by the largest whole
// number s that fits, centred, black around it; an area smaller than the picture shows all of it
// scaled down to fit, the aspect kept (scale 0).
struct picture_layout {
    int scale = 0;
    rect picture;  // relative to the area
};
picture_layout layout_for(int width, int height);

// A private X server, on a display number the server picks for itself.
class x_server {
  public:
    // `width` and `height` are used by the `xvfb` kind only. `require_auth` makes the server
    // refuse clients without its cookie; `resets` lets it reset when its last client leaves, as
    // Xvfb and Xorg do by default (both for Xvfb only).
    explicit x_server(server_kind kind = server_kind::xvfb, int width = 800, int height = 600,
                      bool require_auth = false, bool resets = false);
    ~x_server();
    x_server(const x_server &) = delete;
    x_server &operator=(const x_server &) = delete;

    [[nodiscard]] server_kind kind() const { return kind_; }
    [[nodiscard]] const std::string &display() const { return display_; }
    // The process started: the X server itself, or for Xwayland its compositor.
    [[nodiscard]] pid_t pid() const;
    [[nodiscard]] bool running() const;
    // Ends the server abruptly, as a crash would (for Xwayland, its compositor crashing).
    void kill_now();
    // The monitors it was set up with, in root-window coordinates.
    [[nodiscard]] const std::vector<rect> &monitors() const { return monitors_; }
    // Whether a window manager runs on it.
    [[nodiscard]] bool managed() const;

    // Xwayland only: a click of the compositor's own pointer, in output coordinates, and a key
    // of its own keyboard, which is how a user's keys reach X programs under it. False where
    // there is no such key.
    void click_seat(int x, int y) const;
    bool press_seat(unsigned long keysym, bool down) const;
    // Switches a monitor to another of its modes, as a user does with xrandr; true if it did.
    bool set_mode(const std::string &output, int width, int height) const;
    // sway only: gives output `index` the keyboard focus and the compositor's cursor.
    void focus_output(std::size_t index) const;
    // sway only: what output `area` of the layout shows, read from the compositor (grim).
    [[nodiscard]] std::optional<screenshot> read_layout(const rect &area) const;
    // sway only: a command to the compositor; true if it succeeded.
    bool swaymsg(const std::string &command) const;

  private:
    void start_xvfb(int width, int height, int depth, bool require_auth, bool resets);
    void start_xorg();
    void start_openbox();
    void start_weston();
    void start_sway();
    void stop();

    // Declared in the order they are needed, so that each goes before what it runs on.
    server_kind kind_;
    scratch_dir scratch_;                   // config, logs and runtime files
    std::unique_ptr<process> seat_server_;  // the Xvfb weston runs in, for its keyboard and pointer
    std::string seat_display_;
    std::unique_ptr<_XDisplay, display_closer> seat_;
    std::unique_ptr<process> server_;          // the X server, or for Xwayland its compositor
    std::unique_ptr<process> window_manager_;  // openbox, for xorg_openbox
    std::string display_;
    std::vector<rect> monitors_;
    std::vector<std::pair<std::string, std::string>> wayland_env_;  // sway's socket names
};

// A home directory of its own for the program, holding the library's configuration file.
class scratch_home {
  public:
    explicit scratch_home(const std::string &allegro_config);
    [[nodiscard]] const std::string &path() const { return dir_.path(); }

  private:
    scratch_dir dir_;
};

// How the program is started, beyond its display.
struct launch_options {
    std::vector<std::pair<std::string, std::string>> environment;  // set before exec
    long open_files_limit = 0;                                     // RLIMIT_NOFILE, if set
    long address_space_limit = 0;                                  // RLIMIT_AS in bytes, if set
};

// The program under test, its stderr collected.
class demo_process {
  public:
    // `display` of nullopt runs it with DISPLAY unset.
    explicit demo_process(const std::optional<std::string> &display,
                          const launch_options &options = {});
    ~demo_process();
    demo_process(const demo_process &) = delete;
    demo_process &operator=(const demo_process &) = delete;

    [[nodiscard]] pid_t pid() const;
    exit_status wait_for_exit(milliseconds limit);
    [[nodiscard]] bool running();
    std::string stderr_text();
    // The processes it has started and that still run.
    [[nodiscard]] std::vector<pid_t> children() const;
    // Processor time used so far (user + system), from the kernel's accounting.
    [[nodiscard]] std::chrono::microseconds cpu_time() const;

  private:
    std::unique_ptr<process> program_;
};

// The picture read back from an area of the screen at the scale the layout gives for the area's
// size. `picture` is 640x480, one pixel for each s x s block; for an area smaller than the
// picture, it is the picture as shown, at its reduced size.
struct picture_read {
    bool ok = false;
    std::string error;  // which pixel is wrong, and where the picture seems to be instead
    rect area;          // in root-window coordinates
    picture_layout layout;
    screenshot picture;
};
// Checks the black surround and that every s x s block is one colour.
picture_read read_picture(const screenshot &area, const picture_layout &layout);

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

    server_kind kind_;
    const x_server *server_ = nullptr;
    _XDisplay *display_ = nullptr;
    xcb_connection_t *present_ = nullptr;
    std::optional<rect> area_;
    bool area_chosen_ = false;
};

// Palette decoding.
// The first picture: every row one colour, at one rotation offset. A picture shown smaller than
// 640x480 is checked row by row against the source rows it samples, give or take the sampling.
decoded decode_stripes(const screenshot &shot);
// The second picture: rings over the stripes, at one rotation offset.
decoded decode_rings(const screenshot &shot);

// Screenshots until one decodes as the given picture; a screenshot can catch the screen
// between two palette loads, so one that mixes two offsets is taken again.
decoded wait_for_stripes(x_client &client, unsigned long window, milliseconds limit);
decoded wait_for_rings(x_client &client, unsigned long window, milliseconds limit);

// Waits for the program's window and its first picture; the window, or an explanation.
struct started {
    std::optional<unsigned long> window;
    std::string error;
};
started wait_for_first_picture(x_client &client, demo_process &demo);

// The fields of a /proc/.../stat file (of a process or a thread) after the command name, the
// first being the state; empty if it cannot be read.
std::vector<std::string> stat_fields(const std::string &stat_path);
// User plus system time from those fields, in clock ticks.
long long stat_cpu_ticks(const std::vector<std::string> &fields);

// True while `pid` runs (a zombie has ended).
bool process_alive(pid_t pid);

// Polls `probe` until it returns a value or `limit` passes.
template <typename F>
auto poll_until(milliseconds limit, F probe) -> decltype(probe()) {
    const auto deadline = steady::now() + limit;
    for (;;) {
        auto result = probe();
        if (result || steady::now() >= deadline) {
            return result;
        }
        struct timespec pause = {0, 5'000'000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace e2e

// The private X servers the program is run under, each started on a display number it picks
// for itself, and how programs are started against one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "placement.h"
#include "process.h"
#include "screen_colours.h"

struct _XDisplay;

namespace e2e {

using screen_colours::screenshot;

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

// How a program is started against a server, beyond its display.
struct launch_options {
    std::vector<std::pair<std::string, std::string>> environment;  // changes: empty unsets
    long open_files_limit = 0;                                     // RLIMIT_NOFILE, if set
    long address_space_limit = 0;                                  // RLIMIT_AS in bytes, if set
    std::vector<int> ignored_signals = {};                         // SIG_IGN from the start
};
// The plan for an X client of `display` (none for nullopt), in the tests' own environment
// with `options` applied.
launch_plan x_client_plan(std::vector<std::string> argv, const std::optional<std::string> &display,
                          const launch_options &options = {});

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
    // Sends that process a signal while it runs; false once it has ended.
    bool send(int signal_number) const;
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
    environment wayland_env_;  // sway's socket names
};

}  // namespace e2e

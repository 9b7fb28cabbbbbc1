// Runs the real program under a private X server and looks at it the way a person would: the
// pixels on the screen and keys pressed through the X server's input path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;
struct xcb_connection_t;

namespace e2e {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The kinds of X server users run the demo on. Xvfb draws into memory and cannot switch video
// modes, so the library shows a window there. Xorg (with the dummy video driver standing in for
// a monitor) switches the monitor to 640x480 and grabs the keyboard. Xwayland, under a headless
// weston, emulates the switch by scaling, as Wayland desktops do.
enum class server_kind { xvfb, xorg, xwayland };

const char *name_of(server_kind kind);
// Empty when this machine can start the kind; otherwise why not.
std::string why_unavailable(server_kind kind);
// The size of the desktop on a real server, before any mode switch.
constexpr int desktop_width = 1920;
constexpr int desktop_height = 1080;

// A private X server, on a display number the server picks for itself.
class x_server {
  public:
    // Xvfb's screen size is `width` x `height`; the other kinds show a 1920x1080 desktop.
    // `require_auth` makes the server refuse clients without its cookie (Xvfb only).
    explicit x_server(server_kind kind = server_kind::xvfb, int width = 800, int height = 600,
                      bool require_auth = false);
    ~x_server();
    x_server(const x_server &) = delete;
    x_server &operator=(const x_server &) = delete;

    [[nodiscard]] server_kind kind() const { return kind_; }
    [[nodiscard]] const std::string &display() const { return display_; }
    // The process started: the X server itself, or for Xwayland its compositor.
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool running() const;
    // Ends the server abruptly, as a crash would (for Xwayland, its compositor crashing).
    void kill_now();

  private:
    void start_xvfb(int width, int height, bool require_auth);
    void start_xorg();
    void start_weston();

    server_kind kind_;
    pid_t pid_ = -1;
    std::string display_;
    std::string scratch_;  // config, logs and runtime files, removed with the server
};

// A home directory of its own for the program, holding the library's configuration file.
class scratch_home {
  public:
    explicit scratch_home(const std::string &allegro_config);
    ~scratch_home();
    scratch_home(const scratch_home &) = delete;
    scratch_home &operator=(const scratch_home &) = delete;
    [[nodiscard]] const std::string &path() const { return path_; }

  private:
    std::string path_;
};

struct exit_status {
    bool exited = false;  // false: still running at the deadline
    int code = -1;        // exit code, when it exited normally
    int signal = 0;       // the signal that ended it, if one did
    bool core_dumped = false;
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

    [[nodiscard]] pid_t pid() const { return pid_; }
    exit_status wait_for_exit(milliseconds limit);
    [[nodiscard]] bool running();
    std::string stderr_text();
    // The processes it has started and that still run.
    [[nodiscard]] std::vector<pid_t> children() const;
    // Processor time used so far (user + system), from the kernel's accounting.
    [[nodiscard]] std::chrono::microseconds cpu_time() const;

  private:
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string stderr_;
    std::optional<exit_status> status_;
};

// One 8-bit palette colour as the 24-bit screen shows it.
struct rgb8 {
    std::uint8_t r, g, b;
    bool operator==(const rgb8 &) const = default;
};

struct screenshot {
    int width = 0;
    int height = 0;
    std::vector<rgb8> pixels;
    [[nodiscard]] const rgb8 &at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y * width + x)];
    }
};

class x_client {
  public:
    explicit x_client(const std::string &display, server_kind kind = server_kind::xvfb);
    explicit x_client(const x_server &server) : x_client(server.display(), server.kind()) {}
    ~x_client();
    x_client(const x_client &) = delete;
    x_client &operator=(const x_client &) = delete;

    // The program's 640x480 drawing area, once it is on screen.
    std::optional<unsigned long> find_demo_window();
    std::optional<screenshot> capture(unsigned long window);
    // Presses and releases the key with this X keysym, through XTEST.
    void tap(unsigned long keysym);
    // Holds these keys down in order, then lets them go in reverse.
    void chord(std::initializer_list<unsigned long> keysyms);
    // The display's vertical-blank counter for `window` and the server's time of it (in µs).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> vblank_counter(unsigned long window);
    void send_close_request(unsigned long window);
    // The video mode this client sees, from XF86VidMode; nullopt where the server has none.
    std::optional<std::pair<int, int>> video_mode();

  private:
    server_kind kind_;
    _XDisplay *display_ = nullptr;
    xcb_connection_t *present_ = nullptr;
};

// Palette decoding. The demo's built palette, 8-bit as a 24-bit server shows it.
const std::vector<rgb8> &expected_palette();
// The index in the built palette of a screen colour, or -1.
int palette_index(const rgb8 &colour);

struct decoded {
    bool ok = false;
    int offset = 0;     // rotations since the palette was built, mod 256
    std::string error;  // what did not fit, when !ok
};
// The first picture: every row one colour, at one rotation offset.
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

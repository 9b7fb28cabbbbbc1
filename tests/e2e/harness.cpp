#include "harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/xf86vmode.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/present.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "colour/colour.h"

namespace e2e {

namespace {

constexpr int demo_width = 640;
constexpr int demo_height = 480;
constexpr const char *xorg_dummy_config = E2E_XORG_CONFIG;
constexpr const char *xorg_dummy_driver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

// Starts `argv` with `fds` moved into place, DISPLAY set to `display` (unset for nullopt) and
// `options` applied; the child dies with the test process, so nothing outlives a failed or
// crashed test.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::pair<int, int>> &fds,
            const std::optional<std::string> &display, const launch_options &options = {}) {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto &[from, to] : fds) {
        // dup2 onto itself would leave close-on-exec set.
        if (from == to) {
            fcntl(to, F_SETFD, 0);
        } else {
            dup2(from, to);
        }
    }
    if (display) {
        setenv("DISPLAY", display->c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
    for (const auto &[name, value] : options.environment) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    const auto limit = [](int resource, long value) {
        if (value > 0) {
            const rlimit r = {static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
            setrlimit(resource, &r);
        }
    };
    limit(RLIMIT_NOFILE, options.open_files_limit);
    limit(RLIMIT_AS, options.address_space_limit);
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

exit_status decode_status(int raw) {
    exit_status s;
    s.exited = true;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
        s.core_dumped = WCOREDUMP(raw);
    }
    return s;
}

void stop_process(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string read_line(int fd, milliseconds limit) {
    std::string line;
    const auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now());
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
            continue;
        }
        char c = 0;
        if (read(fd, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return line;
}

std::uint8_t widen(int six_bit) {
    return static_cast<std::uint8_t>((six_bit << 2) | (six_bit >> 4));
}

std::map<std::uint32_t, int> colour_to_index() {
    std::map<std::uint32_t, int> out;
    const auto &palette = expected_palette();
    for (int k = 0; k < PAL_SIZE; ++k) {
        const rgb8 &c = palette[static_cast<std::size_t>(k)];
        out[static_cast<std::uint32_t>(c.r << 16 | c.g << 8 | c.b)] = k;
    }
    return out;
}

std::string describe(const rgb8 &c) {
    std::ostringstream s;
    s << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
    return s.str();
}

// The palette index that the screen's colour at (x, y) shows, given the rotation offset.
int shown_index(const screenshot &shot, int x, int y, int offset) {
    const int built = palette_index(shot.at(x, y));
    return built < 0 ? -1 : (built + offset) % PAL_SIZE;
}

void find_windows(Display *d, Window w, std::vector<Window> &found) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable &&
        attrs.width == demo_width && attrs.height == demo_height) {
        found.push_back(w);
    }
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            find_windows(d, children[i], found);
        }
        XFree(children);
    }
}

}  // namespace

const char *name_of(server_kind kind) {
    switch (kind) {
        case server_kind::xvfb:
            return "Xvfb";
        case server_kind::xorg:
            return "Xorg";
        case server_kind::xwayland:
            return "Xwayland";
    }
    return "?";
}

std::string why_unavailable(server_kind kind) {
    const auto missing = [](const char *path) { return access(path, X_OK) != 0; };
    switch (kind) {
        case server_kind::xvfb:
            return missing("/usr/bin/Xvfb") ? "Xvfb is not installed" : "";
        case server_kind::xorg:
            if (missing("/usr/bin/Xorg") || access(xorg_dummy_driver, R_OK) != 0) {
                return "Xorg with the dummy video driver is not installed";
            }
            // Xorg reads a configuration from anywhere only when run by root.
            return geteuid() == 0 ? "" : "Xorg with a private configuration needs root";
        case server_kind::xwayland:
            return missing("/usr/bin/weston") || missing("/usr/bin/Xwayland")
                       ? "weston and Xwayland are not installed"
                       : "";
    }
    return "unknown server";
}

x_server::x_server(server_kind kind, int width, int height, bool require_auth) : kind_(kind) {
    char dir[] = "/tmp/palcycle-e2e-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    scratch_ = dir;
    try {
        switch (kind) {
            case server_kind::xvfb:
                start_xvfb(width, height, require_auth);
                break;
            case server_kind::xorg:
                start_xorg();
                break;
            case server_kind::xwayland:
                start_weston();
                break;
        }
    } catch (...) {
        stop_process(pid_);
        std::filesystem::remove_all(scratch_);
        throw;
    }
}

namespace {

// Starts a server that writes its display number to fd 3; returns the number, or "" on failure.
std::string start_with_displayfd(std::vector<std::string> argv, pid_t &pid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The server's own chatter would only bury the tests' messages.
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    argv.insert(argv.begin() + 1, {"-displayfd", "3"});
    pid = spawn(argv, {{ready[1], 3}, {quiet, 1}, {quiet, 2}}, std::nullopt);
    close(ready[1]);
    close(quiet);
    std::string number = read_line(ready[0], milliseconds(20000));
    close(ready[0]);
    return number;
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry, in the format xauth writes.
void write_cookie_file(const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    const auto field = [&](const std::string &bytes) {
        out.put(static_cast<char>(bytes.size() >> 8)).put(static_cast<char>(bytes.size() & 255));
        out << bytes;
    };
    out.put(1).put(0);  // FamilyLocal
    field("localhost");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(std::string(16, '\x5a'));
}

}  // namespace

void x_server::start_xvfb(int width, int height, bool require_auth) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> argv = {"Xvfb",      "-screen", "0",       screen,
                                     "-nolisten", "tcp",     "-noreset"};
    if (require_auth) {
        write_cookie_file(scratch_ + "/cookie");
        argv.insert(argv.end(), {"-auth", scratch_ + "/cookie"});
    }
    const std::string number = start_with_displayfd(argv, pid_);
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not report a display number");
    }
    display_ = ":" + number;
}

void x_server::start_xorg() {
    // An empty configuration directory keeps the machine's own settings out.
    const std::string no_snippets = scratch_ + "/xorg.conf.d";
    std::filesystem::create_directory(no_snippets);
    const std::string number = start_with_displayfd(
        {"Xorg", "-config", xorg_dummy_config, "-configdir", no_snippets, "-logfile",
         scratch_ + "/Xorg.log", "-noreset", "-nolisten", "tcp", "-novtswitch", "-keeptty"},
        pid_);
    if (number.empty()) {
        throw std::runtime_error("Xorg did not report a display number; see its log in " +
                                 scratch_);
    }
    display_ = ":" + number;
}

void x_server::start_weston() {
    // weston picks a free display for Xwayland itself, starts Xwayland when the first X client
    // connects, and names the display in its log.
    chmod(scratch_.c_str(), 0700);
    const std::string log = scratch_ + "/weston.log";
    launch_options options;
    options.environment = {{"XDG_RUNTIME_DIR", scratch_}};
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = spawn({"weston", "--backend=headless-backend.so", "--xwayland", "--socket=wayland-e2e",
                  "--width=" + std::to_string(desktop_width),
                  "--height=" + std::to_string(desktop_height), "--idle-time=0", "--log=" + log},
                 {{quiet, 1}, {quiet, 2}}, std::nullopt, options);
    close(quiet);
    const std::string marker = "xserver listening on display ";
    const auto number = poll_until(milliseconds(20000), [&]() -> std::optional<std::string> {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(marker);
            if (at != std::string::npos) {
                return line.substr(at + marker.size());
            }
        }
        return std::nullopt;
    });
    if (!number || !running()) {
        throw std::runtime_error("weston did not start Xwayland; see its log in " + scratch_);
    }
    display_ = *number;
}

x_server::~x_server() {
    stop_process(pid_);
    std::filesystem::remove_all(scratch_);
}

bool x_server::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

void x_server::kill_now() {
    stop_process(pid_);
    pid_ = -1;
}

scratch_home::scratch_home(const std::string &allegro_config) {
    char dir[] = "/tmp/palcycle-home-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        throw std::runtime_error("cannot make a scratch home directory");
    }
    path_ = dir;
    std::ofstream(path_ + "/.allegrorc") << allegro_config;
}

scratch_home::~scratch_home() { std::filesystem::remove_all(path_); }

demo_process::demo_process(const std::optional<std::string> &display,
                           const launch_options &options) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = spawn({PALCYCLE_BINARY}, {{err[1], 2}}, display, options);
    close(err[1]);
    stderr_fd_ = err[0];
    fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
}

demo_process::~demo_process() {
    if (!status_) {
        stop_process(pid_);
    }
    close(stderr_fd_);
}

bool demo_process::running() {
    if (status_) {
        return false;
    }
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = decode_status(raw);
        return false;
    }
    return true;
}

exit_status demo_process::wait_for_exit(milliseconds limit) {
    const bool ended = poll_until(limit, [this] { return !running(); });
    return ended ? *status_ : exit_status{};
}

std::string demo_process::stderr_text() {
    char buffer[4096];
    for (ssize_t n; (n = read(stderr_fd_, buffer, sizeof buffer)) > 0;) {
        stderr_.append(buffer, static_cast<std::size_t>(n));
    }
    return stderr_;
}

std::vector<pid_t> demo_process::children() const {
    const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_);
    std::ifstream list(task + "/children");
    std::vector<pid_t> out;
    for (pid_t child = 0; list >> child;) {
        out.push_back(child);
    }
    return out;
}

std::vector<std::string> stat_fields(const std::string &stat_path) {
    std::ifstream stat(stat_path);
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces.
    const auto end_of_name = text.rfind(')');
    std::vector<std::string> fields;
    if (end_of_name == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(end_of_name + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

long long stat_cpu_ticks(const std::vector<std::string> &fields) {
    // utime and stime are fields 14 and 15 of the file; the state, the first here, is field 3.
    constexpr std::size_t utime = 14 - 3;
    constexpr std::size_t stime = 15 - 3;
    if (fields.size() <= stime) {
        return 0;
    }
    return std::stoll(fields[utime]) + std::stoll(fields[stime]);
}

bool process_alive(pid_t pid) {
    const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

std::chrono::microseconds demo_process::cpu_time() const {
    const long long ticks = stat_cpu_ticks(stat_fields("/proc/" + std::to_string(pid_) + "/stat"));
    return std::chrono::microseconds(ticks * 1'000'000 / sysconf(_SC_CLK_TCK));
}

x_client::x_client(const std::string &display, server_kind kind) : kind_(kind) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open display " + display);
    }
    present_ = xcb_connect(display.c_str(), nullptr);
}

x_client::~x_client() {
    xcb_disconnect(present_);
    XCloseDisplay(display_);
}

std::optional<unsigned long> x_client::find_demo_window() {
    std::vector<Window> found;
    find_windows(display_, DefaultRootWindow(display_), found);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.back();
}

std::optional<screenshot> x_client::capture(unsigned long window) {
    // Read from the root window: that is what is actually on the screen. Xwayland's root has no
    // pixels of its own, and there the window's are what the compositor shows.
    Window source = DefaultRootWindow(display_);
    int x = 0;
    int y = 0;
    Window child = 0;
    if (kind_ == server_kind::xwayland) {
        source = window;
    } else if (XTranslateCoordinates(display_, window, source, 0, 0, &x, &y, &child) == 0) {
        return std::nullopt;
    }
    XImage *image = XGetImage(display_, source, x, y, demo_width, demo_height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    screenshot shot;
    shot.width = demo_width;
    shot.height = demo_height;
    shot.pixels.reserve(demo_width * demo_height);
    for (int row = 0; row < demo_height; ++row) {
        for (int col = 0; col < demo_width; ++col) {
            const unsigned long p = XGetPixel(image, col, row);
            shot.pixels.push_back({static_cast<std::uint8_t>(p >> 16),
                                   static_cast<std::uint8_t>(p >> 8),
                                   static_cast<std::uint8_t>(p)});
        }
    }
    XDestroyImage(image);
    return shot;
}

void x_client::tap(unsigned long keysym) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    XTestFakeKeyEvent(display_, code, True, 0);
    XTestFakeKeyEvent(display_, code, False, 0);
    XFlush(display_);
}

void x_client::chord(std::initializer_list<unsigned long> keysyms) {
    for (const unsigned long keysym : keysyms) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), True, 0);
    }
    for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *it), False, 0);
    }
    XFlush(display_);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> x_client::vblank_counter(
    unsigned long window) {
    // A NotifyMSC for a counter value already passed completes at once with the current one.
    const auto w = static_cast<xcb_window_t>(window);
    const std::uint32_t eid = xcb_generate_id(present_);
    xcb_special_event_t *events =
        xcb_register_for_special_xge(present_, &xcb_present_id, eid, nullptr);
    xcb_present_select_input(present_, eid, w, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    xcb_present_notify_msc(present_, w, 0, 0, 0, 0);
    xcb_flush(present_);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> result;
    if (xcb_generic_event_t *event = xcb_wait_for_special_event(present_, events)) {
        const auto *complete = reinterpret_cast<xcb_present_complete_notify_event_t *>(event);
        result = {complete->msc, complete->ust};
        std::free(event);
    }
    xcb_present_select_input(present_, eid, w, 0);
    xcb_unregister_for_special_event(present_, events);
    return result;
}

void x_client::send_close_request(unsigned long window) {
    // A window manager's close button asks the client's own top-level window, the one that
    // names the protocols it speaks, below any frame the manager put around it.
    Window top = window;
    for (;;) {
        Atom *protocols = nullptr;
        int count = 0;
        if (XGetWMProtocols(display_, top, &protocols, &count) != 0) {
            XFree(protocols);
            break;
        }
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int child_count = 0;
        XQueryTree(display_, top, &root, &parent, &children, &child_count);
        XFree(children);
        if (parent == root) {
            break;
        }
        top = parent;
    }
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = top;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, top, False, NoEventMask, &event);
    XFlush(display_);
}

std::optional<std::pair<int, int>> x_client::video_mode() {
    int event_base = 0;
    int error_base = 0;
    if (XF86VidModeQueryExtension(display_, &event_base, &error_base) == 0) {
        return std::nullopt;
    }
    int dotclock = 0;
    XF86VidModeModeLine line{};
    if (XF86VidModeGetModeLine(display_, DefaultScreen(display_), &dotclock, &line) == 0) {
        return std::nullopt;
    }
    if (line.privsize > 0) {
        XFree(line.c_private);
    }
    return std::pair<int, int>{line.hdisplay, line.vdisplay};
}

const std::vector<rgb8> &expected_palette() {
    static const std::vector<rgb8> palette = [] {
        PALETTE built;
        build_palette(built);
        std::vector<rgb8> out;
        for (const RGB &c : built) {
            out.push_back({widen(c.r), widen(c.g), widen(c.b)});
        }
        return out;
    }();
    return palette;
}

int palette_index(const rgb8 &colour) {
    static const std::map<std::uint32_t, int> index = colour_to_index();
    const auto it =
        index.find(static_cast<std::uint32_t>(colour.r << 16 | colour.g << 8 | colour.b));
    return it == index.end() ? -1 : it->second;
}

decoded decode_stripes(const screenshot &shot) {
    decoded d;
    const int top = palette_index(shot.at(0, 0));
    if (top < 0) {
        d.error = "top-left pixel " + describe(shot.at(0, 0)) + " is not a palette colour";
        return d;
    }
    d.offset = (PAL_SIZE - top) % PAL_SIZE;
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if (shown_index(shot, x, y, d.offset) != y % PAL_SIZE) {
                d.error = "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " +
                          describe(shot.at(x, y)) + ", not index " + std::to_string(y % PAL_SIZE) +
                          " at offset " + std::to_string(d.offset);
                return d;
            }
        }
    }
    d.ok = true;
    return d;
}

decoded decode_rings(const screenshot &shot) {
    decoded d;
    const int cx = shot.width / 2;
    const int cy = shot.height / 2;
    const int centre = palette_index(shot.at(cx, cy));
    if (centre < 0) {
        d.error = "centre pixel " + describe(shot.at(cx, cy)) + " is not a palette colour";
        return d;
    }
    d.offset = (1 - centre + PAL_SIZE) % PAL_SIZE;
    auto expect = [&](int x, int y, int index) {
        if (d.error.empty() && shown_index(shot, x, y, d.offset) != index) {
            d.error = "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " +
                      describe(shot.at(x, y)) + ", not index " + std::to_string(index) +
                      " at offset " + std::to_string(d.offset);
        }
    };
    for (int x = 0; x < shot.width; ++x) {
        const int distance = std::abs(x - cx);
        expect(x, cy, distance > 255 ? cy % PAL_SIZE : std::max(distance, 1));
    }
    for (int y = 0; y < shot.height; ++y) {
        expect(cx, y, std::max(std::abs(y - cy), 1));
    }
    for (int y = 0; y < shot.height; ++y) {
        expect(0, y, y % PAL_SIZE);
        expect(shot.width - 1, y, y % PAL_SIZE);
    }
    d.ok = d.error.empty();
    return d;
}

namespace {

decoded wait_for_picture(x_client &client, unsigned long window, milliseconds limit,
                         decoded (*decode)(const screenshot &)) {
    decoded last;
    poll_until(limit, [&] {
        if (auto shot = client.capture(window)) {
            last = decode(*shot);
        }
        return last.ok;
    });
    return last;
}

}  // namespace

decoded wait_for_stripes(x_client &client, unsigned long window, milliseconds limit) {
    return wait_for_picture(client, window, limit, decode_stripes);
}

decoded wait_for_rings(x_client &client, unsigned long window, milliseconds limit) {
    return wait_for_picture(client, window, limit, decode_rings);
}

started wait_for_first_picture(x_client &client, demo_process &demo) {
    using namespace std::chrono_literals;
    started s;
    s.window = poll_until(20s, [&] { return client.find_demo_window(); });
    if (!s.window) {
        s.error = "no 640x480 window appeared; stderr: " + demo.stderr_text();
        return s;
    }
    const decoded first = wait_for_stripes(client, *s.window, 20s);
    if (!first.ok) {
        s.error = "the first picture did not appear: " + first.error;
        s.window.reset();
    }
    return s;
}

}  // namespace e2e

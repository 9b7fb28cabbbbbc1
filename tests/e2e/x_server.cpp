/*
 * Runs an X server as a child process, bare, under a window manager or inside a compositor, and
 * offers its display name and monitor rectangles. The constructor chooses the start function by
 * the server's kind; that function waits until the server has named its display and throws if it
 * does not. Logs, configuration and sockets go into a scratch directory that is removed with the
 * object. The seat methods work through the private Xvfb that weston draws on, and the sway
 * methods through helper programs; on other kinds they do nothing or report failure.
 */
#include "x_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "displayfd.h"
#include "polling.h"
#include "xlib_reading.h"

namespace e2e {

namespace {

constexpr const char *xorg_dummy_config = E2E_XORG_CONFIG;

// Empty when the machine has no such account, which start_sway checks before it starts anything.
std::optional<account> nobody() { return account_named("nobody"); }

// A helper of sway's session, run as sway's user.
launch_plan sway_helper(std::vector<std::string> argv, const environment &session) {
    // No X display is given, so the helper finds sway only by the socket names in the session's
    // environment.
    launch_plan plan = x_client_plan(std::move(argv), std::nullopt, {session, 0, 0});
    plan.as = nobody();
    return plan;
}

// Runs a helper to its end, its output discarded; its exit code, or -1.
int run_to_end(launch_plan plan) {
    process helper(plan);
    const exit_status status = helper.wait(milliseconds(60'000));
    // A helper that has not exited after 60 seconds, or that a signal ended, gives -1, so callers
    // need only compare with 0.
    return status.exited && status.signal == 0 ? status.code : -1;
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry, in the format xauth writes.
void write_cookie_file(const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    // Each field is a two-byte length, high byte first, and then the bytes: "localhost" is written
    // as 0, 9 and its nine letters.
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

// A file that cannot be opened gives nullopt, which start_sway's polling takes as "not yet"; an
// empty file gives an empty string.
std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A window manager's root property names a window that carries the same property naming itself.
// Checking both tells a running manager from a property left behind by one that has ended.
bool wm_check_set(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        return false;
    }
    // The window named may be gone already, and Xlib's default handler would end the process on
    // that error. The former handler is put back only after the display is closed, since closing
    // can still bring in late errors.
    const auto old = XSetErrorHandler(note_x_error);
    bool set = false;
    const Atom check = atom(d, "_NET_SUPPORTING_WM_CHECK");
    if (const auto p = get_property(d, DefaultRootWindow(d), check); p && !p->items.empty()) {
        const auto own = get_property(d, static_cast<Window>(p->items[0]), check);
        set = own && !own->items.empty() && own->items[0] == p->items[0];
    }
    XCloseDisplay(d);
    XSetErrorHandler(old);
    return set;
}

// Whether a window manager puts a frame around a newly mapped window. A map made while it is
// still starting can be missed for good, so each try maps a new window.
bool manages_windows(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        return false;
    }
    const Window root = DefaultRootWindow(d);
    // Each probe window has half a second to be framed before a new one is tried, for 20 seconds
    // in all.
    const bool framed = poll_until(milliseconds(20000), [&] {
        const Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(d, probe);
        XSync(d, False);
        const bool done = poll_until(milliseconds(500), [&] {
            const auto [parent, children] = parent_of(d, probe);
            // A frame shows as a parent other than the root. A parent of 0 means that none was
            // found, and does not count.
            return parent != 0 && parent != root;
        });
        XDestroyWindow(d, probe);
        XSync(d, False);
        return done;
    });
    XCloseDisplay(d);
    return framed;
}

}  // namespace

// Everything here is an X client of the server it is given, even when the tests run on a
// Wayland desktop; a compositor's own socket comes through `options`.
launch_plan x_client_plan(std::vector<std::string> argv, const std::optional<std::string> &display,
                          const launch_options &options) {
    environment changes = {{"DISPLAY", display.value_or("")}, {"WAYLAND_DISPLAY", ""}};
    // The caller's entries go after the two defaults, because sway's helpers bring a
    // WAYLAND_DISPLAY that has to win over the empty one.
    changes.insert(changes.end(), options.environment.begin(), options.environment.end());
    launch_plan plan;
    plan.argv = std::move(argv);
    plan.env = own_environment_with(changes);
    plan.in = stream::inherit();
    plan.open_files_limit = options.open_files_limit;
    plan.ignored_signals = options.ignored_signals;
    plan.address_space_limit = options.address_space_limit;
    return plan;
}

scratch_dir::scratch_dir(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X in the string itself, so afterwards the pattern holds the real
    // path. It also creates the directory, open to its owner alone.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The form with an error code does not throw for a file that cannot be removed, as a
    // destructor must not.
    std::filesystem::remove_all(path_, ignored);
}

void display_closer::operator()(_XDisplay *d) const { XCloseDisplay(d); }

x_server::x_server(server_kind kind, int width, int height, bool require_auth, bool resets)
    : kind_(kind), scratch_("palcycle-e2e") {
    try {
        // The kinds with a size in their name ignore the width, height and authority arguments,
        // which reach only xvfb and xvfb_pseudocolor. The resets flag reaches each Xvfb kind but
        // none of the others.
        switch (kind) {
            case server_kind::xvfb_640x480:
                start_xvfb(640, 480, 24, false, resets);
                break;
            case server_kind::xvfb_1920x1080:
                start_xvfb(1920, 1080, 24, false, resets);
                break;
            case server_kind::xvfb_3840x2160:
                start_xvfb(3840, 2160, 24, false, resets);
                break;
            case server_kind::xvfb_320x240:
                start_xvfb(320, 240, 24, false, resets);
                break;
            case server_kind::xvfb:
                start_xvfb(width, height, 24, require_auth, resets);
                break;
            // A depth of 8 in place of 24 is what gives this server a palette-based screen.
            case server_kind::xvfb_pseudocolor:
                start_xvfb(width, height, 8, require_auth, resets);
                break;
            case server_kind::xorg:
                start_xorg();
                break;
            case server_kind::xorg_openbox:
                start_xorg();
                start_openbox();
                break;
            case server_kind::xwayland:
                start_weston();
                break;
            case server_kind::sway:
                start_sway();
                break;
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so a compositor that
        // was already started is asked to end here.
        stop();
        throw;
    }
}

void x_server::start_xvfb(int width, int height, int depth, bool require_auth, bool resets) {
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::vector<std::string> argv = {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp"};
    // By default an X server resets when its last client leaves and drops what clients had set on
    // it. This option keeps its state between one client and the next.
    if (!resets) {
        argv.emplace_back("-noreset");
    }
    if (require_auth) {
        write_cookie_file(scratch_.path() + "/cookie");
        argv.insert(argv.end(), {"-auth", scratch_.path() + "/cookie"});
    }
    // The server's own chatter would only bury the tests' messages.
    display_ = start_with_displayfd(x_client_plan(argv, std::nullopt), server_);
    if (display_.empty()) {
        throw std::runtime_error("Xvfb did not report a display number");
    }
    monitors_ = {{0, 0, width, height}};
}

void x_server::start_xorg() {
    // An empty configuration directory keeps the machine's own settings out.
    const std::string no_snippets = scratch_.path() + "/xorg.conf.d";
    std::filesystem::create_directory(no_snippets);
    // The last two options keep Xorg from switching the virtual terminal and from letting go of
    // the terminal it was started on, so the machine's console is left as it is.
    display_ = start_with_displayfd(
        x_client_plan({"Xorg", "-config", xorg_dummy_config, "-configdir", no_snippets, "-logfile",
                       scratch_.path() + "/Xorg.log", "-noreset", "-nolisten", "tcp", "-novtswitch",
                       "-keeptty"},
                      std::nullopt),
        server_);
    if (display_.empty()) {
        throw std::runtime_error("Xorg did not report a display number; see its log in " +
                                 scratch_.path());
    }
    // Nothing asks the server for this size, so it has to agree with the mode that the
    // configuration file sets.
    monitors_ = {{0, 0, 1920, 1080}};
}

void x_server::start_openbox() {
    // Its own home keeps the machine's openbox settings out; it falls back to the system's.
    const std::string log = scratch_.path() + "/openbox.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    launch_options options;
    // Both variables point into the scratch directory, so openbox finds no personal files
    // whichever of the two it looks at.
    options.environment = {{"HOME", scratch_.path()},
                           {"XDG_CONFIG_HOME", scratch_.path() + "/config"}};
    launch_plan plan = x_client_plan({"openbox", "--sm-disable"}, display_, options);
    plan.out = plan.err = stream::into(out);
    // Held in the member before the waits below, so that stop() ends it when one of them throws.
    window_manager_ = std::make_unique<process>(plan);
    close(out);
    if (!poll_until(milliseconds(20000), [&] { return wm_check_set(display_); })) {
        throw std::runtime_error("openbox did not set _NET_SUPPORTING_WM_CHECK; see " + log);
    }
    // It sets that before it manages windows: ready once it has put a frame around one.
    if (!manages_windows(display_)) {
        throw std::runtime_error("openbox does not manage windows; see " + log);
    }
}

void x_server::start_weston() {
    // weston's output is a window on a private Xvfb, whose keyboard and pointer are weston's
    // seat: only then does weston give the focus to the X windows it shows. weston picks a free
    // display for Xwayland itself and names it in its log.
    seat_display_ = start_with_displayfd(
        x_client_plan({"Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                      std::nullopt),
        seat_server_);
    if (seat_display_.empty()) {
        throw std::runtime_error("the Xvfb for weston's seat did not report a display number");
    }
    // Stays null if the display cannot be opened; click_seat and press_seat both check for that.
    seat_.reset(XOpenDisplay(seat_display_.c_str()));
    // A Wayland runtime directory has to be closed to other users, and this one holds weston's
    // socket.
    chmod(scratch_.path().c_str(), 0700);
    const std::string log = scratch_.path() + "/weston.log";
    launch_options options;
    options.environment = {{"XDG_RUNTIME_DIR", scratch_.path()}, {"WAYLAND_DISPLAY", ""}};
    // An idle time of 0 keeps weston from blanking its output during a long test, and pixman draws
    // in software, so no graphics hardware is needed.
    server_ = std::make_unique<process>(x_client_plan(
        {"weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland", "--socket=wayland-e2e",
         "--width=1920", "--height=1080", "--idle-time=0", "--log=" + log},
        seat_display_, options));
    const std::string marker = "xserver listening on display ";
    // Each try reads the log again from its start and takes the rest of the line after the marker:
    // "xserver listening on display :1" gives ":1".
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
    // The log can name a display and weston still end afterwards, so the process has to be running
    // as well.
    if (!number || !running()) {
        throw std::runtime_error("weston did not start Xwayland; see its log in " +
                                 scratch_.path());
    }
    display_ = *number;
    monitors_ = {{0, 0, 1920, 1080}};
}

void x_server::start_sway() {
    // sway will not run as root. Its runtime directory, config and log are nobody's; the config
    // makes the two outputs, starts Xwayland at once, and reports the sockets it got.
    const auto user = nobody();
    // sway runs as this user and has to create its sockets in the directory, which so far belongs
    // to the tests' own user.
    if (!user || chown(scratch_.path().c_str(), user->uid, user->gid) != 0) {
        throw std::runtime_error("cannot hand " + scratch_.path() + " to user nobody");
    }
    chmod(scratch_.path().c_str(), 0700);
    const std::string config = scratch_.path() + "/sway.config";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before sway starts. The names are written to sockets.new and then renamed, so that the
    // polling below finds either no file or all three words.
    std::ofstream(config)
        << "output HEADLESS-1 mode 1920x1080 position 0 0 bg #336699 solid_color\n"
           "output HEADLESS-2 mode 1280x1024 position 1920 0 bg #993366 "
           "solid_color\n"
           "xwayland force\n"
           "focus_follows_mouse no\n"
           "exec sh -c 'echo \"$DISPLAY $WAYLAND_DISPLAY $SWAYSOCK\" > " +
               scratch_.path() + "/sockets.new && mv " + scratch_.path() + "/sockets.new " +
               scratch_.path() + "/sockets'\n";
    const std::string log = scratch_.path() + "/sway.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0 || fchown(out, user->uid, user->gid) != 0) {
        throw std::runtime_error("cannot make sway's log");
    }
    launch_options options;
    // The headless backend makes two outputs, the HEADLESS-1 and HEADLESS-2 that the configuration
    // places, with software drawing and no input devices. The empty socket names keep sway from
    // joining a session that is already running.
    options.environment = {{"XDG_RUNTIME_DIR", scratch_.path()},
                           {"HOME", scratch_.path()},
                           {"XDG_CONFIG_HOME", scratch_.path()},
                           {"WAYLAND_DISPLAY", ""},
                           {"SWAYSOCK", ""},
                           {"WLR_BACKENDS", "headless"},
                           {"WLR_RENDERER", "pixman"},
                           {"WLR_LIBINPUT_NO_DEVICES", "1"},
                           {"WLR_HEADLESS_OUTPUTS", "2"}};
    launch_plan plan = x_client_plan({"sway", "-c", config}, std::nullopt, options);
    plan.out = plan.err = stream::into(out);
    plan.as = user;
    server_ = std::make_unique<process>(plan);
    close(out);
    const auto sockets = poll_until(milliseconds(20000), [&] {
        return running() ? read_file(scratch_.path() + "/sockets") : std::nullopt;
    });
    std::istringstream words(sockets.value_or(""));
    std::string wayland;
    std::string swaysock;
    // The order of the words is that of the echo in the configuration. If the file never came, the
    // text is empty, the first read fails, and the start ends here.
    if (!(words >> display_ >> wayland >> swaysock)) {
        throw std::runtime_error("sway did not start Xwayland; see its log in " + log);
    }
    // What sway_helper hands to swaymsg and grim: where sway's sockets lie, and a home directory
    // its user can write to.
    wayland_env_ = {{"XDG_RUNTIME_DIR", scratch_.path()},
                    {"WAYLAND_DISPLAY", wayland},
                    {"SWAYSOCK", swaysock},
                    {"HOME", scratch_.path()}};
    // Xwayland lets in only its own user's local clients; the tests and the program run as root.
    launch_plan grant = x_client_plan({"xhost", "+si:localuser:root"}, display_);
    grant.as = user;
    if (run_to_end(grant) != 0) {
        throw std::runtime_error("cannot let root into sway's Xwayland at " + display_);
    }
    // The order and positions follow the configuration above: entry 0 is HEADLESS-1, and entry 1
    // starts where that ends, at x = 1920. focus_output builds the output's name from this index.
    monitors_ = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
}

// A compositor is asked to end first, so that it takes its Xwayland and sockets with it.
void x_server::stop() {
    // The window manager goes first, while the server it is connected to is still there.
    window_manager_.reset();
    // The pointer is empty when the start failed before the compositor was launched, and after
    // kill_now(). Other kinds are left to the destruction of the process member.
    if (server_ && (kind_ == server_kind::sway || kind_ == server_kind::xwayland)) {
        server_->stop(milliseconds(3000));
    }
}

x_server::~x_server() { stop(); }

// For weston and sway this is the compositor's process; the Xwayland inside it is found with
// x_client::server_pid().
pid_t x_server::pid() const { return server_ ? server_->pid() : -1; }

bool x_server::send(int signal_number) const { return server_ && server_->send(signal_number); }

bool x_server::running() const { return server_ && server_->running(); }

void x_server::click_seat(int x, int y) const {
    if (seat_ == nullptr) {
        return;
    }
    XTestFakeMotionEvent(seat_.get(), 0, x, y, 0);
    XTestFakeButtonEvent(seat_.get(), 1, True, 0);
    XTestFakeButtonEvent(seat_.get(), 1, False, 0);
    // After the sync the seat's server has handled the click, but weston acts on it in its own
    // time, so a caller has to wait for the effect, as give_focus does by polling.
    XSync(seat_.get(), False);
}

bool x_server::press_seat(unsigned long keysym, bool down) const {
    const KeyCode code = seat_ != nullptr ? XKeysymToKeycode(seat_.get(), keysym) : 0;
    if (code == 0) {
        // False tells x_client::press that the key was not sent, and that it should try its own
        // display instead.
        return false;
    }
    XTestFakeKeyEvent(seat_.get(), code, down ? True : False, 0);
    XSync(seat_.get(), False);
    return true;
}

// Drops both processes without the 3 seconds that stop() gives a compositor to end by itself.
// Afterwards running() and send() are false and pid() is -1, while the display name stays as it
// was.
void x_server::kill_now() {
    window_manager_.reset();
    server_.reset();
}

bool x_server::managed() const {
    return kind_ == server_kind::xorg_openbox || kind_ == server_kind::xwayland ||
           kind_ == server_kind::sway;
}

bool x_server::swaymsg(const std::string &command) const {
    if (kind_ != server_kind::sway) {
        return false;
    }
    // True only when swaymsg ran to its end and exited with 0; without a session to talk to it
    // fails like any other command.
    return run_to_end(sway_helper({"swaymsg", command}, wayland_env_)) == 0;
}

bool x_server::set_mode(const std::string &output, int width, int height) const {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    return run_to_end(x_client_plan({"xrandr", "--output", output, "--mode", mode}, display_)) == 0;
}

void x_server::focus_output(std::size_t index) const {
    // An index past the last monitor throws std::out_of_range before any command is sent.
    const rect &m = monitors_.at(index);
    swaymsg("focus output HEADLESS-" + std::to_string(index + 1));
    // The cursor goes to the middle of the output, in coordinates that span both: for index 1 that
    // is 1920 + 640 = 2560 across and 512 down.
    swaymsg("seat - cursor set " + std::to_string(m.x + m.width / 2) + " " +
            std::to_string(m.y + m.height / 2));
}

std::optional<screenshot> x_server::read_layout(const rect &area) const {
    if (kind_ != server_kind::sway) {
        return std::nullopt;
    }
    // grim takes position and size in layout coordinates, so the whole second output is "1920,0
    // 1280x1024".
    const std::string geometry = std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                                 std::to_string(area.width) + "x" + std::to_string(area.height);
    launch_plan plan = sway_helper({"grim", "-t", "ppm", "-g", geometry, "-"}, wayland_env_);
    // The last argument, "-", makes grim write the image to its standard output, which is captured
    // here and decoded without a file in between.
    plan.out = stream::capture();
    process grim(plan);
    grim.wait(milliseconds(60'000));
    return screen_colours::decode_ppm(grim.stdout_text());
}

}  // namespace e2e

/*
 * Starts X servers, runs the program on them and reads its picture back from the screen. An
 * x_server launches the chosen server or compositor in a scratch directory of its own and keeps
 * its display name and monitors; demo_process runs the program on that display, and x_client finds
 * its window, sends it input and grabs pixels. A grab goes through read_picture, which checks the
 * black surround and undoes whole-number scaling, and then through a decoder that recovers the
 * palette's rotation offset from the colours. wait_for_stripes and wait_for_rings repeat that
 * chain until it succeeds or time runs out.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/xf86vmode.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "colour/colour.h"
#include "displayfd.h"

namespace e2e {

namespace {

// The picture's own size. layout_for scales from it, find_windows looks for it, and the decoders
// take any other size for a reduced picture.
constexpr int demo_width = 640;
constexpr int demo_height = 480;
constexpr const char *xorg_dummy_config = E2E_XORG_CONFIG;
constexpr const char *xorg_dummy_driver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";
constexpr const char *demo_class = "palcycle";

// Empty when the system has no such account; why_unavailable and start_sway both test for that
// before sway is launched.
std::optional<account> nobody() { return account_named("nobody"); }

// The plan for an X client of `display` (none for nullopt), in the tests' own environment
// with `options` applied, an empty value unsetting its variable. Everything here is an X
// client of the server it is given, even when the tests run on a Wayland desktop; a
// compositor's own socket comes through `options`.
launch_plan x_client_plan(std::vector<std::string> argv, const std::optional<std::string> &display,
                          const launch_options &options = {}) {
    // The caller's entries go after these two, so a name given twice, as WAYLAND_DISPLAY is by
    // sway_helper, has the caller's value last.
    environment changes = {{"DISPLAY", display.value_or("")}, {"WAYLAND_DISPLAY", ""}};
    changes.insert(changes.end(), options.environment.begin(), options.environment.end());
    launch_plan plan;
    plan.argv = std::move(argv);
    plan.env = own_environment_with(changes);
    plan.in = stream::inherit();
    plan.open_files_limit = options.open_files_limit;
    plan.address_space_limit = options.address_space_limit;
    return plan;
}

// A helper of sway's session, run as sway's user.
launch_plan sway_helper(std::vector<std::string> argv, const environment &session) {
    launch_plan plan = x_client_plan(std::move(argv), std::nullopt, {session, 0, 0});
    plan.as = nobody();
    return plan;
}

// Runs a helper to its end, its output discarded; its exit code, or -1.
int run_to_end(launch_plan plan) {
    process helper(plan);
    // Anything but a plain exit within 60 seconds, a signal included, becomes -1, so callers need
    // only compare the result with 0.
    const exit_status status = helper.wait(milliseconds(60'000));
    return status.exited && status.signal == 0 ? status.code : -1;
}

// The palette index that the screen's colour at (x, y) shows, given the rotation offset.
int shown_index(const screenshot &shot, int x, int y, int offset) {
    // The colour's place in the built palette plus the offset is the index drawn there: built
    // colour 253 at offset 3 shows (253 + 3) % 256 = 0. A colour outside the palette gives -1,
    // which equals no index, so a comparison with an expected one fails.
    const int built = palette_index(shot.at(x, y));
    return built < 0 ? -1 : (built + offset) % PAL_SIZE;
}

// Errors from windows that vanish under the harness's feet are expected in these tests; Xlib's
// default handler would end the test process.
int last_x_error = 0;
// Returning lets Xlib go on. The failed call then tells its caller through its own result, which
// is what the functions here test.
int note_x_error(Display *, XErrorEvent *event) {
    last_x_error = event->error_code;
    return 0;
}

// With False the atom is made when nobody has used the name yet, so comparing with it is merely
// unequal and never a comparison with None.
Atom atom(Display *d, const char *name) { return XInternAtom(d, name, False); }

std::string atom_name(Display *d, Atom a) {
    char *name = XGetAtomName(d, a);
    std::string out = name != nullptr ? name : "?";
    XFree(name);
    return out;
}

// A property's items, as longs for format 32 (Xlib's convention) or bytes otherwise.
struct property {
    Atom type = None;
    int format = 0;
    std::vector<long> items;
    std::string bytes;
};

// A property that does not exist is still reported as Success, but with type None, so both are
// tested. The length limit counts 32-bit units, so 1L << 24 of them is 64 MiB. Any type is
// accepted and left to the caller to check; a format 16 property comes back with both items and
// bytes empty.
std::optional<property> get_property(Display *d, Window w, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1L << 24, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        type == None) {
        if (data != nullptr) {
            XFree(data);
        }
        return std::nullopt;
    }
    property p;
    p.type = type;
    p.format = format;
    if (format == 32) {
        // Xlib hands out format 32 data as an array of long, which on a 64-bit system is 8 bytes
        // an item; reading it as 32-bit words would go wrong from the first item on.
        const auto *longs = reinterpret_cast<const long *>(data);
        p.items.assign(longs, longs + count);
    } else if (format == 8) {
        p.bytes.assign(reinterpret_cast<const char *>(data), count);
    }
    XFree(data);
    return p;
}

std::vector<Window> children_of(Display *d, Window w) {
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(d, w, &root, &parent, &children, &count) != 0) {
        out.assign(children, children + count);
        XFree(children);
    }
    return out;
}

// A window's parent and how many children it has.
std::pair<Window, unsigned int> parent_of(Display *d, Window w) {
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    // 0 is no window's id, so a failed query cannot be mistaken for a real parent.
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) {
        return {0, 0};
    }
    XFree(children);
    return {parent, count};
}

bool has_class(Display *d, Window w, const char *name) {
    XClassHint hint = {nullptr, nullptr};
    if (XGetClassHint(d, w, &hint) == 0) {
        return false;
    }
    // Both strings must match. A window from open_window carries the class "palcycle-e2e" and so
    // is not taken for the program's.
    const bool match = hint.res_name != nullptr && hint.res_class != nullptr &&
                       std::strcmp(hint.res_name, name) == 0 &&
                       std::strcmp(hint.res_class, name) == 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return match;
}

// Walks the tree below w depth first. Viewable windows with the program's class go into named;
// viewable 640x480 windows without it go into sized, which find_demo_window falls back on. A
// window that vanishes during the walk fails XGetWindowAttributes and so counts as not viewable.
void find_windows(Display *d, Window w, std::vector<Window> &named, std::vector<Window> &sized) {
    XWindowAttributes attrs;
    const bool viewable = XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable;
    if (has_class(d, w, demo_class)) {
        // What is inside is the program's picture: never the window itself, even when a window
        // manager maps the window between this look at it and the next at its children.
        if (viewable) {
            named.push_back(w);
        }
        return;
    }
    if (viewable && attrs.width == demo_width && attrs.height == demo_height) {
        sized.push_back(w);
    }
    for (const Window child : children_of(d, w)) {
        find_windows(d, child, named, sized);
    }
}

// The pixels of an XImage in the server's usual 24-bit layout.
screenshot to_screenshot(XImage *image) {
    screenshot shot;
    shot.width = image->width;
    shot.height = image->height;
    shot.pixels.resize(static_cast<std::size_t>(shot.width) *
                       static_cast<std::size_t>(shot.height));
    // With these masks and this byte order a pixel lies in memory as blue, green, red and one
    // unused byte, so it can be copied without a call to XGetPixel. That counts on a 3840x2160
    // screen, which has 8,294,400 pixels.
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                        image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                        image->byte_order == LSBFirst;
    for (int y = 0; y < shot.height; ++y) {
        rgb8 *out = &shot.pixels[static_cast<std::size_t>(y * shot.width)];
        const auto *row = reinterpret_cast<const std::uint8_t *>(image->data) +
                          static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
        for (int x = 0; x < shot.width; ++x) {
            if (direct) {
                const std::uint8_t *p = row + 4 * x;
                out[x] = {p[2], p[1], p[0]};
            } else {
                // XGetPixel deals with other pixel sizes and byte orders; its value is then split
                // as red, green and blue from bit 16 downwards.
                const unsigned long p = XGetPixel(image, x, y);
                out[x] = {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                          static_cast<std::uint8_t>(p)};
            }
        }
    }
    return shot;
}

std::optional<screenshot> get_image(Display *d, Window w, const rect &r) {
    XImage *image = XGetImage(d, w, r.x, r.y, static_cast<unsigned>(r.width),
                              static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    // XGetImage gives null when, for example, the rectangle reaches past the edge of the screen;
    // the callers turn that into a message or another try.
    if (image == nullptr) {
        return std::nullopt;
    }
    screenshot shot = to_screenshot(image);
    XDestroyImage(image);
    return shot;
}

constexpr rgb8 black = {0, 0, 0};

// Where the non-black pixels are, to say where a misplaced picture went.
std::string where_the_picture_is(const screenshot &area) {
    // The bounds start inside out, so right stays -1 when no pixel differs from black. Both ends
    // are inclusive, hence the + 1 below: a single pixel at (3, 4) gives 1x1 at (3, 4).
    int left = area.width;
    int top = area.height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            if (!(area.at(x, y) == black)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return "the area is all black";
    }
    return "what is not black spans " +
           describe(rect{left, top, right - left + 1, bottom - top + 1});
}

// The monitors of the server `c` is connected to, from RandR 1.5.
std::vector<rect> randr_monitors(xcb_connection_t *c) {
    std::vector<rect> out;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The client states its version before it uses a request as new as RandR 1.5's monitors. The
    // answer itself is not needed and is freed at once.
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (auto *reply =
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr)) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            out.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
        }
        free(reply);
    }
    // A server that lists no monitor counts as one monitor the size of its screen. grab_pixels
    // takes front() of this list, so it must not be empty.
    if (out.empty()) {
        out.push_back({0, 0, screen->width_in_pixels, screen->height_in_pixels});
    }
    return out;
}

}  // namespace

scratch_dir::scratch_dir(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the letters it chose over the six X's in pattern itself, so the finished path
    // can be read from pattern only after the call. The directory is open to its owner alone.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The overload with an error code does not throw on file system errors; an exception leaving a
    // destructor would end the test process.
    std::filesystem::remove_all(path_, ignored);
}

void display_closer::operator()(_XDisplay *d) const { XCloseDisplay(d); }

std::string describe(const rect &r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + " at (" + at_text(r.x, r.y) +
           ")";
}

std::string describe(const display_modes &m) {
    std::ostringstream s;
    s << "VidMode ";
    if (m.vidmode) {
        for (const int v : *m.vidmode) {
            s << v << " ";
        }
    } else {
        s << "none ";
    }
    // An entry is laid out as modes() fills it: id, mode, x, y, width, height.
    for (const auto &crtc : m.crtcs) {
        if (crtc[1] == 0) {
            continue;  // disabled
        }
        s << "| CRTC " << crtc[0] << " mode " << crtc[1] << " " << crtc[4] << "x" << crtc[5] << "+"
          << crtc[2] << "+" << crtc[3] << " ";
    }
    return s.str();
}

// Takes the largest whole-number scale that fits both ways and centres the result. For 1920x1080
// that is min(1920 / 640, 1080 / 480) = min(3, 2) = 2, a 1280x960 picture at (320, 60).
picture_layout layout_for(int width, int height) {
    picture_layout l;
    l.scale = std::min(width / demo_width, height / demo_height);
    int w = demo_width * l.scale;
    int h = demo_height * l.scale;
    // Scale 0 marks a reduced picture for read_picture and stripes_offset. The tighter side
    // decides: 600x480 gives w = min(600, 640) = 600 and h = min(480, 450) = 450, with 15 black
    // rows above and below. Multiplying before dividing keeps the integer arithmetic from losing
    // the ratio.
    if (l.scale == 0) {
        // Scaled down to fit, the aspect kept.
        w = std::min(width, height * demo_width / demo_height);
        h = std::min(height, width * demo_height / demo_width);
    }
    l.picture = {(width - w) / 2, (height - h) / 2, w, h};
    return l;
}

const char *name_of(server_kind kind) {
    switch (kind) {
        case server_kind::xvfb_640x480:
            return "Xvfb640x480";
        case server_kind::xvfb_1920x1080:
            return "Xvfb1920x1080";
        case server_kind::xvfb_3840x2160:
            return "Xvfb3840x2160";
        case server_kind::xvfb_320x240:
            return "Xvfb320x240";
        case server_kind::xorg:
            return "Xorg";
        case server_kind::xorg_openbox:
            return "XorgOpenbox";
        case server_kind::xwayland:
            return "Xwayland";
        case server_kind::sway:
            return "Sway";
        case server_kind::xvfb:
            return "Xvfb";
        case server_kind::xvfb_pseudocolor:
            return "Xvfb8bit";
    }
    return "?";
}

// Tells grab_pixels and stripes_offset not to take the screen's pixels from the X root window.
bool rootless(server_kind kind) {
    return kind == server_kind::xwayland || kind == server_kind::sway;
}

// An empty string means the programs and the privileges this kind needs were found; any other is
// the reason the kind cannot be started here.
std::string why_unavailable(server_kind kind) {
    const auto missing = [](const char *path) { return access(path, X_OK) != 0; };
    switch (kind) {
        case server_kind::xvfb_640x480:
        case server_kind::xvfb_1920x1080:
        case server_kind::xvfb_3840x2160:
        case server_kind::xvfb_320x240:
        case server_kind::xvfb:
        case server_kind::xvfb_pseudocolor:
            return missing("/usr/bin/Xvfb") ? "Xvfb is not installed" : "";
        case server_kind::xorg_openbox:
            if (missing("/usr/bin/openbox")) {
                return "openbox is not installed";
            }
            // openbox runs on an Xorg of the harness's own, so Xorg's conditions apply to it as
            // well.
            [[fallthrough]];
        case server_kind::xorg:
            // The driver is a module that Xorg loads and not a program, so it is tested for
            // reading rather than for execution.
            if (missing("/usr/bin/Xorg") || access(xorg_dummy_driver, R_OK) != 0) {
                return "Xorg with the dummy video driver is not installed";
            }
            // Xorg reads a configuration from anywhere only when run by root.
            return geteuid() == 0 ? "" : "Xorg with a private configuration needs root";
        case server_kind::xwayland:
            return missing("/usr/bin/weston") || missing("/usr/bin/Xwayland")
                       ? "weston and Xwayland are not installed"
                       : "";
        case server_kind::sway:
            if (missing("/usr/bin/sway") || missing("/usr/bin/swaymsg") ||
                missing("/usr/bin/grim") || missing("/usr/bin/swaybg") ||
                missing("/usr/bin/xhost") || missing("/usr/bin/Xwayland")) {
                return "sway, swaybg, grim, xhost and Xwayland are not installed";
            }
            // sway refuses to run as root; it is started as nobody, which takes root.
            return geteuid() == 0 && nobody() ? "" : "sway as user nobody needs root";
    }
    return "unknown server";
}

// Only xvfb and xvfb_pseudocolor heed width, height and require_auth; the other kinds have sizes
// of their own. resets reaches each of the Xvfb kinds and no other.
x_server::x_server(server_kind kind, int width, int height, bool require_auth, bool resets)
    : kind_(kind), scratch_("palcycle-e2e") {
    try {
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
        // is already up has to be asked to end here, before the members are destroyed.
        stop();
        throw;
    }
}

namespace {

// An X authority file with one MIT-MAGIC-COOKIE-1 entry, in the format xauth writes.
void write_cookie_file(const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    // Each field is a two-byte length, high byte first, followed by its bytes: "localhost" goes
    // out as 0, 9 and nine letters.
    const auto field = [&](const std::string &bytes) {
        out.put(static_cast<char>(bytes.size() >> 8)).put(static_cast<char>(bytes.size() & 255));
        out << bytes;
    };
    // The family is a two-byte number too, high byte first, so 1 and 0 make 256.
    out.put(1).put(0);  // FamilyLocal
    field("localhost");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(std::string(16, '\x5a'));
}

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path);
    // A file that is not there gives nullopt and not an empty string, so that start_sway's poll
    // goes on until the file exists.
    if (!in) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool wm_check_set(const std::string &display) {
    Display *d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        return false;
    }
    // The window named by the property can vanish between the two reads. This handler keeps such
    // an error from ending the process, and the earlier handler is put back once the connection is
    // closed.
    const auto old = XSetErrorHandler(note_x_error);
    bool set = false;
    const Atom check = atom(d, "_NET_SUPPORTING_WM_CHECK");
    if (const auto p = get_property(d, DefaultRootWindow(d), check); p && !p->items.empty()) {
        const auto own = get_property(d, static_cast<Window>(p->items[0]), check);
        // The root's property can outlive the window manager that set it. The window it names must
        // carry the same property with its own id, which shows that the manager is still there.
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
    // Up to 20 seconds of tries, each giving its own window 500 ms. A manager that frames the
    // probe becomes its parent's owner, so the parent is then neither the root nor the 0 of a
    // failed query. Every probe is destroyed before the next try, framed or not.
    const bool framed = poll_until(milliseconds(20000), [&] {
        const Window probe = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(d, probe);
        XSync(d, False);
        const bool done = poll_until(milliseconds(500), [&] {
            const auto [parent, children] = parent_of(d, probe);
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

void x_server::start_xvfb(int width, int height, int depth, bool require_auth, bool resets) {
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::vector<std::string> argv = {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp"};
    if (!resets) {
        // An X server resets itself when its last client leaves and drops the state that clients
        // set up. With -noreset it lives through the gaps between one client and the next.
        argv.emplace_back("-noreset");
    }
    if (require_auth) {
        // The file is written before the launch, because the server is started with its path.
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
    // Stated here and not asked of the server, so it has to agree with the mode in the Xorg
    // configuration.
    monitors_ = {{0, 0, 1920, 1080}};
}

void x_server::start_openbox() {
    // Its own home keeps the machine's openbox settings out; it falls back to the system's.
    const std::string log = scratch_.path() + "/openbox.log";
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    launch_options options;
    options.environment = {{"HOME", scratch_.path()},
                           {"XDG_CONFIG_HOME", scratch_.path() + "/config"}};
    launch_plan plan = x_client_plan({"openbox", "--sm-disable"}, display_, options);
    // Both of openbox's streams go to the log, which the two messages below point to; the
    // harness's own descriptor is closed only after the launch.
    plan.out = plan.err = stream::into(out);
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
    // A second connection, to the outer Xvfb and not to Xwayland: click_seat and press_seat send
    // their input through it.
    seat_.reset(XOpenDisplay(seat_display_.c_str()));
    // The scratch directory serves as XDG_RUNTIME_DIR, which must be open to its owner alone.
    chmod(scratch_.path().c_str(), 0700);
    const std::string log = scratch_.path() + "/weston.log";
    launch_options options;
    options.environment = {{"XDG_RUNTIME_DIR", scratch_.path()}, {"WAYLAND_DISPLAY", ""}};
    server_ = std::make_unique<process>(x_client_plan(
        {"weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland", "--socket=wayland-e2e",
         "--width=1920", "--height=1080", "--idle-time=0", "--log=" + log},
        seat_display_, options));
    const std::string marker = "xserver listening on display ";
    // Every try reads the log again from its start, and what follows the marker on the line
    // becomes the display name.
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
    // The line stays in the log even when weston has ended since, so the process is looked at as
    // well.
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
    if (!user || chown(scratch_.path().c_str(), user->uid, user->gid) != 0) {
        throw std::runtime_error("cannot hand " + scratch_.path() + " to user nobody");
    }
    chmod(scratch_.path().c_str(), 0700);
    const std::string config = scratch_.path() + "/sway.config";
    // The exec line writes sockets.new and then renames it, so the poll below cannot read a
    // half-written file. The outputs lie side by side: HEADLESS-2 starts at x 1920, where
    // HEADLESS-1 ends. The temporary stream is closed at the end of this statement, so the
    // configuration is complete before sway starts.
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
    // The WLR_ settings give sway two outputs without hardware, draw them in software and let it
    // start with no input devices. WAYLAND_DISPLAY and SWAYSOCK are unset so that a desktop
    // session around the tests does not reach into this one.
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
    // The file holds three words: the X display, the Wayland socket and sway's own socket. After a
    // timeout the text is empty, and without an Xwayland display only two words are left; either
    // way the extraction fails.
    if (!(words >> display_ >> wayland >> swaysock)) {
        throw std::runtime_error("sway did not start Xwayland; see its log in " + log);
    }
    // What swaymsg and grim need to reach this session; sway_helper hands it to them.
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
    // The same two outputs as in the configuration, in the same order: focus_output builds the
    // output's name from the index into this list.
    monitors_ = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
}

// A compositor is asked to end first, so that it takes its Xwayland and sockets with it.
void x_server::stop() {
    // The window manager is a client of the server, so it goes first. Servers other than the two
    // compositors are left to the destruction of server_.
    window_manager_.reset();
    if (server_ && (kind_ == server_kind::sway || kind_ == server_kind::xwayland)) {
        server_->stop(milliseconds(3000));
    }
}

x_server::~x_server() { stop(); }

pid_t x_server::pid() const { return server_ ? server_->pid() : -1; }

bool x_server::running() const { return server_ && server_->running(); }

void x_server::click_seat(int x, int y) const {
    // Only start_weston opens this connection, so on other servers the click does nothing.
    if (seat_ == nullptr) {
        return;
    }
    XTestFakeMotionEvent(seat_.get(), 0, x, y, 0);
    XTestFakeButtonEvent(seat_.get(), 1, True, 0);
    XTestFakeButtonEvent(seat_.get(), 1, False, 0);
    // Once this returns, the outer Xvfb has taken the events, but weston may not have acted on
    // them yet; give_focus therefore polls for the effect.
    XSync(seat_.get(), False);
}

bool x_server::press_seat(unsigned long keysym, bool down) const {
    // False, for want of a seat or of a key that gives this keysym, sends x_client::press on to
    // the client's own display.
    const KeyCode code = seat_ != nullptr ? XKeysymToKeycode(seat_.get(), keysym) : 0;
    if (code == 0) {
        return false;
    }
    XTestFakeKeyEvent(seat_.get(), code, down ? True : False, 0);
    XSync(seat_.get(), False);
    return true;
}

void x_server::kill_now() {
    // Unlike stop(), this gives a compositor no 3 seconds to end by itself. running() is false and
    // pid() is -1 afterwards, while display() and the monitors keep their last values.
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
    return run_to_end(sway_helper({"swaymsg", command}, wayland_env_)) == 0;
}

bool x_server::set_mode(const std::string &output, int width, int height) const {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    // monitors_ keeps the earlier size after a change of mode; x_client::monitors asks the server
    // anew.
    return run_to_end(x_client_plan({"xrandr", "--output", output, "--mode", mode}, display_)) == 0;
}

void x_server::focus_output(std::size_t index) const {
    // Output names count from 1 and the index from 0: index 1 is HEADLESS-2, whose centre is (1920
    // + 640, 512) = (2560, 512). An index past the list throws. The configuration turns
    // focus_follows_mouse off, so the focus and the pointer are each moved by a command of their
    // own.
    const rect &m = monitors_.at(index);
    swaymsg("focus output HEADLESS-" + std::to_string(index + 1));
    swaymsg("seat - cursor set " + std::to_string(m.x + m.width / 2) + " " +
            std::to_string(m.y + m.height / 2));
}

std::optional<screenshot> x_server::read_layout(const rect &area) const {
    if (kind_ != server_kind::sway) {
        return std::nullopt;
    }
    const std::string geometry = std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                                 std::to_string(area.width) + "x" + std::to_string(area.height);
    launch_plan plan = sway_helper({"grim", "-t", "ppm", "-g", geometry, "-"}, wayland_env_);
    plan.out = stream::capture();
    process grim(plan);
    grim.wait(milliseconds(60'000));
    const std::string bytes = grim.stdout_text();
    // A binary PPM: "P6", width, height, maximum value, one whitespace, then RGB bytes.
    std::istringstream header(bytes);
    std::string magic;
    int width = 0;
    int height = 0;
    int maximum = 0;
    if (!(header >> magic >> width >> height >> maximum) || magic != "P6" || maximum != 255) {
        return std::nullopt;
    }
    // The stream stands right behind the maximum value, and exactly one whitespace is skipped by
    // hand: reading on with >> would also swallow pixel bytes that happen to look like spaces.
    const auto start = static_cast<std::size_t>(header.tellg()) + 1;
    const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    // A picture cut short, as when grim was stopped in the middle, is refused here, before the
    // copy reads past the end of the bytes.
    if (bytes.size() < start + size) {
        return std::nullopt;
    }
    screenshot shot;
    shot.width = width;
    shot.height = height;
    shot.pixels.resize(size / 3);
    // The copy relies on rgb8 being three bytes in the order red, green, blue.
    std::memcpy(shot.pixels.data(), bytes.data() + start, size);
    return shot;
}

scratch_home::scratch_home(const std::string &allegro_config) : dir_("palcycle-home") {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a program is started with this HOME.
    std::ofstream(path() + "/.allegrorc") << allegro_config;
}

demo_process::demo_process(const std::optional<std::string> &display,
                           const launch_options &options) {
    launch_plan plan = x_client_plan({PALCYCLE_BINARY}, display, options);
    // Only stderr is captured, for stderr_text; stdout goes where the tests' own output goes.
    plan.out = stream::inherit();
    plan.err = stream::capture();
    program_ = std::make_unique<process>(plan);
}

demo_process::~demo_process() = default;

pid_t demo_process::pid() const { return program_->pid(); }

bool demo_process::running() { return program_->running(); }

exit_status demo_process::wait_for_exit(milliseconds limit) { return program_->wait(limit); }

std::string demo_process::stderr_text() { return program_->stderr_text(); }

std::vector<pid_t> demo_process::children() const {
    // The kernel lists children by the thread that started them, and the task named like the
    // process is its main thread, so a child started by another thread is not in this list.
    const std::string task = "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid());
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
    // Indices 11 and 12 are read below, so at least 13 fields are needed; a process that has gone
    // counts as 0 ticks.
    if (fields.size() <= stime) {
        return 0;
    }
    return std::stoll(fields[utime]) + std::stoll(fields[stime]);
}

bool process_alive(pid_t pid) {
    const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    // A process that has ended but has not been waited for keeps its entry in /proc with state Z,
    // so the entry alone does not prove that it is alive.
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

std::chrono::microseconds demo_process::cpu_time() const {
    const long long ticks = stat_cpu_ticks(stat_fields("/proc/" + std::to_string(pid()) + "/stat"));
    // At 100 ticks a second one tick is 1,000,000 / 100 = 10,000 microseconds, so shorter spans of
    // work may not show at all.
    return std::chrono::microseconds(ticks * 1'000'000 / sysconf(_SC_CLK_TCK));
}

x_client::x_client(const std::string &display, server_kind kind) : kind_(kind) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open display " + display);
    }
    // The handler belongs to the whole process: it covers every Xlib connection and stays in force
    // after this client is gone.
    XSetErrorHandler(note_x_error);
    // Present and RandR go over this second connection. The server does not order it against
    // display_, so a change made through display_ must have reached the server, as XSync ensures,
    // before a request here can rely on it.
    present_ = xcb_connect(display.c_str(), nullptr);
}

x_client::x_client(const x_server &server) : x_client(server.display(), server.kind()) {
    // The server is borrowed and must outlive the client. Knowing it opens the ways that need more
    // than a display: grim on sway, and the seat's keyboard under weston.
    server_ = &server;
}

x_client::~x_client() {
    xcb_disconnect(present_);
    XCloseDisplay(display_);
}

std::optional<unsigned long> x_client::find_demo_window() {
    std::vector<Window> named;
    std::vector<Window> sized;
    // The root itself is no window of the program's, whatever its size.
    for (const Window top : children_of(display_, DefaultRootWindow(display_))) {
        find_windows(display_, top, named, sized);
    }
    // XQueryTree lists children from the bottom of the stack to the top, so the last one found
    // lies in the topmost branch.
    if (!named.empty()) {
        return named.back();
    }
    if (!sized.empty()) {
        return sized.back();
    }
    return std::nullopt;
}

std::vector<rect> x_client::monitors() { return randr_monitors(present_); }

pid_t x_client::server_pid() {
    ucred peer = {};
    socklen_t size = sizeof peer;
    // A local display is reached over a Unix socket, for which the kernel knows the process at the
    // other end.
    if (getsockopt(ConnectionNumber(display_), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return -1;
    }
    return peer.pid;
}

std::pair<int, int> x_client::pointer() {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

void x_client::warp_pointer(int x, int y) {
    // Without a source window the move is unconditional, and with the root as destination x and y
    // are root coordinates.
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

std::optional<rect> x_client::geometry(unsigned long window) {
    XWindowAttributes attrs;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The position in attrs is relative to the parent, which may be a window manager's frame, so
    // the window's own corner (0, 0) is translated to the root instead. A window that has gone
    // fails either call and gives nullopt.
    if (XGetWindowAttributes(display_, window, &attrs) == 0 ||
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y,
                              &child) == 0) {
        return std::nullopt;
    }
    return rect{x, y, attrs.width, attrs.height};
}

void x_client::resize(unsigned long window, int width, int height) {
    XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // This waits for the server and not for a window manager, which may grant the size later or
    // grant another; a caller that needs the size polls geometry().
    XSync(display_, False);
}

std::optional<screenshot> x_client::grab_pixels(unsigned long window, rect &area,
                                                std::string &error) {
    // The monitor under the pointer is picked at the first grab and then kept, so a pointer that
    // moves later does not switch the area between reads. When no monitor holds the pointer, the
    // first one is used.
    if (!area_chosen_) {
        const auto [px, py] = pointer();
        const auto all = monitors();
        area_ = all.front();
        for (const rect &m : all) {
            if (m.contains(px, py)) {
                area_ = m;
            }
        }
        area_chosen_ = true;
    }
    const auto window_rect = geometry(window);
    // The window has to exist even where the pixels come from the root, since otherwise whatever
    // was left on the screen could pass for the program's picture.
    if (!window_rect) {
        error = "the window is gone";
        return std::nullopt;
    }
    // With no monitor chosen, the area is the window's own rectangle as it is at this grab.
    area = area_.value_or(*window_rect);
    std::optional<screenshot> shot;
    if (kind_ == server_kind::sway && server_ != nullptr) {
        // What the compositor shows, the other output and all.
        shot = server_->read_layout(area);
    } else if (rootless(kind_)) {
        // Xwayland's root has no pixels of its own; the window's are what the compositor shows.
        if (!(*window_rect == area)) {
            error = "the window is " + describe(*window_rect) + ", not the area " + describe(area);
            return std::nullopt;
        }
        shot = get_image(display_, window, {0, 0, area.width, area.height});
    } else {
        // The root window holds what is actually on the screen.
        shot = get_image(display_, DefaultRootWindow(display_), area);
        if (!shot && !area_) {
            // A window that reaches past the screen's edge can only be read itself.
            shot = get_image(display_, window, {0, 0, area.width, area.height});
        }
    }
    if (!shot) {
        error = "cannot read " + describe(area);
    }
    return shot;
}

picture_read read_picture(const screenshot &area, const picture_layout &layout) {
    picture_read r;
    r.layout = layout;
    const rect &p = layout.picture;
    const auto fail = [&](const std::string &what) {
        r.error = what + " (" + std::to_string(area.width) + "x" + std::to_string(area.height) +
                  " area, picture expected " +
                  (layout.scale > 0 ? "x" + std::to_string(layout.scale) : "scaled down") + " as " +
                  describe(p) + "; " + where_the_picture_is(area) + ")";
        return r;
    };
    for (int y = 0; y < area.height; ++y) {
        const bool beside = y < p.y || y >= p.y + p.height;
        for (int x = 0; x < area.width; ++x) {
            // In a row that crosses the picture, x jumps from its first column to its last, and
            // the loop's ++x goes on just right of it. For x 320 and width 1280 it jumps to 1599
            // and looks next at 1600.
            if (!beside && x == p.x) {
                x = p.x + p.width - 1;
                continue;
            }
            if (!(area.at(x, y) == black)) {
                return fail("pixel " + at_text(x, y) + " outside the picture is " +
                            describe(area.at(x, y)) + ", not black");
            }
        }
    }
    // A reduced picture has scale 0 and is copied pixel for pixel, as if at scale 1. It stays
    // smaller than 640x480, by which the decoders choose their sampled comparison.
    const int s = std::max(layout.scale, 1);
    r.picture.width = p.width / s;
    r.picture.height = p.height / s;
    r.picture.pixels.reserve(static_cast<std::size_t>(r.picture.width * r.picture.height));
    for (int j = 0; j < r.picture.height; ++j) {
        for (int i = 0; i < r.picture.width; ++i) {
            const int bx = p.x + i * s;
            const int by = p.y + j * s;
            // One pixel stands for the block, and the loops below demand that the rest equal it.
            // At scale 2 with the picture at (320, 60), picture pixel (10, 5) is the block from
            // (340, 70) to (341, 71).
            const rgb8 &c = area.at(bx, by);
            for (int y = by; y < by + s; ++y) {
                for (int x = bx; x < bx + s; ++x) {
                    if (!(area.at(x, y) == c)) {
                        return fail("pixel " + at_text(x, y) + " is " + describe(area.at(x, y)) +
                                    ", not " + describe(c) + " like the rest of its " +
                                    std::to_string(s) + "x" + std::to_string(s) + " block at " +
                                    at_text(bx, by) + " (picture pixel " + at_text(i, j) + ")");
                    }
                }
            }
            r.picture.pixels.push_back(c);
        }
    }
    r.ok = true;
    return r;
}

picture_read x_client::read(unsigned long window) {
    rect area;
    std::string error;
    const auto shot = grab_pixels(window, area, error);
    if (!shot) {
        picture_read r;
        r.error = error;
        return r;
    }
    // The layout follows from the size of the area alone, so a picture that is off centre or at
    // another scale fails here and is not searched for.
    picture_read r = read_picture(*shot, layout_for(area.width, area.height));
    r.area = area;
    return r;
}

decoded x_client::stripes_offset(unsigned long window) {
    // The short way below reads the root window directly. It needs a server whose root holds the
    // pixels, a monitor picked by an earlier grab and a whole-number scale. Otherwise capture
    // reads and checks the whole picture, and picks the monitor for later calls on its way.
    const bool whole_screen_read =
        kind_ == server_kind::sway || rootless(kind_) || !area_chosen_ || !area_;
    const picture_layout layout =
        area_ ? layout_for(area_->width, area_->height) : picture_layout{};
    if (whole_screen_read || layout.scale < 1) {
        const auto shot = capture(window);
        return shot ? decode_stripes(*shot) : decoded{false, 0, "the picture is not shown"};
    }
    // One column down the middle of the picture: every row shows its index there.
    const rect column = {area_->x + layout.picture.x + layout.picture.width / 2,
                         area_->y + layout.picture.y, 1, layout.picture.height};
    // On 1920x1080 at scale 2 this reads 960 pixels in place of 2,073,600, so offsets can be
    // sampled in quick succession. What lies beside the column is not checked.
    const auto shot = get_image(display_, DefaultRootWindow(display_), column);
    if (!shot) {
        return {false, 0, "cannot read " + describe(column)};
    }
    decoded d;
    const int top = palette_index(shot->at(0, 0));
    if (top < 0) {
        d.error =
            "the picture's top pixel " + describe(shot->at(0, 0)) + " is not a palette colour";
        return d;
    }
    d.offset = (PAL_SIZE - top) % PAL_SIZE;
    for (int row = 0; row < shot->height; ++row) {
        // As many screen rows as the scale share one source row: at scale 2, row 513 is source row
        // 256, which has index 256 % 256 = 0.
        const int y = row / layout.scale;
        if (shown_index(*shot, 0, row, d.offset) != y % PAL_SIZE) {
            d.error = "row " + std::to_string(row) + " of the column is " +
                      describe(shot->at(0, row)) + ", not index " + std::to_string(y % PAL_SIZE) +
                      " at offset " + std::to_string(d.offset);
            return d;
        }
    }
    d.ok = true;
    return d;
}

std::optional<screenshot> x_client::capture(unsigned long window) {
    picture_read r = read(window);
    // The reason is dropped here; read() is the call that gives it.
    if (!r.ok) {
        return std::nullopt;
    }
    return std::move(r.picture);
}

void x_client::press(unsigned long keysym, bool down) {
    // weston's Xwayland takes its keys from the seat, so the key is pressed on the outer Xvfb.
    // When that has no key for the keysym, the client's own display is tried.
    if (kind_ == server_kind::xwayland && server_ != nullptr && server_->press_seat(keysym, down)) {
        return;
    }
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) {
        throw std::runtime_error("no key on this server gives keysym " + std::to_string(keysym));
    }
    XTestFakeKeyEvent(display_, code, down ? True : False, 0);
    // The event is sent but not waited for: the key may not have reached any window when this
    // returns.
    XFlush(display_);
}

void x_client::tap(unsigned long keysym) {
    press(keysym, true);
    press(keysym, false);
}

void x_client::chord(std::initializer_list<unsigned long> keysyms) {
    for (const unsigned long keysym : keysyms) {
        press(keysym, true);
    }
    // Keys go up in the reverse order, so one named first is held throughout: Alt and F4 give Alt
    // down, F4 down, F4 up, Alt up.
    for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it) {
        press(*it, false);
    }
}

void x_client::send_synthetic_key(unsigned long window, unsigned long keysym) {
    for (const int type : {KeyPress, KeyRelease}) {
        XEvent event = {};
        event.xkey.type = type;
        event.xkey.display = display_;
        event.xkey.window = window;
        event.xkey.root = DefaultRootWindow(display_);
        event.xkey.subwindow = None;
        event.xkey.time = CurrentTime;
        event.xkey.same_screen = True;
        event.xkey.keycode = XKeysymToKeycode(display_, keysym);
        // The server marks an event sent this way with send_event, by which the receiver can tell
        // it from a key press made through press(). True lets it pass up to an ancestor when no
        // client has selected keys on the window itself.
        XSendEvent(display_, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
                   &event);
    }
    XSync(display_, False);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> x_client::vblank_counter(
    unsigned long window) {
    // A NotifyMSC for a counter value already passed completes at once with the current one.
    const auto w = static_cast<xcb_window_t>(window);
    const std::uint32_t eid = xcb_generate_id(present_);
    // Events registered like this go into a queue of their own, so the wait below does not swallow
    // others of this connection. The registration comes before the selection, so that the
    // completion cannot land in the ordinary queue.
    xcb_special_event_t *events =
        xcb_register_for_special_xge(present_, &xcb_present_id, eid, nullptr);
    xcb_present_select_input(present_, eid, w, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    xcb_present_notify_msc(present_, w, 0, 0, 0, 0);
    xcb_flush(present_);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> result;
    // The wait gives null when the connection breaks, and the result then stays empty. msc is the
    // counter and ust the time that belongs to it.
    if (xcb_generic_event_t *event = xcb_wait_for_special_event(present_, events)) {
        const auto *complete = reinterpret_cast<xcb_present_complete_notify_event_t *>(event);
        result = {complete->msc, complete->ust};
        std::free(event);
    }
    // The selection is withdrawn before the queue goes, so that no further event is asked for
    // under this id.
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
        // Climbs from the given window to the first that has WM_PROTOCOLS, since find_demo_window
        // may have returned one inside it.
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
        // The climb ends below the root even when no window names a protocol, and the message then
        // goes to the top-level one. For a window that has gone, parent and root both stay 0,
        // which ends the loop too.
        if (parent == root) {
            break;
        }
        top = parent;
    }
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = top;
    event.xclient.message_type = atom(display_, "WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom(display_, "WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server hands the message to the client that created the window,
    // whatever events it has selected.
    XSendEvent(display_, top, False, NoEventMask, &event);
    XFlush(display_);
}

void x_client::destroy(unsigned long window) {
    // The request comes from this connection and not from the window's owner, who sees the window
    // go without having asked for it.
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

void x_client::kill_client_of(unsigned long window) {
    // The window only names the client here: the server closes the whole connection of whoever
    // created it.
    XKillClient(display_, window);
    XSync(display_, False);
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
    // Xlib allocates the private part only when its size is above 0, and the caller has to free
    // it.
    if (line.privsize > 0) {
        XFree(line.c_private);
    }
    return std::pair<int, int>{line.hdisplay, line.vdisplay};
}

display_modes x_client::modes() {
    display_modes m;
    int event_base = 0;
    int error_base = 0;
    int dotclock = 0;
    XF86VidModeModeLine line{};
    if (XF86VidModeQueryExtension(display_, &event_base, &error_base) != 0 &&
        XF86VidModeGetModeLine(display_, DefaultScreen(display_), &dotclock, &line) != 0) {
        if (line.privsize > 0) {
            XFree(line.c_private);
        }
        // The clock comes first, then the four horizontal figures, the four vertical ones and the
        // flags. Without the extension vidmode stays empty, which describe() prints as "none".
        m.vidmode = std::vector<int>{dotclock,        line.hdisplay,
                                     line.hsyncstart, line.hsyncend,
                                     line.htotal,     line.vdisplay,
                                     line.vsyncstart, line.vsyncend,
                                     line.vtotal,     static_cast<int>(line.flags)};
    }
    xcb_connection_t *c = present_;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    auto *resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
    // What was read through VidMode is still returned when RandR gives no answer, with the list of
    // CRTCs empty.
    if (resources == nullptr) {
        return m;
    }
    const xcb_randr_crtc_t *crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources);
    for (int i = 0; i < count; ++i) {
        auto *info = xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr);
        if (info != nullptr) {
            // RandR gives x and y as signed 16-bit numbers; the casts make a position of -1 read
            // 4294967295, which still compares equal between two readings.
            m.crtcs.push_back({crtcs[i], info->mode, static_cast<std::uint32_t>(info->x),
                               static_cast<std::uint32_t>(info->y), info->width, info->height});
            free(info);
        }
    }
    free(resources);
    return m;
}

window_properties x_client::properties(unsigned long window) {
    window_properties p;
    Display *d = display_;
    XClassHint hint = {nullptr, nullptr};
    // Each property is read by itself, and one that is missing or of an unexpected shape leaves
    // its field at the default, so a test sees exactly what the window lacks.
    if (XGetClassHint(d, window, &hint) != 0) {
        p.wm_class_instance = hint.res_name != nullptr ? hint.res_name : "";
        p.wm_class_class = hint.res_class != nullptr ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (const auto name = get_property(d, window, XA_WM_NAME)) {
        p.wm_name = name->bytes;
    }
    if (const auto name = get_property(d, window, atom(d, "_NET_WM_NAME"));
        name && name->type == atom(d, "UTF8_STRING")) {
        p.net_wm_name = name->bytes;
    }
    if (const auto pid = get_property(d, window, atom(d, "_NET_WM_PID"));
        pid && pid->items.size() == 1) {
        p.pid = pid->items[0];
    }
    if (const auto machine = get_property(d, window, XA_WM_CLIENT_MACHINE)) {
        p.client_machine = machine->bytes;
    }
    if (const auto icon = get_property(d, window, atom(d, "_NET_WM_ICON"))) {
        p.icon_words = icon->items.size();
        // Images one after another: width, height, then width x height ARGB pixels.
        for (std::size_t at = 0; at < icon->items.size();) {
            if (at + 2 > icon->items.size()) {
                p.icon_error = "an image's size is cut off";
                break;
            }
            const long w = icon->items[at];
            const long h = icon->items[at + 1];
            // The signs are tested first, so a negative size cannot become a huge unsigned count
            // or two negative ones a plausible product.
            if (w <= 0 || h <= 0 || at + 2 + static_cast<std::size_t>(w * h) > icon->items.size()) {
                p.icon_error = "an image of " + std::to_string(w) + "x" + std::to_string(h) +
                               " does not fit the property";
                break;
            }
            at += 2 + static_cast<std::size_t>(w * h);
        }
    }
    Atom *protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(d, window, &protocols, &count) != 0) {
        for (int i = 0; i < count; ++i) {
            p.protocols.push_back(atom_name(d, protocols[i]));
        }
        XFree(protocols);
    }
    if (const auto bypass = get_property(d, window, atom(d, "_NET_WM_BYPASS_COMPOSITOR"));
        bypass && bypass->items.size() == 1) {
        p.bypass_compositor = bypass->items[0];
    }
    if (const auto state = get_property(d, window, atom(d, "_NET_WM_STATE"))) {
        for (const long a : state->items) {
            p.wm_state.push_back(atom_name(d, static_cast<Atom>(a)));
        }
    }
    return p;
}

bool x_client::window_manager_running() {
    const Atom check = atom(display_, "_NET_SUPPORTING_WM_CHECK");
    // Looks at the root's property alone and does not ask, as wm_check_set does, whether the
    // window it names still answers.
    const auto p = get_property(display_, DefaultRootWindow(display_), check);
    return p && !p->items.empty();
}

unsigned long x_client::open_window(const rect &where, const std::string &instance) {
    Display *d = display_;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), where.x, where.y,
                                         static_cast<unsigned>(where.width),
                                         static_cast<unsigned>(where.height), 0, 0, 0x808080);
    // The struct's members are not const, but XSetClassHint only reads them. The instance is also
    // the name by which give_focus finds the window through sway.
    XClassHint hint = {const_cast<char *>(instance.c_str()), const_cast<char *>("palcycle-e2e")};
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, instance.c_str());
    // key_presses_for depends on KeyPressMask here: without it the server would send this client
    // no key events to count.
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(d, w);
    XSync(d, False);
    // A window manager maps the window in its own time, so the sync above does not prove that it
    // is shown. After 5 seconds the window is returned whether it is viewable or not.
    poll_until(milliseconds(5000), [&] {
        XWindowAttributes attrs;
        return XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable;
    });
    return w;
}

void x_client::lower_window(unsigned long window) {
    XLowerWindow(display_, window);
    XSync(display_, False);
}

bool x_client::give_focus(unsigned long window, const x_server *server) {
    Display *d = display_;
    // Asks the server each time and does not go by focus events, so the polls below see where the
    // focus really is.
    const auto focused = [&] {
        Window now = 0;
        int revert = 0;
        XGetInputFocus(d, &now, &revert);
        return now == window;
    };
    if (server != nullptr && server->kind() == server_kind::xwayland) {
        // weston puts X clients' own focus changes back; a click through its seat moves it.
        Window child = 0;
        int x = 0;
        int y = 0;
        XWindowAttributes attrs{};
        XGetWindowAttributes(d, window, &attrs);
        XTranslateCoordinates(d, window, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2,
                              &x, &y, &child);
        // The window's centre in root coordinates is used unchanged as a position on the seat's
        // Xvfb.
        server->click_seat(x, y);
    } else if (server != nullptr && server->kind() == server_kind::sway) {
        // sway puts X clients' own focus changes back; only its own command moves the focus.
        XClassHint hint = {nullptr, nullptr};
        if (XGetClassHint(d, window, &hint) != 0) {
            // The criterion is a regular expression; ^ and $ keep an instance "one" from matching
            // a window called "one-more".
            server->swaymsg(std::string("[instance=\"^") + hint.res_name + "$\"] focus");
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    } else if (window_manager_running()) {
        // As a pager or taskbar asks a window manager to activate a window.
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        // In this message 2 means that a pager asks on the user's behalf, where 1 would mean an
        // ordinary application, whose request a manager may hold back.
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        // The message goes to the root with the two substructure masks, because those are what a
        // window manager selects there.
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(d, False);
        // The manager is given a second to act. Only when the focus has not moved by then is the
        // window raised and focused directly, past the manager.
        if (poll_until(milliseconds(1000), focused)) {
            return true;
        }
        XRaiseWindow(d, window);
        XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    } else {
        XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    }
    XSync(d, False);
    return poll_until(milliseconds(2000), focused);
}

int x_client::key_presses_for(unsigned long window) {
    // The sync brings in what the server has already sent. The loop then removes this window's key
    // presses alone, so a second call counts only newer ones and other events stay queued. The
    // window must have been opened through this same client, whose queue holds its events.
    XSync(display_, False);
    int count = 0;
    XEvent event;
    while (XCheckTypedWindowEvent(display_, window, KeyPress, &event) != 0) {
        ++count;
    }
    return count;
}

int x_client::grab_keyboard() {
    const int status = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    // The grab is only a probe and is given back at once. The status tells whether another client
    // holds the keyboard, and this call does not touch a grab that belongs to someone else.
    XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return status;
}

int x_client::grab_pointer() {
    const int status = XGrabPointer(display_, DefaultRootWindow(display_), False, ButtonPressMask,
                                    GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    // As in grab_keyboard, only the status is wanted: our own grab is released, and another
    // client's stays as it was.
    XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
    return status;
}

namespace {

// The rotation offset, from the top-left pixel, which shows palette index 0 in either picture;
// false, with the reason in `d`, when that pixel is no palette colour.
bool offset_from_top_left(const screenshot &shot, decoded &d) {
    const int top = palette_index(shot.at(0, 0));
    if (top < 0) {
        d.error = "top-left pixel " + describe(shot.at(0, 0)) + " is not a palette colour";
        return false;
    }
    // Index 0 shown as built colour 253 means a rotation by (256 - 253) % 256 = 3; the last %
    // turns the 256 of an unrotated palette into 0.
    d.offset = (PAL_SIZE - top) % PAL_SIZE;
    return true;
}

// A picture shown smaller than 640x480 samples the source: shown pixel p of n along an axis of
// the source's `full` comes from about p * full / n, the sampling phase unknown. Indices are
// compared along rows and columns with that much slack, after an offset found at the top-left.
struct sampled {
    const screenshot &shot;
    decoded d;
    int slack_x = 0;
    int slack_y = 0;

    explicit sampled(const screenshot &s) : shot(s) {
        // At 320x240 both slacks are 2 + 2 = 4: the source pixels from one sample to the next, and
        // two more for the unknown phase.
        slack_x = demo_width / shot.width + 2;
        slack_y = demo_height / shot.height + 2;
    }
    // On a picture 320 wide, shown column 100 stands for source column 100 * 640 / 320 = 200.
    [[nodiscard]] int source_x(int x) const { return x * demo_width / shot.width; }
    [[nodiscard]] int source_y(int y) const { return y * demo_height / shot.height; }
    // Whether (x, y) shows about `index`, give or take `slack`.
    void expect(int x, int y, int index, int slack) {
        // The first mismatch is kept and later calls return at once, so the loops that use this
        // need not stop by themselves.
        if (!d.error.empty()) {
            return;
        }
        const int shown = shown_index(shot, x, y, d.offset);
        // The distance is taken round the circle of 256 and lies from -128 to 127. Index 2 shown
        // where 254 is expected gives (2 - 254 + 256 + 128) % 256 - 128 = 132 - 128 = 4, not -252.
        const int apart = (shown - index + PAL_SIZE + PAL_SIZE / 2) % PAL_SIZE - PAL_SIZE / 2;
        if (shown < 0 || std::abs(apart) > slack) {
            d.error = "pixel " + at_text(x, y) + " of the reduced picture is " +
                      describe(shot.at(x, y)) + ", not within " + std::to_string(slack) +
                      " of index " + std::to_string(index) + " at offset " +
                      std::to_string(d.offset);
        }
    }
};

decoded decode_reduced_stripes(const screenshot &shot) {
    sampled s(shot);
    if (!offset_from_top_left(shot, s.d)) {
        return s.d;
    }
    for (int y = 0; y < shot.height && s.d.error.empty(); ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if (!(shot.at(x, y) == shot.at(0, y))) {
                s.d.error = "row " + std::to_string(y) + " is not one colour: pixel " +
                            at_text(x, y) + " is " + describe(shot.at(x, y));
                break;
            }
        }
        // Column 0 speaks for the row, since the loop above has found the other pixels equal to
        // it.
        s.expect(0, y, s.source_y(y) % PAL_SIZE, s.slack_y);
    }
    s.d.ok = s.d.error.empty();
    return s.d;
}

decoded decode_reduced_rings(const screenshot &shot) {
    sampled s(shot);
    // The outer columns are stripes: the offset comes from the top-left as for the stripes.
    if (!offset_from_top_left(shot, s.d)) {
        return s.d;
    }
    for (int y = 0; y < shot.height; ++y) {
        s.expect(0, y, s.source_y(y) % PAL_SIZE, s.slack_y);
        s.expect(shot.width - 1, y, s.source_y(y) % PAL_SIZE, s.slack_y);
    }
    // Along the middle row and column, the ring index is the distance from the centre.
    const int slack = s.slack_x + s.slack_y;
    const int cy = shot.height / 2;
    const int cx = shot.width / 2;
    for (int x = 0; x < shot.width; ++x) {
        const int distance = std::abs(s.source_x(x) - demo_width / 2);
        // The rings end 255 from the centre, and a sample near that edge may fall on either side,
        // so a band as wide as the slack is left unchecked. At 320x240 the slack is 8: distances
        // below 247 must show rings, those above 263 the row's stripe.
        if (distance < 255 - slack) {
            s.expect(x, cy, std::max(distance, 1), slack);
        } else if (distance > 255 + slack) {
            s.expect(x, cy, s.source_y(cy) % PAL_SIZE, slack);
        }
    }
    for (int y = 0; y < shot.height; ++y) {
        // Up and down from the centre the distance is at most 240, so this column never leaves the
        // rings.
        s.expect(cx, y, std::max(std::abs(s.source_y(y) - demo_height / 2), 1), slack);
    }
    s.d.ok = s.d.error.empty();
    return s.d;
}

}  // namespace

decoded decode_stripes(const screenshot &shot) {
    // The exact comparison below holds only at the full size; a reduced picture has skipped source
    // rows.
    if (shot.width != demo_width || shot.height != demo_height) {
        return decode_reduced_stripes(shot);
    }
    decoded d;
    if (!offset_from_top_left(shot, d)) {
        return d;
    }
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            // Every pixel is compared and not one per row, so a single stray pixel fails the
            // picture.
            if (shown_index(shot, x, y, d.offset) != y % PAL_SIZE) {
                d.error = "pixel " + at_text(x, y) + " is " + describe(shot.at(x, y)) +
                          ", not index " + std::to_string(y % PAL_SIZE) + " at offset " +
                          std::to_string(d.offset);
                return d;
            }
        }
    }
    d.ok = true;
    return d;
}

decoded decode_rings(const screenshot &shot) {
    if (shot.width != demo_width || shot.height != demo_height) {
        return decode_reduced_rings(shot);
    }
    decoded d;
    const int cx = shot.width / 2;
    const int cy = shot.height / 2;
    const int centre = palette_index(shot.at(cx, cy));
    if (centre < 0) {
        d.error = "centre pixel " + describe(shot.at(cx, cy)) + " is not a palette colour";
        return d;
    }
    // The centre has index 1 and not 0: built colour 254 there means offset (1 - 254 + 256) % 256
    // = 3.
    d.offset = (1 - centre + PAL_SIZE) % PAL_SIZE;
    // Checks one pixel and keeps the first mismatch. The loops below cover the middle row, the
    // middle column and the two outer columns, not the whole picture.
    auto expect = [&](int x, int y, int index) {
        if (d.error.empty() && shown_index(shot, x, y, d.offset) != index) {
            d.error = "pixel " + at_text(x, y) + " is " + describe(shot.at(x, y)) + ", not index " +
                      std::to_string(index) + " at offset " + std::to_string(d.offset);
        }
    };
    for (int x = 0; x < shot.width; ++x) {
        const int distance = std::abs(x - cx);
        // On the middle row, y 240, columns 0 to 64 and 576 to 639 lie more than 255 from the
        // centre column 320 and show the stripe's index 240. The centre itself, at distance 0, is
        // raised to index 1.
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
    // Each try reads the screen anew and replaces last as a whole, so after a timeout the result
    // describes the final try alone.
    poll_until(limit, [&] {
        const picture_read r = client.read(window);
        if (r.ok) {
            last = decode(r.picture);
            if (!last.ok) {
                last.error += " (picture " + describe(r.layout.picture) + " of the area " +
                              describe(r.area) + ")";
            }
        } else {
            // Starting from an empty result keeps an earlier try's offset from standing beside
            // this try's error.
            last = decoded{};
            last.error = r.error;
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
        // The program's stderr goes into the message because a program that ended at its start has
        // usually said there why.
        s.error = "no window of class palcycle appeared; stderr: " + demo.stderr_text();
        return s;
    }
    const decoded first = wait_for_stripes(client, *s.window, 20s);
    if (!first.ok) {
        s.error = "the first picture did not appear: " + first.error;
        // An empty window is the single sign of failure, so it is cleared even though a window was
        // found. The two waits can take 40 seconds together.
        s.window.reset();
    }
    return s;
}

}  // namespace e2e

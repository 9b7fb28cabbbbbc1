/*
 * Watches and drives an X server from outside the program under test, over two connections that
 * the constructor opens: an Xlib one for windows, properties and requests to other clients, and an
 * xcb one for the Present and RandR questions. Lookups copy the server's answers into plain values
 * and free the library's memory before returning. What a window or server does not offer comes
 * back as nullopt or as a field left at its default. Requests that change something are flushed or
 * synced before the method returns, so that other clients can see the effect.
 */
#include "x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/xf86vmode.h>
#include <sys/socket.h>
#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "polling.h"
#include "xlib_reading.h"

namespace e2e {

namespace {

constexpr int demo_width = 640;
constexpr int demo_height = 480;
constexpr const char *demo_class = "palcycle";

// Both halves of WM_CLASS have to equal the name, so a window of another class is no match even if
// its instance is the same. The two strings belong to the caller once the call succeeds, whether
// they match or not.
bool has_class(Display *d, Window w, const char *name) {
    XClassHint hint = {nullptr, nullptr};
    if (XGetClassHint(d, w, &hint) == 0) {
        return false;
    }
    const bool match = hint.res_name != nullptr && hint.res_class != nullptr &&
                       std::strcmp(hint.res_name, name) == 0 &&
                       std::strcmp(hint.res_class, name) == 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return match;
}

// Walks the tree depth first and sorts windows into two lists that the caller owns: those that
// carry the class, and those that merely have the size. A window manager's frame without the class
// is walked through, so the program's window inside it is still reached.
void find_windows(Display *d, Window w, std::vector<Window> &named, std::vector<Window> &sized) {
    XWindowAttributes attrs;
    // The attributes are filled in only when the call succeeds, so everything read from them below
    // hangs on this flag. IsViewable also means that every ancestor is mapped, not just the window
    // itself.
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

}  // namespace

// Without a mode line the text starts "VidMode none". A CRTC held as {63, 70, 1920, 0, 1280, 1024}
// is written as "| CRTC 63 mode 70 1280x1024+1920+0", size before position although the position
// is stored first.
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
    for (const auto &crtc : m.crtcs) {
        if (crtc[1] == 0) {
            continue;  // disabled
        }
        s << "| CRTC " << crtc[0] << " mode " << crtc[1] << " " << crtc[4] << "x" << crtc[5] << "+"
          << crtc[2] << "+" << crtc[3] << " ";
    }
    return s.str();
}

x_client::x_client(const std::string &display, server_kind kind)
    : kind_(kind), display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open display " + display);
    }
    // Xlib keeps one error handler for the whole process, not one for each connection. Its default
    // ends the process, which a window that vanishes between two requests would be enough to set
    // off.
    XSetErrorHandler(note_x_error);
    present_.reset(xcb_connect(display.c_str(), nullptr));
}

// Only the address of the server is kept, so the server has to outlive this client. A client made
// from a display name alone leaves it null, and press() then has no seat to type on.
x_client::x_client(const x_server &server) : x_client(server.display(), server.kind()) {
    server_ = &server;
}

x_client::~x_client() = default;

void xcb_disconnecter::operator()(xcb_connection_t *c) const { xcb_disconnect(c); }

std::optional<unsigned long> x_client::find_demo_window() {
    std::vector<Window> named;
    std::vector<Window> sized;
    // The root itself is no window of the program's, whatever its size.
    for (const Window top : children_of(xlib(), DefaultRootWindow(xlib()))) {
        find_windows(xlib(), top, named, sized);
    }
    // A match by class wins over any match by size, and among several of a kind the one the walk
    // met last is taken.
    if (!named.empty()) {
        return named.back();
    }
    if (!sized.empty()) {
        return sized.back();
    }
    return std::nullopt;
}

std::vector<rect> x_client::monitors() { return randr_monitors(present_.get()); }

pid_t x_client::server_pid() {
    ucred peer = {};
    socklen_t size = sizeof peer;
    // The kernel notes who is at the other end of a Unix-domain socket when the connection is
    // made, so the process id is had without any X request.
    if (getsockopt(ConnectionNumber(xlib()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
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
    // The window asked about is the root itself, so the window-relative pair would only repeat the
    // root-relative one that is returned.
    XQueryPointer(xlib(), DefaultRootWindow(xlib()), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

void x_client::warp_pointer(int x, int y) {
    // With no source window the move has no condition attached, and with the root as destination x
    // and y are absolute.
    XWarpPointer(xlib(), None, DefaultRootWindow(xlib()), 0, 0, 0, 0, x, y);
    XSync(xlib(), False);
}

std::optional<rect> x_client::geometry(unsigned long window) {
    XWindowAttributes attrs;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, which may be a window manager's
    // frame. The window's own origin is translated to the root instead: a window at 1,20 in a
    // frame at 100,100 gives 101,120.
    if (XGetWindowAttributes(xlib(), window, &attrs) == 0 ||
        XTranslateCoordinates(xlib(), window, DefaultRootWindow(xlib()), 0, 0, &x, &y, &child) ==
            0) {
        return std::nullopt;
    }
    return rect{x, y, attrs.width, attrs.height};
}

void x_client::resize(unsigned long window, int width, int height) {
    // The sync shows only that the server has handled the request. A window manager may take it
    // over and apply it later or with another size, so the new size has to be read back with
    // geometry().
    XResizeWindow(xlib(), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(xlib(), False);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> x_client::vblank_counter(
    unsigned long window) {
    // A NotifyMSC for a counter value already passed completes at once with the current one.
    const auto w = static_cast<xcb_window_t>(window);
    const std::uint32_t eid = xcb_generate_id(present_.get());
    // Registered before the events are selected, so that they go to this queue of their own and
    // not among the connection's ordinary events.
    xcb_special_event_t *events =
        xcb_register_for_special_xge(present_.get(), &xcb_present_id, eid, nullptr);
    xcb_present_select_input(present_.get(), eid, w, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    xcb_present_notify_msc(present_.get(), w, 0, 0, 0, 0);
    // The requests have to leave the output buffer before the wait below, or the server would
    // never see what it is to answer.
    xcb_flush(present_.get());
    std::optional<std::pair<std::uint64_t, std::uint64_t>> result;
    // The wait returns null when the connection fails, and the result then stays empty. Otherwise
    // the event is the caller's to free, after both counters have been copied out of it.
    if (xcb_generic_event_t *event = xcb_wait_for_special_event(present_.get(), events)) {
        const auto *complete = reinterpret_cast<xcb_present_complete_notify_event_t *>(event);
        result = {complete->msc, complete->ust};
        std::free(event);
    }
    // The selection is dropped before the queue, in the reverse order of the setup, so that each
    // call starts with a new event id and leaves nothing selected.
    xcb_present_select_input(present_.get(), eid, w, 0);
    xcb_unregister_for_special_event(present_.get(), events);
    return result;
}

void x_client::send_close_request(unsigned long window) {
    // A window manager's close button asks the client's own top-level window, the one that
    // names the protocols it speaks, below any frame the manager put around it.
    Window top = window;
    for (;;) {
        Atom *protocols = nullptr;
        int count = 0;
        if (XGetWMProtocols(xlib(), top, &protocols, &count) != 0) {
            XFree(protocols);
            break;
        }
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int child_count = 0;
        // If the query fails, root and parent both keep their 0 from above, so the comparison
        // below ends the loop then too. Otherwise the climb stops at the child of the root, even
        // when no window on the way names any protocols.
        XQueryTree(xlib(), top, &root, &parent, &children, &child_count);
        XFree(children);
        if (parent == root) {
            break;
        }
        top = parent;
    }
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = top;
    event.xclient.message_type = atom(xlib(), "WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom(xlib(), "WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client has selected.
    XSendEvent(xlib(), top, False, NoEventMask, &event);
    XFlush(xlib());
}

void x_client::destroy(unsigned long window) {
    XDestroyWindow(xlib(), window);
    XSync(xlib(), False);
}

void x_client::destroy_subwindows(unsigned long window) {
    XDestroySubwindows(xlib(), window);
    XSync(xlib(), False);
}

void x_client::kill_client_of(unsigned long window) {
    // The server closes the connection of whichever client made the window, so that client loses
    // everything it had there, where destroy() takes away one window and its children.
    XKillClient(xlib(), window);
    XSync(xlib(), False);
}

std::optional<std::pair<int, int>> x_client::video_mode() {
    int event_base = 0;
    int error_base = 0;
    if (XF86VidModeQueryExtension(xlib(), &event_base, &error_base) == 0) {
        return std::nullopt;
    }
    int dotclock = 0;
    XF86VidModeModeLine line{};
    if (XF86VidModeGetModeLine(xlib(), DefaultScreen(xlib()), &dotclock, &line) == 0) {
        return std::nullopt;
    }
    // The private part of the mode line is allocated only when its size is above 0, and it is then
    // the caller's to free.
    if (line.privsize > 0) {
        XFree(line.c_private);
    }
    return std::pair<int, int>{line.hdisplay, line.vdisplay};
}

// Takes two separate views of the mode, either of which can be missing: without XF86VidMode the
// mode line stays nullopt, and without RandR resources the CRTC list stays empty. Two results can
// be compared with == to see whether anything changed.
display_modes x_client::modes() {
    display_modes m;
    int event_base = 0;
    int error_base = 0;
    int dotclock = 0;
    XF86VidModeModeLine line{};
    if (XF86VidModeQueryExtension(xlib(), &event_base, &error_base) != 0 &&
        XF86VidModeGetModeLine(xlib(), DefaultScreen(xlib()), &dotclock, &line) != 0) {
        if (line.privsize > 0) {
            XFree(line.c_private);
        }
        // Ten numbers in a fixed order: the dot clock, four horizontal timings, four vertical ones
        // and the flags. Comparison goes by position, so the order has to stay the same.
        m.vidmode = std::vector<int>{dotclock,        line.hdisplay,
                                     line.hsyncstart, line.hsyncend,
                                     line.htotal,     line.vdisplay,
                                     line.vsyncstart, line.vsyncend,
                                     line.vtotal,     static_cast<int>(line.flags)};
    }
    xcb_connection_t *c = present_.get();
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // A RandR client states the version it speaks before its other requests. The answer is not
    // used, but it is collected and freed so that it does not stay with the connection.
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // The "current" form returns what the server already knows, without making it probe its
    // outputs again.
    auto *resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
    if (resources == nullptr) {
        return m;
    }
    const xcb_randr_crtc_t *crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources);
    for (int i = 0; i < count; ++i) {
        // The timestamp ties the question to the configuration just listed. A CRTC that gets no
        // reply is left out of the list.
        auto *info = xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr);
        if (info != nullptr) {
            m.crtcs.push_back({crtcs[i], info->mode, static_cast<std::uint32_t>(info->x),
                               static_cast<std::uint32_t>(info->y), info->width, info->height});
            free(info);
        }
    }
    free(resources);
    return m;
}

// Each property is read on its own, and one that is missing leaves its field at the default. For
// the numbers that is nullopt, which keeps "not set" apart from a value of 0; for the texts it is
// the same as an empty value.
window_properties x_client::properties(unsigned long window) {
    window_properties p;
    Display *d = xlib();
    XClassHint hint = {nullptr, nullptr};
    if (XGetClassHint(d, window, &hint) != 0) {
        p.wm_class_instance = hint.res_name != nullptr ? hint.res_name : "";
        p.wm_class_class = hint.res_class != nullptr ? hint.res_class : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (const auto name = get_property(d, window, XA_WM_NAME)) {
        p.wm_name = name->bytes;
    }
    // The name counts only when it is typed UTF8_STRING; under another type the field stays empty.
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
            if (w <= 0 || h <= 0 || at + 2 + static_cast<std::size_t>(w * h) > icon->items.size()) {
                p.icon_error = "an image of " + std::to_string(w) + "x" + std::to_string(h) +
                               " does not fit the property";
                break;
            }
            // A 16x16 image takes 2 + 256 = 258 items, so the next image's width is read at 258.
            // The check above keeps the step from passing the end, so the loop finishes without an
            // error only when the images fill the property exactly.
            at += 2 + static_cast<std::size_t>(w * h);
        }
    }
    Atom *protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(d, window, &protocols, &count) != 0) {
        for (int i = 0; i < count; ++i) {
            // Atom numbers differ from server to server, so the names are kept.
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

// The root's property being there is enough here; wm_check_set in x_server.cpp also looks at the
// window it names.
bool x_client::window_manager_running() {
    const Atom check = atom(xlib(), "_NET_SUPPORTING_WM_CHECK");
    const auto p = get_property(xlib(), DefaultRootWindow(xlib()), check);
    return p && !p->items.empty();
}

unsigned long x_client::open_window(const rect &where, const std::string &instance) {
    Display *d = xlib();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), where.x, where.y,
                                         static_cast<unsigned>(where.width),
                                         static_cast<unsigned>(where.height), 0, 0, 0x808080);
    // The class differs from the one find_demo_window looks for, so such a window is not taken for
    // the program's by name. One opened at 640x480 could still be matched by its size.
    XClassHint hint = {const_cast<char *>(instance.c_str()), const_cast<char *>("palcycle-e2e")};
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, instance.c_str());
    // Key presses are selected before the window is mapped, since key_presses_for counts only what
    // the server reports to this client.
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(d, w);
    XSync(d, False);
    // Under a window manager the map request goes to the manager first, so the sync alone does not
    // mean the window is on screen. The id is returned even if it is not viewable after 5 seconds.
    poll_until(milliseconds(5000), [&] {
        XWindowAttributes attrs;
        return XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable;
    });
    return w;
}

void x_client::lower_window(unsigned long window) {
    XLowerWindow(xlib(), window);
    XSync(xlib(), False);
}

}  // namespace e2e

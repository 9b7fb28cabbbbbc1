// Keys and the keyboard focus, as a user at the desktop moves them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <iterator>
#include <stdexcept>

#include "polling.h"
#include "x_client.h"
#include "xlib_reading.h"

namespace e2e {

// On Xwayland the key is first tried on the seat of the compositor around it. When there is no
// seat, or the seat has no such key, it goes through XTEST on this client's own display.
void x_client::press(unsigned long keysym, bool down) {
    if (kind_ == server_kind::xwayland && server_ != nullptr && server_->press_seat(keysym, down)) {
        return;
    }
    // The keysym only picks the key; no modifier is added. The keysyms for "a" and "A" usually
    // give the same code, so a shifted character needs Shift held as well, through chord().
    const KeyCode code = XKeysymToKeycode(xlib(), keysym);
    if (code == 0) {
        throw std::runtime_error("no key on this server gives keysym " + std::to_string(keysym));
    }
    XTestFakeKeyEvent(xlib(), code, down ? True : False, 0);
    XFlush(xlib());
}

void x_client::tap(unsigned long keysym) {
    press(keysym, true);
    press(keysym, false);
}

void x_client::chord(std::initializer_list<unsigned long> keysyms) {
    for (const unsigned long keysym : keysyms) {
        press(keysym, true);
    }
    // For Alt and Return the order is Alt down, Return down, Return up, Alt up, so a modifier
    // named first is held for the whole of the other key's press.
    for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it) {
        press(*it, false);
    }
}

void x_client::send_synthetic_key(unsigned long window, unsigned long keysym) {
    for (const int type : {KeyPress, KeyRelease}) {
        XEvent event = {};
        event.xkey.type = type;
        event.xkey.display = xlib();
        event.xkey.window = window;
        event.xkey.root = DefaultRootWindow(xlib());
        event.xkey.subwindow = None;
        event.xkey.time = CurrentTime;
        event.xkey.same_screen = True;
        event.xkey.keycode = XKeysymToKeycode(xlib(), keysym);
        // The server marks such events as sent by a client, so a receiver can tell them from real
        // keys. With propagation on, an event that no client has selected on the window goes on to
        // its ancestors.
        XSendEvent(xlib(), window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
    }
    XSync(xlib(), False);
}

// Picks the way of moving the focus that the session accepts, then asks the server where the focus
// really is. The focus has to be on this very window: on a child or a frame it does not count.
bool x_client::give_focus(unsigned long window, const x_server *server) {
    Display *d = xlib();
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
        // Finds the window's middle on the root: a 640x480 window at 100,50 is clicked at 420,290.
        // The seat's screen and weston's output are both 1920x1080, so the point is used there
        // unchanged.
        XTranslateCoordinates(d, window, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2,
                              &x, &y, &child);
        server->click_seat(x, y);
    } else if (server != nullptr && server->kind() == server_kind::sway) {
        // sway puts X clients' own focus changes back; only its own command moves the focus.
        XClassHint hint = {nullptr, nullptr};
        if (XGetClassHint(d, window, &hint) != 0) {
            // The anchors make sway match the whole instance name, so that "demo" does not also
            // pick "demo2".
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
        // A source of 2 marks the request as coming from a pager, which window managers obey more
        // readily than one from an ordinary application.
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, DefaultRootWindow(d), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(d, False);
        // A manager that has not moved the focus within a second is bypassed: the window is raised
        // and given the focus directly, with up to 2 seconds more to see it arrive.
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
    // The sync brings in every event the server has sent so far. Each key press found is then
    // taken off the queue, so the next call starts from zero, while other events stay queued.
    XSync(xlib(), False);
    int count = 0;
    XEvent event;
    while (XCheckTypedWindowEvent(xlib(), window, KeyPress, &event) != 0) {
        ++count;
    }
    return count;
}

int x_client::grab_keyboard() {
    const int status = XGrabKeyboard(xlib(), DefaultRootWindow(xlib()), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    // Releasing does nothing when the grab failed, so the status needs no check first. The sync
    // makes sure the keyboard is free again for other clients on return.
    XUngrabKeyboard(xlib(), CurrentTime);
    XSync(xlib(), False);
    return status;
}

int x_client::grab_pointer() {
    const int status = XGrabPointer(xlib(), DefaultRootWindow(xlib()), False, ButtonPressMask,
                                    GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XUngrabPointer(xlib(), CurrentTime);
    XSync(xlib(), False);
    return status;
}

}  // namespace e2e

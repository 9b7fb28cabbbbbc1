#include "x11/connection.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace x11 {

namespace {

void (*lost_handler)() = nullptr;

int on_io_error(Display * /*display*/) {
    lost_handler();
    return 0;
}

}  // namespace

std::string connection_problem() {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return "DISPLAY is not set";
    }
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error == 0) {
        return "";
    }
    return std::string("cannot connect to the X server at DISPLAY=") + display;
}

void call_when_connection_breaks(void (*on_lost)()) {
    lost_handler = on_lost;
    XSetIOErrorHandler(on_io_error);
}

}  // namespace x11

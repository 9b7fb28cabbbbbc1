/*
 * Opens a trial connection and closes it again, keeping only text that tells the outcome.
 */
#include "x11/connection_check.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace x11 {

std::string connection_problem() {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return "DISPLAY is not set";
    }
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    // A failed xcb_connect also returns an object to free, once its error is read.
    xcb_disconnect(connection);
    if (error == 0) {
        return "";
    }
    return std::string("cannot connect to the X server at DISPLAY=") + display;
}

}  // namespace x11

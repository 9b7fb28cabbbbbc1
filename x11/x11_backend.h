// The display on an X server: a window of the program's own over one monitor, or a plain
// window, showing the screen scaled to fit, with keys read while it has the focus.
#pragma once

#include <memory>
#include <string>

#include "display/backend.h"

struct xcb_connection_t;

namespace x11 {

// Connects to $DISPLAY's X server, to show the screen there: null, with `problem` saying
// why, when it cannot.
std::unique_ptr<display::backend> connect(std::string &problem);

// Shows the screen through `connection`, which it owns from here on, on the server's screen of
// that number.
std::unique_ptr<display::backend> make_backend(xcb_connection_t *connection, int screen = 0);

}  // namespace x11

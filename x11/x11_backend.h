// The display on an X server: a window of the program's own over one monitor, or a plain
// window, showing the screen scaled to fit, with keys read while it has the focus.
#pragma once

#include <memory>

#include "display/backend.h"

struct xcb_connection_t;

namespace x11 {

// Shows the screen through `connection`, which it owns from here on.
std::unique_ptr<display::backend> make_backend(xcb_connection_t *connection);

}  // namespace x11

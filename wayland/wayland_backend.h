// The display on a Wayland compositor: a full-screen xdg toplevel, or a plain window, showing
// the screen scaled to fit in device pixels, one commit per displayed frame, with keys read
// while it has the keyboard focus.
#pragma once

#include <memory>
#include <string>

#include "display/backend.h"

namespace wayland {

class connection;

// Connects to the Wayland compositor of the session, to show the screen there: null, with `problem`
// saying why, when it cannot.
std::unique_ptr<display::backend> connect(std::string &problem);

// Shows the screen through the connection `to`, which it owns from here on.
std::unique_ptr<display::backend> make_backend(connection &&to);

}  // namespace wayland

// The program's one connection to the X server, and why it cannot be made.
#pragma once

#include <string>

struct xcb_connection_t;

namespace x11 {

struct opened_connection {
    xcb_connection_t *connection = nullptr;  // open, or null with `problem` saying why
    std::string problem;
};

// Connects to $DISPLAY. On failure, one line for the user saying what stands in the way: no
// DISPLAY, no server there, a server that refused us, or no resources to connect.
opened_connection connect_to_display();

}  // namespace x11

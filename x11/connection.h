// The program's one connection to the X server: why it cannot be made, and the end of the program
// when it fails.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>

namespace x11 {

struct disconnect {
    void operator()(xcb_connection_t *connection) const;
};

// A connection, closed when its owner goes. The server then takes down everything the program
// made on it.
using owned_connection = std::unique_ptr<xcb_connection_t, disconnect>;

struct opened_connection {
    owned_connection connection;  // open, or null with `problem` saying why
    std::string problem;
};

// Connects to $DISPLAY. On failure, one line for the user saying what stands in the way: no
// DISPLAY, no server there, a server that refused us, or no resources to connect.
opened_connection connect_to_display();

// Ends the program when the server can no longer be spoken to, with one line saying so.
[[noreturn]] void exit_connection_lost();

// Ends the program when the server refused one of its requests, naming the error and request.
[[noreturn]] void exit_protocol_error(const xcb_generic_error_t &error);

}  // namespace x11

// The program's one connection to the X server: why it cannot be made, the answers the program
// waits for on it, and the end of the program when it fails.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "x11/xcb_owned.h"

namespace x11 {

struct disconnect {
    void operator()(xcb_connection_t *connection) const;
};

// A connection, closed when its owner goes. The server then takes down everything the program
// made on it.
using owned_connection = std::unique_ptr<xcb_connection_t, disconnect>;

// How long the program waits for the server while it starts: to connect, and for each answer.
inline constexpr int start_up_patience_seconds = 5;

struct opened_connection {
    owned_connection connection;  // open, or null with `problem` saying why
    int screen = 0;               // the one DISPLAY names
    std::string problem;
    bool stopped = false;  // a stop was asked for before the server answered: no problem
};

// Connects to $DISPLAY, for no longer than the start-up's patience, and gives up at once when
// `stop_fd` turns readable. On failure, one line for the user saying what stands in the way: no
// DISPLAY, no server there, one that does not answer, a server that refused us, no such screen,
// or no resources to connect. Ends the program itself when memory has run out.
opened_connection connect_to_display(int stop_fd);

// The screen DISPLAY names, null where the server has none of that number.
const xcb_screen_t *screen_numbered(const xcb_setup_t *setup, int number);

// Asks at once for everything xcb learns of the server only when first asked (the extensions
// the program uses, the longest request it may send), and waits for it in round trips that the
// start-up's patience bounds.
void learn_extensions(xcb_connection_t *c);

// Once the program is running, a server that stops answering keeps it waiting; while it starts,
// it does not. `stop_fd` turns readable when the program is asked to stop, which ends every
// wait for an answer at once (-1 for none).
void watch_for_stop(int stop_fd);
void start_up_done();

// The answer to request `sequence`, or null where the server refused it (with the refusal in
// `error`, if given) or where a stop was asked for. Ends the program when the connection fails,
// and, while the program starts, when the server does not answer in time.
void *await_answer(xcb_connection_t *c, unsigned int sequence,
                   xcb_generic_error_t **error = nullptr);

// The reply as `reply_function` would give it, waited for as await_answer waits:
// await(c, xcb_intern_atom_reply, xcb_intern_atom(c, ...)).
template <typename Reply, typename Cookie>
owned<Reply> await(xcb_connection_t *c,
                   Reply *(*reply_function)(xcb_connection_t *, Cookie, xcb_generic_error_t **),
                   Cookie cookie, xcb_generic_error_t **error = nullptr) {
    static_cast<void>(reply_function);
    return own(static_cast<Reply *>(await_answer(c, cookie.sequence, error)));
}

// Waits until the server has dealt with every request sent so far, as await_answer waits.
// Replies and extension data asked for before it are in then, and need no further wait. False
// where a stop was asked for first.
bool await_round_trip(xcb_connection_t *c);

// A new id for something on the server; ends the program when xcb has none to give.
std::uint32_t new_id(xcb_connection_t *c);

// Ends the program when the server can no longer be spoken to, with one line saying why.
[[noreturn]] void exit_connection_lost(xcb_connection_t *c);

// Ends the program when the server refused one of its requests, naming the error and request.
[[noreturn]] void exit_protocol_error(const xcb_generic_error_t &error);

}  // namespace x11

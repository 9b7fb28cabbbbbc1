// The program's connections to the X server: why one cannot be made, and what happens when
// one breaks.
#pragma once

#include <string>

namespace x11 {

// Empty when a connection to $DISPLAY opens; otherwise one line for the user saying what stands
// in the way: no DISPLAY, no server there, a server that refused us, or no resources to connect.
std::string connection_problem();

// Calls `on_lost`, which must not return, on whichever thread first finds a connection of the
// library's broken, instead of Xlib's own message and exit. Set it before the first connection.
void call_when_connection_breaks(void (*on_lost)());

}  // namespace x11

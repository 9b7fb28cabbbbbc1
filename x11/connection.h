// The program's connections to the X server: why one cannot be made, and what happens when
// one breaks.
#pragma once

#include <string>

namespace x11 {

// Empty when a connection to $DISPLAY opens; otherwise what stands in the way.
std::string connection_problem();

// Calls `on_lost`, which must not return, on whichever thread first finds a connection of the
// library's broken, instead of Xlib's own message and exit.
void call_when_connection_breaks(void (*on_lost)());

}  // namespace x11

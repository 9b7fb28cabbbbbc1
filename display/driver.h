// The program's own display, keyboard and system drivers for the library: the 640x480 8-bit
// screen lives in memory, drawn by the library's own routines, and a window-system backend
// shows it, scaled to fit, without ever changing the monitor's mode.
#pragma once

#include <memory>

#include "display/backend.h"

namespace display {

// The library's IDs for the two ways of showing the screen, as its configuration file names
// them (`gfx_card`): full screen, the default, or a window.
constexpr int full_screen_driver_id = ('X' << 24) | ('W' << 16) | ('F' << 8) | 'S';
constexpr int window_driver_id = ('X' << 24) | ('W' << 16) | ('I' << 8) | 'N';

// Makes the drivers the library finds, showing the screen through `backend_to_use`. Call it
// before allegro_init.
void install_drivers(std::unique_ptr<backend> backend_to_use);

// Every wait for a frame ends early once `fd` turns readable (-1 for none).
void set_wake_fd(int fd);

}  // namespace display

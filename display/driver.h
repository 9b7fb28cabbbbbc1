// The program's own display, keyboard and system drivers for the library: the 640x480 8-bit
// screen lives in memory, drawn by the library's own routines, and a window-system backend
// shows it, scaled to fit, without ever changing the monitor's mode.
#pragma once

#include <memory>
#include <string>

#include "display/backend.h"

namespace display {

// The library's IDs for the two ways of showing the screen, as its configuration file names
// them (`gfx_card`): full screen, the default, or a window.
constexpr int full_screen_driver_id = ('X' << 24) | ('W' << 16) | ('F' << 8) | 'S';
constexpr int window_driver_id = ('X' << 24) | ('W' << 16) | ('I' << 8) | 'N';

// The IDs of the system and keyboard drivers. The library takes the keyboard driver from the
// system driver's list alone; the system driver may be named, as [system] system.
constexpr int system_driver_id = ('P' << 24) | ('S' << 16) | ('Y' << 8) | 'S';
constexpr int keyboard_driver_id = ('P' << 24) | ('K' << 16) | ('E' << 8) | 'Y';

// What the library's configuration file may name where it picks a driver: the system driver
// for [system] system, and for gfx_card and its kin either screen or AUTO, which leaves the
// pick to the library, as any name of no driver of its does; it picks the full screen.
constexpr int library_picks_id = ('A' << 24) | ('U' << 16) | ('T' << 8) | 'O';
inline constexpr int system_drivers_named[] = {system_driver_id};
inline constexpr int graphics_drivers_named[] = {full_screen_driver_id, window_driver_id,
                                                 library_picks_id};

// The first setting in the library's configuration file that names a driver the program does
// not have, as the one line to tell the user; empty when there is none.
std::string configured_driver_problem();

// Makes the drivers the library finds, showing the screen through `backend_to_use`. Call it
// before allegro_init.
void install_drivers(std::unique_ptr<backend> backend_to_use);

// Every wait for a frame ends early once `fd` turns readable (-1 for none).
void set_wake_fd(int fd);

}  // namespace display

// The library's background duties on X, run by the program's frame wait instead of a thread
// that polls.
#pragma once

namespace x11 {

// The library's Unix port does its X work on a background thread that wakes every millisecond:
// it sends what the program has drawn to the server and reads the window's events (keys, the
// close button). Call this before the library starts, and no such thread runs: the frame wait
// flushes the library's connection before it sleeps, and runs the library's handling when that
// connection has input. Where the build does not know the installed library (see
// PALCYCLE_LIBRARY_INTERNALS), this does nothing and the library keeps its own thread.
void take_over_background_duties();

// True once the library has started with its duties taken over.
bool background_duties_taken_over();

// The file descriptor of the library's X connection, to watch for input; -1 when the library has
// none, keeps its own thread, or has interrupts off (its duties could not run).
int library_connection_fd();

// Sends what the library has buffered for the server; true when Xlib already holds events the
// library has not handled, which no poll on the connection would show.
bool flush_library_connection();

// Runs the library's background duties once, on the calling thread: its X input handling, and
// whatever else it registered. Does nothing where the duties were not taken over.
void run_background_duties();

}  // namespace x11

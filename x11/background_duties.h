// The library's background duties on X, run by the program's frame wait instead of a thread
// that polls.
#pragma once

#include <cstddef>

struct xcb_connection_t;

namespace x11 {

// The library's Unix port does its X work on a background thread that wakes every millisecond:
// it sends what the program has drawn to the server and reads the window's events (keys, the
// close button). Call this before the library starts, and no such thread runs: the frame wait
// flushes the library's connection before it sleeps, and runs the library's handling when that
// connection has input. Where the build does not know the installed library (see
// PALCYCLE_LIBRARY_INTERNALS), this does nothing and the library keeps its own thread.
void take_over_background_duties();

// Where the duties were taken over, the library's own connection, for the Present requests and
// events of the frame wait: it then sends one write per frame, the library's drawing and the
// next vblank request together. Null where the library keeps its own thread (and reads that
// connection at any moment), or has no connection.
xcb_connection_t *library_xcb_connection();

// Holds the library's X lock, which every use of its connection takes, for one scope.
class library_connection_lock {
  public:
    library_connection_lock();
    ~library_connection_lock();
    library_connection_lock(const library_connection_lock &) = delete;
    library_connection_lock &operator=(const library_connection_lock &) = delete;
};

// Queues a raw request (a whole number of 4-byte units) behind the library's own buffered
// requests, then sends them all in one write.
void send_after_library_requests(const void *request, std::size_t length);

// Reads whatever has arrived on the library's connection: its own events go to its queue, and
// events registered with xcb as special (Present's) to theirs. True when the library has events
// to handle; false also when its duties cannot run now.
bool read_library_connection();

// Runs the library's background duties once, on the calling thread: its X input handling, and
// whatever else it registered. Does nothing where the duties were not taken over.
void run_background_duties();

}  // namespace x11

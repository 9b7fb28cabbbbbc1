// Ways out of the demo other than a key: a signal, or the window's close button.
//
// Signal handlers only note the signal and wake the frame wait; the shutdown itself then runs on
// the main thread, where the library can restore the display safely.
#pragma once

// Catches SIGTERM, SIGINT and SIGHUP (Ctrl+Alt+End and Ctrl+Alt+Delete reach the program as
// SIGTERM) and the close button. Returns false if the wake-up pipe cannot be made.
bool install_stop_handlers();

// Readable once a stop has been asked for; the frame wait watches it.
int stop_wake_fd();

// The signal that asked the demo to stop, or 0.
int stop_signal();
bool close_requested();

bool stop_requested();

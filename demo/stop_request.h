// Ways out of the demo other than a key: a signal, or the window's close button.
//
// Signal handlers only note the signal and wake the frame wait; the shutdown itself then runs on
// the main thread, where the library can restore the display safely. The stop signals are held
// from the first instruction until the handlers exist, so that none reaches the library's own
// handlers, which would shut the library down inside the signal.
#pragma once

// Holds every signal that ends the process until install_stop_handlers. Call it first thing.
void hold_stop_signals();

// Catches every signal whose default action ends the process, and the close button, then lets
// held signals in. Ctrl+Alt+End and Ctrl+Alt+Delete reach the program as SIGTERM. Returns the
// errno of the failure if the wake-up pipe cannot be made, else 0.
int install_stop_handlers();

// Readable once a stop has been asked for; the frame wait watches it.
int stop_wake_fd();

bool stop_requested();

// Holds the stop signals again for the shutdown, so none interrupts the library's own.
void hold_stop_signals_for_shutdown();

// After the shutdown: ends the process by the signal that asked it to stop (one caught, or one
// that arrived while held), as that signal's default action would. Returns if there is none.
void end_by_stop_signal();

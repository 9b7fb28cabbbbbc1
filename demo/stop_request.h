// Ways out of the demo other than a key: a signal, or the window's close button.
//
// Signal handlers only note the signal and wake the frame wait; the shutdown itself then runs on
// the main thread. The stop signals are held from the first instruction until the handlers
// exist. A shutdown that a stop signal asked for is given half a second: a window system that
// has stopped answering cannot hold the program past that, and it ends by that signal all the
// same.
#pragma once

// Holds every signal that ends the process until install_stop_handlers. Call it first thing.
void hold_stop_signals();

// Catches every signal whose default action ends the process, but for a stop signal that was
// ignored when the program started, which stays ignored; then lets held signals in.
// Ctrl+Alt+End and Ctrl+Alt+Delete reach the program as SIGTERM. Returns the errno of the
// failure if the wake-up pipe or the shutdown's timer cannot be made, else 0.
int install_stop_handlers();

// The window's close button ends the demo as the last key does. Needs the library started.
void catch_close_button();

// Readable once a stop has been asked for; the frame wait watches it.
int stop_wake_fd();

bool stop_requested();

// Holds the stop signals again for the shutdown, so none interrupts it.
void hold_stop_signals_for_shutdown();

// After the shutdown: ends the process by the signal that asked it to stop (one caught, or one
// that arrived while held), as that signal's default action would. Returns if there is none.
void end_by_stop_signal();

// A watcher that gives the desktop its video mode back when the program cannot.
//
// On a real X server the library switches the monitor to 640x480 and switches it back when it
// shuts down. A process that is killed outright (SIGKILL, the OOM killer, a crash past every
// handler) never gets that far, and the desktop would stay at 640x480. The guardian is a small
// child process with its own X connection: it notes the desktop's mode before the switch, waits
// for the program to end, and puts the mode and viewport back only if the program ended without
// saying that it had done so itself.
#pragma once

namespace x11 {

// Forks the guardian. Call it while the process has a single thread, before the library starts;
// it does nothing if no guardian can be made.
void start_mode_guardian();

// Waits (briefly) until the guardian has noted the desktop's mode; call before the mode switch.
void wait_for_mode_guardian();

// Tells the guardian that the display has been given back, so it leaves the display alone.
void dismiss_mode_guardian();

}  // namespace x11

// The library's background thread on X, made to wake only when it has work.
#pragma once

namespace x11 {

// The library's Unix port does its X input and event work on a background thread that wakes
// every millisecond to see whether its 10 ms tick has come: a thousand wake-ups a second, half
// the program's processor time while it cycles. Call this before the library starts, and the
// same work runs on a thread that sleeps until each tick instead.
void use_quiet_background_thread();

}  // namespace x11

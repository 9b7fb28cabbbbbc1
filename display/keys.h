// What a key press means to the demo, from its keysym (X11 and xkbcommon share the values).
#pragma once

#include <cstdint>

namespace display {

enum class key_meaning {
    counts,       // any ordinary key: ends a wait
    ignored,      // a modifier or lock key pressed alone
    stop_request  // Ctrl+Alt with End or Delete: ends the program as SIGTERM does
};

struct held_modifiers {
    bool ctrl = false;
    bool alt = false;
};

key_meaning key_meaning_of(std::uint32_t keysym, held_modifiers held);

// The library's key-buffer code for a key that counts: its scancode in the high byte, and the
// character it types, if any, in the low byte. Never 0, so every key that counts is buffered.
int buffer_code_of(std::uint32_t keysym);

}  // namespace display

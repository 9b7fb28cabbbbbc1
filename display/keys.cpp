/*
 * Sorts key presses by keysym and turns those that count into codes for the library's key buffer.
 * key_press in driver.cpp asks key_meaning_of first, with the plain keysym and the held modifiers,
 * and calls buffer_code_of only for a press that counts, preferring the typed keysym where there
 * is one. Neither function keeps any state.
 */
#include "display/keys.h"

#include <allegro/keyboard.h>

namespace display {

namespace {

// X11 keysym values (X11/keysymdef.h), which xkbcommon uses too.
constexpr std::uint32_t sym_space = 0x0020;
constexpr std::uint32_t sym_tilde = 0x007e;
constexpr std::uint32_t sym_a = 0x0061;
constexpr std::uint32_t sym_z = 0x007a;
constexpr std::uint32_t sym_upper_a = 0x0041;
constexpr std::uint32_t sym_upper_z = 0x005a;
constexpr std::uint32_t sym_0 = 0x0030;
constexpr std::uint32_t sym_9 = 0x0039;
constexpr std::uint32_t sym_return = 0xff0d;
constexpr std::uint32_t sym_escape = 0xff1b;
constexpr std::uint32_t sym_backspace = 0xff08;
constexpr std::uint32_t sym_tab = 0xff09;
constexpr std::uint32_t sym_end = 0xff57;
constexpr std::uint32_t sym_kp_end = 0xff9c;
constexpr std::uint32_t sym_delete = 0xffff;
constexpr std::uint32_t sym_kp_delete = 0xff9f;
constexpr std::uint32_t sym_menu = 0xff67;
constexpr std::uint32_t sym_num_lock = 0xff7f;
constexpr std::uint32_t sym_scroll_lock = 0xff14;
constexpr std::uint32_t sym_mode_switch = 0xff7e;
// Shift_L .. Hyper_R: Shift, Control, Caps and Shift Lock, Meta, Alt, Super, Hyper.
constexpr std::uint32_t sym_first_modifier = 0xffe1;
constexpr std::uint32_t sym_last_modifier = 0xffee;
// The ISO keyboard's level and group shifts and latches, AltGr (ISO_Level3_Shift) among them.
constexpr std::uint32_t sym_first_iso_shift = 0xfe01;
constexpr std::uint32_t sym_last_iso_shift = 0xfe0f;

bool is_modifier_or_lock(std::uint32_t keysym) {
    // Both ranges include their ends; the keys named singly lie outside them.
    return (keysym >= sym_first_modifier && keysym <= sym_last_modifier) ||
           (keysym >= sym_first_iso_shift && keysym <= sym_last_iso_shift) ||
           keysym == sym_mode_switch || keysym == sym_num_lock || keysym == sym_scroll_lock ||
           keysym == sym_menu;
}

}  // namespace

key_meaning key_meaning_of(std::uint32_t keysym, held_modifiers held) {
    const bool end_or_delete = keysym == sym_end || keysym == sym_kp_end || keysym == sym_delete ||
                               keysym == sym_kp_delete;
    // Both modifiers must be held: Ctrl+Delete alone goes on to count as an ordinary key.
    if (held.ctrl && held.alt && end_or_delete) {
        return key_meaning::stop_request;
    }
    return is_modifier_or_lock(keysym) ? key_meaning::ignored : key_meaning::counts;
}

int buffer_code_of(std::uint32_t keysym) {
    // Starting from a nonzero scancode keeps the result from being 0: an arrow key, which matches
    // nothing below, gives KEY_UNKNOWN1 << 8.
    int scancode = KEY_UNKNOWN1;
    int ascii = 0;
    if (keysym >= sym_a && keysym <= sym_z) {
        // Relies on the library numbering KEY_A to KEY_Z in a row: c (0x63) is 2 past a, so it
        // gives KEY_C, as C does.
        scancode = KEY_A + static_cast<int>(keysym - sym_a);
    } else if (keysym >= sym_upper_a && keysym <= sym_upper_z) {
        scancode = KEY_A + static_cast<int>(keysym - sym_upper_a);
    } else if (keysym >= sym_0 && keysym <= sym_9) {
        scancode = KEY_0 + static_cast<int>(keysym - sym_0);
    } else if (keysym == sym_space) {
        scancode = KEY_SPACE;
    } else if (keysym == sym_return) {
        scancode = KEY_ENTER;
        ascii = '\r';
    } else if (keysym == sym_escape) {
        scancode = KEY_ESC;
        ascii = 27;
    } else if (keysym == sym_backspace) {
        scancode = KEY_BACKSPACE;
        ascii = 8;
    } else if (keysym == sym_tab) {
        scancode = KEY_TAB;
        ascii = '\t';
    }
    // Keysyms in this range equal their ASCII codes, so punctuation gets its character too, though
    // its scancode stays KEY_UNKNOWN1. Enter, Escape, Backspace and Tab lie above the range and
    // keep the characters set earlier.
    if (keysym >= sym_space && keysym <= sym_tilde) {
        ascii = static_cast<int>(keysym);
    }
    return scancode << 8 | ascii;
}

}  // namespace display

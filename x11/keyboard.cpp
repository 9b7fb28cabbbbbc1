/*
 * Keeps a copy of the server's keysym table, filled by read, and looks key presses up in it
 * without asking the server again. A press becomes its plain and shifted keysyms plus the Ctrl and
 * Alt state, and display::key_press decides what they mean. Until a read succeeds, lookups give 0.
 */
#include "x11/keyboard.h"

#include <cstdint>

#include "display/backend.h"
#include "x11/connection.h"
#include "x11/xcb_owned.h"

namespace x11 {

namespace {

constexpr std::uint16_t shift_mask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t ctrl_mask = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t alt_mask = XCB_MOD_MASK_1;

}  // namespace

void keyboard_map::read(xcb_connection_t *c, const xcb_setup_t *setup) {
    min_keycode_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const auto map =
        await(c, xcb_get_keyboard_mapping_reply,
              xcb_get_keyboard_mapping(c, min_keycode_, static_cast<std::uint8_t>(count)));
    if (!map) {
        return;
    }
    keysyms_per_keycode_ = map->keysyms_per_keycode;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
}

xcb_keysym_t keyboard_map::keysym_of(xcb_keycode_t code, int column) const {
    if (code < min_keycode_ || column >= keysyms_per_keycode_) {
        return 0;
    }
    // Rows of keysyms lie end to end from the lowest keycode: with 8 as lowest and 7 per row,
    // keycode 38 in column 1 is at 30 * 7 + 1 = 211.
    const std::size_t at = static_cast<std::size_t>(code - min_keycode_) *
                               static_cast<std::size_t>(keysyms_per_keycode_) +
                           static_cast<std::size_t>(column);
    return at < keysyms_.size() ? keysyms_[at] : 0;
}

int keyboard_map::press(const xcb_key_press_event_t &press) const {
    const xcb_keysym_t shifted = keysym_of(press.detail, 1);
    // A key with no shifted keysym goes on as if Shift were up.
    const bool use_shifted = (press.state & shift_mask) != 0 && shifted != 0;
    const display::held_modifiers held{(press.state & ctrl_mask) != 0,
                                       (press.state & alt_mask) != 0};
    return display::key_press(keysym_of(press.detail, 0), held, use_shifted ? shifted : 0);
}

}  // namespace x11

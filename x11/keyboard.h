// The server's keyboard map, and a key press told in the keysyms the rest of the program reads.
#pragma once

#include <xcb/xcb.h>

#include <vector>

namespace x11 {

class keyboard_map {
  public:
    // Reads the map anew: at the start, and whenever the server says it changed. Where the
    // server gives none, the last one read stays.
    void read(xcb_connection_t *c, const xcb_setup_t *setup);

    // Hands the press on as display::key_press takes one, and returns what it returns: the
    // buffer code of a key that counts, 0 for one that does not.
    [[nodiscard]] int press(const xcb_key_press_event_t &press) const;

  private:
    // The keysym at `column` of the key's row: 0 plain, 1 with Shift; 0 for none.
    [[nodiscard]] xcb_keysym_t keysym_of(xcb_keycode_t code, int column) const;

    xcb_keycode_t min_keycode_ = 0;
    int keysyms_per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

}  // namespace x11

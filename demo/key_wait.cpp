/*
 * Animates by palette alone, paced by the loader's wait for a frame.
 */
#include "demo/key_wait.h"

#include <allegro.h>

#include "colour/colour.h"
#include "demo/stop_request.h"

void cycle_until_key() {
    clear_keybuf();
    while (!keypressed() && !stop_requested()) {
        rotate_palette();
    }
}

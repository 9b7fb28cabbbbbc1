// The wait after each picture, which animates it until a key is pressed.
#pragma once

// Empties the key buffer, then rotates the palette once per frame until a key is waiting (or
// the demo is asked to stop). The key is left in the buffer.
void cycle_until_key();

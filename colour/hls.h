// Hue/lightness/saturation to one 6-bit palette entry.
#pragma once

#include <allegro/palette.h>

// Hue is in sixths of a turn (0 red, 2 green, 4 blue); lightness and saturation run 0..1.
// Writes r, g and b of `rgb` (each 0..63) and leaves its filler byte alone.
void hls_to_rgb(float h, float l, float s, RGB *rgb);

// One channel of the conversion: an intensity between `m1` and `m2` for `hue`.
double hls_value(float m1, double m2, float hue);

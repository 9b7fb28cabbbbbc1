// The two pictures, drawn once each onto any 8-bit bitmap: the screen, or a memory bitmap.
#pragma once

#include <allegro.h>

// 480 full-width lines, row y in colour index y mod 256.
void draw_stripes(BITMAP *target);

// Filled discs from radius 255 down to 1 about the centre, each in the colour of its radius:
// concentric rings one pixel wide, drawn over whatever is there.
void draw_rings(BITMAP *target);

// The demo palette: 16 bands of 16 shades, and its rotation by one entry.
#pragma once

#include <allegro/palette.h>

// The working palette. Entry band * 16 + shade holds that band's shade once it is built.
extern PALETTE pal;

// Band 0 is a grey ramp; bands 1..15 are saturated hues from dark (shade 0) to light (shade 15).
void make_palette_entry(RGB *rgb, int band, int shade);

// Fills all 256 entries of `palette`, in index order.
void build_palette(RGB *palette);

// The hue and lightness that make_palette_entry passes on for bands 1..15.
float band_hue(int band);
float band_lightness(int shade);

// Where rotate_palette sends the rotated palette. The program points it at the display;
// while it is null the rotation only moves entries.
extern void (*palette_loader)(const RGB *palette);

// Moves every colour up one index, the colour at 255 wrapping to 0, then loads the palette.
void rotate_palette();

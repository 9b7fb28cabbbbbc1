/*
 * Draws in palette indices, so rotating the palette moves the picture.
 */
#include "demo/pictures.h"

namespace {

constexpr int stripe_rows = 480;
constexpr int stripe_last_column = 639;
constexpr int largest_radius = 255;

}  // namespace

void draw_stripes(BITMAP *target) {
    for (int y = 0; y < stripe_rows; ++y) {
        hline(target, 0, y, stripe_last_column, y % PAL_SIZE);
    }
}

void draw_rings(BITMAP *target) {
    // Largest first, or the bigger discs would cover the smaller.
    for (int r = largest_radius; r >= 1; --r) {
        circlefill(target, target->w / 2, target->h / 2, r, r);
    }
}

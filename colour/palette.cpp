#include "colour/palette.h"

#include <algorithm>
#include <cmath>

#include "colour/hls.h"

PALETTE pal;
void (*palette_loader)(const RGB *palette) = nullptr;

namespace {

// The hue steps are float constants summed in double: that sum is exact, and it is what puts
// bands 10 and 15 just below cyan and yellow.
constexpr double hue_step = 0.4f;
constexpr double first_hue_offset = 5.4f;
constexpr double grey_step = 1.0 / 15;
constexpr double lightness_step = static_cast<double>(0.7f) / 15;
constexpr double darkest_lightness = 0.15f;

float grey_lightness(int shade) { return static_cast<float>(shade * grey_step); }

}  // namespace

float band_hue(int band) {
    const double x = hue_step * (band - 1) + first_hue_offset;
    return static_cast<float>(6 - std::fmod(x, 6));
}

float band_lightness(int shade) {
    // The sum is taken with a 64-bit significand; in plain double shade 15 would come out one
    // float step higher.
    const long double sum = static_cast<long double>(shade) * lightness_step + darkest_lightness;
    return static_cast<float>(sum);
}

void make_palette_entry(RGB *rgb, int band, int shade) {
    if (band == 0) {
        hls_to_rgb(0, grey_lightness(shade), 0, rgb);
        return;
    }
    hls_to_rgb(band_hue(band), band_lightness(shade), 1, rgb);
}

void build_palette(RGB *palette) {
    for (int band = 0; band < 16; ++band) {
        for (int shade = 0; shade < 16; ++shade) {
            make_palette_entry(&palette[band * 16 + shade], band, shade);
        }
    }
}

void rotate_palette() {
    const RGB carry = pal[PAL_SIZE - 1];
    std::copy_backward(pal, pal + PAL_SIZE - 1, pal + PAL_SIZE);
    pal[0] = carry;
    if (palette_loader != nullptr) {
        palette_loader(pal);
    }
}

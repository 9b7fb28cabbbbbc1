#include "colour/hls.h"

#include <cmath>

// The palette must come out bit-exact, so every step below is done in double and narrowed to
// float only where the result is marked "rounded": a hue that lands a hair below a segment
// boundary is what turns some 63s into 62s, and that is part of the look.

namespace {

// 63 × value truncated, for any value: NaN gives 0 and everything outside 0..63 is held at the
// nearest end, since converting an out-of-range double to int is undefined.
unsigned char to_component(double value) {
    const double scaled = 63.0 * value;
    if (!(scaled >= 0.0)) {
        return 0;
    }
    if (scaled >= 63.0) {
        return 63;
    }
    return static_cast<unsigned char>(static_cast<int>(scaled));
}

double upper_bound(double l, double s) { return l > 0.5 ? (l + s) - l * s : l + l * s; }

}  // namespace

double hls_value(float m1, double m2, float hue) {
    if (hue > 6) {
        hue = static_cast<float>(static_cast<double>(hue) - 6);
    } else if (hue < 0) {
        hue = static_cast<float>(static_cast<double>(hue) + 6);
    }
    const double low = m1;
    const double wide_hue = hue;
    if (wide_hue < 1) {
        return low + (m2 - low) * wide_hue;
    }
    if (wide_hue < 3) {
        return m2;
    }
    if (wide_hue < 4) {
        return static_cast<float>(low + (m2 - low) * (4 - wide_hue));
    }
    return low;
}

void hls_to_rgb(float h, float l, float s, RGB *rgb) {
    const double m2 = upper_bound(l, s);
    const auto m1 = static_cast<float>((static_cast<double>(l) + l) - m2);
    if (s == 0) {
        const unsigned char grey = to_component(l);
        rgb->r = grey;
        rgb->g = grey;
        rgb->b = grey;
        return;
    }
    rgb->r = to_component(hls_value(m1, m2, static_cast<float>(static_cast<double>(h) + 2)));
    rgb->g = to_component(hls_value(m1, m2, h));
    rgb->b = to_component(hls_value(m1, m2, static_cast<float>(static_cast<double>(h) - 2)));
}

#include "display/icon.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "colour/palette.h"
#include "display/pixel_conversion.h"

namespace display {

namespace {

// Each icon pixel averages this many samples across and down, for smooth ring edges.
constexpr int samples = 4;
// The picture's rings: ring r (1..255) in palette entry r, ring 255 outermost.
constexpr int outermost_ring = 255;

std::uint8_t eight_bit(unsigned char six_bit) {
    return static_cast<std::uint8_t>(widen_component(six_bit, 8));
}

// The ring under a point `distance` icon radii from the centre, or 0 outside every ring.
int ring_at(double distance) {
    const int ring = static_cast<int>(std::ceil(distance * outermost_ring));
    return ring > outermost_ring ? 0 : std::max(ring, 1);
}

rgba icon_pixel(int x, int y, int size, const RGB *palette) {
    const double radius = size / 2.0;
    int r = 0;
    int g = 0;
    int b = 0;
    int inside = 0;
    for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
            const double dx = x + (sx + 0.5) / samples - radius;
            const double dy = y + (sy + 0.5) / samples - radius;
            // Whole eighths of a pixel: their squares and the sum are exact, so the root is the
            // distance rounded once, as std::hypot gives it, for less.
            const int ring = ring_at(std::sqrt(dx * dx + dy * dy) / radius);
            if (ring == 0) {
                continue;
            }
            r += eight_bit(palette[ring].r);
            g += eight_bit(palette[ring].g);
            b += eight_bit(palette[ring].b);
            ++inside;
        }
    }
    if (inside == 0) {
        return {0, 0, 0, 0};
    }
    const auto mean = [inside](int sum) { return static_cast<std::uint8_t>(sum / inside); };
    return {mean(r), mean(g), mean(b),
            static_cast<std::uint8_t>(inside * 255 / (samples * samples))};
}

}  // namespace

std::vector<rgba> draw_icon(int size) {
    PALETTE palette;
    build_palette(palette);
    const auto side = static_cast<std::size_t>(size);
    std::vector<rgba> pixels(side * side);
    const auto put = [&](int x, int y, const rgba &p) {
        pixels[static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)] = p;
    };
    // The rings are round and centred, and each pixel's samples lie as its mirror images' do
    // across the middle row, the middle column and the diagonal, at the same distances to the
    // bit: one eighth of the icon is worked out, and the rest is the same pixels. Drawing it is
    // on the way to the window's first picture.
    const int half = (size + 1) / 2;
    for (int y = 0; y < half; ++y) {
        for (int x = y; x < half; ++x) {
            const rgba p = icon_pixel(x, y, size, palette);
            for (const auto &[a, b] : {std::pair{x, y}, std::pair{y, x}}) {
                put(a, b, p);
                put(size - 1 - a, b, p);
                put(a, size - 1 - b, p);
                put(size - 1 - a, size - 1 - b, p);
            }
        }
    }
    return pixels;
}

}  // namespace display

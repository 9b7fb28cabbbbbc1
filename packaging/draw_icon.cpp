// Draws the program's icon: the second picture's rings, scaled down to SIZE pixels, in the
// demo's own palette, with the corners outside the rings left transparent.
// Usage: draw_icon SIZE OUTPUT.png
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "colour/palette.h"

namespace {

struct rgba {
    std::uint8_t r, g, b, a;
};

// Each icon pixel averages this many samples across and down, for smooth ring edges.
constexpr int samples = 4;
// The picture's rings: ring r (1..255) in palette entry r, ring 255 outermost.
constexpr int outermost_ring = 255;

std::uint8_t eight_bit(unsigned char six_bit) {
    return static_cast<std::uint8_t>((six_bit << 2) | (six_bit >> 4));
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
            const int ring = ring_at(std::hypot(dx, dy) / radius);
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

bool write_png(const std::vector<rgba> &pixels, int size, const char *path) {
    FILE *file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    const auto side = static_cast<std::size_t>(size);
    for (std::size_t y = 0; y < side; ++y) {
        // rgba is four packed bytes, which is a PNG RGBA row.
        png_write_row(png, reinterpret_cast<png_const_bytep>(&pixels[y * side]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    static_assert(sizeof(rgba) == 4);
    const int size = argc == 3 ? std::atoi(argv[1]) : 0;
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "usage: draw_icon SIZE OUTPUT.png (SIZE from 16 to 1024)\n");
        return 2;
    }
    PALETTE palette;
    build_palette(palette);
    std::vector<rgba> pixels;
    pixels.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            pixels.push_back(icon_pixel(x, y, size, palette));
        }
    }
    if (!write_png(pixels, size, argv[2])) {
        std::fprintf(stderr, "draw_icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

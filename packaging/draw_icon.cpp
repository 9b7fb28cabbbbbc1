// Draws the program's icon: the second picture's rings, scaled down to SIZE pixels, in the
// demo's own palette, with the corners outside the rings left transparent.
// Usage: draw_icon SIZE OUTPUT.png
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "display/icon.h"

namespace {

using display::rgba;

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
    static_assert(sizeof(display::rgba) == 4);
    const int size = argc == 3 ? std::atoi(argv[1]) : 0;
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "usage: draw_icon SIZE OUTPUT.png (SIZE from 16 to 1024)\n");
        return 2;
    }
    if (!write_png(display::draw_icon(size), size, argv[2])) {
        std::fprintf(stderr, "draw_icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

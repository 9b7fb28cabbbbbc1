// Writes docs/stripes.png and docs/rings.png: the two pictures as the real program shows them
// under a private X server. Usage: screenshots OUTPUT_DIR
#include <X11/keysym.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <thread>

#include "harness.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

bool write_png(const screenshot &shot, const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "wb");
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
    png_set_IHDR(png, info, static_cast<png_uint_32>(shot.width),
                 static_cast<png_uint_32>(shot.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < shot.height; ++y) {
        // rgb8 is three packed bytes, which is a PNG RGB row.
        const rgb8 *row = &shot.at(0, y);
        png_write_row(png, reinterpret_cast<png_const_bytep>(row));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

std::optional<screenshot> capture_decoded(x_client &client, unsigned long window, bool rings) {
    return poll_until(5s, [&]() -> std::optional<screenshot> {
        auto shot = client.capture(window);
        if (shot && (rings ? decode_rings(*shot) : decode_stripes(*shot)).ok) {
            return shot;
        }
        return std::nullopt;
    });
}

}  // namespace

int main(int argc, char **argv) {
    static_assert(sizeof(rgb8) == 3);
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshots OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    x_server server(640, 480);
    x_client client(server.display());
    demo_process demo(server.display());
    const started start = wait_for_first_picture(client, demo);
    if (!start.window) {
        std::fprintf(stderr, "screenshots: %s\n", start.error.c_str());
        return 1;
    }
    // Let the colours move a little way first, as a viewer would see them.
    std::this_thread::sleep_for(1s);
    const auto stripes = capture_decoded(client, *start.window, false);
    client.tap(XK_space);
    const auto rings = capture_decoded(client, *start.window, true);
    client.tap(XK_space);
    if (!stripes || !rings || !write_png(*stripes, dir + "/stripes.png") ||
        !write_png(*rings, dir + "/rings.png")) {
        std::fprintf(stderr, "screenshots: could not take or write both pictures\n");
        return 1;
    }
    std::printf("wrote %s/stripes.png and %s/rings.png\n", dir.c_str(), dir.c_str());
    return demo.wait_for_exit(2s).code == 0 ? 0 : 1;
}

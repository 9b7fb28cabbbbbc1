// Writes docs/stripes.png and docs/rings.png, the two pictures as the real program shows them
// under a private X server, both at the same rotation of the palette, docs/cycle.gif, both
// pictures side by side through one whole palette cycle, and docs/fill-1366x768.png, the stripes
// with `scale = fill` on a 1366x768 screen at that rotation. The same program gives the same
// bytes every time. Usage: screenshots OUTPUT_DIR
#include <X11/keysym.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "filled_picture.h"
#include "harness.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int palette_size = 256;
// The animation samples every fourth pixel across and down: a quarter-size picture.
constexpr int gif_step = 4;
constexpr int gif_width = 640 / gif_step;
constexpr int gif_height = 480 / gif_step;
// Hundredths of a second per frame, the shortest that browsers play as given.
constexpr int gif_delay = 2;
// The rotation both pictures are shown at: one second into the cycle on a 60 Hz display.
constexpr int shown_rotation = 60;

// The colours of the drawn indices once the palette has been rotated `offset` times.
std::array<GifColorType, palette_size> rotated_colours(int offset) {
    std::array<GifColorType, palette_size> colours{};
    const auto &built = expected_palette();
    for (int index = 0; index < palette_size; ++index) {
        const rgb8 &c =
            built[static_cast<std::size_t>((index - offset + palette_size) % palette_size)];
        colours[static_cast<std::size_t>(index)] = {c.r, c.g, c.b};
    }
    return colours;
}

// The drawn palette index of every `step`th pixel across and down, or nothing if one shows no
// palette colour.
std::optional<std::vector<GifPixelType>> drawn_indices(const screenshot &shot, int offset,
                                                       int step) {
    std::vector<GifPixelType> out;
    out.reserve(static_cast<std::size_t>((shot.width / step) * (shot.height / step)));
    for (int y = 0; y < shot.height; y += step) {
        for (int x = 0; x < shot.width; x += step) {
            const int built = palette_index(shot.at(x, y));
            if (built < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<GifPixelType>((built + offset) % palette_size));
        }
    }
    return out;
}

decoded decode(const screenshot &shot, bool rings) {
    return rings ? decode_rings(shot) : decode_stripes(shot);
}

// One picture as the program drew it: the palette index of every pixel, whatever rotation the
// palette had reached when the screen was read.
struct drawn_picture {
    int width = 0;
    int height = 0;
    std::vector<GifPixelType> indices;
};

// Two screenshots in a row that decode as the picture and agree on every pixel's drawn index:
// one taken between two palette loads, half at one rotation and half at the next, cannot.
std::optional<drawn_picture> capture_drawn(x_client &client, unsigned long window, bool rings) {
    std::optional<std::vector<GifPixelType>> last;
    return poll_until(5s, [&]() -> std::optional<drawn_picture> {
        const auto shot = client.capture(window);
        if (!shot) {
            return std::nullopt;
        }
        const decoded d = decode(*shot, rings);
        auto indices = d.ok ? drawn_indices(*shot, d.offset, 1) : std::nullopt;
        const bool agree = indices && last && *indices == *last;
        last = std::move(indices);
        if (!agree) {
            return std::nullopt;
        }
        return drawn_picture{shot->width, shot->height, *last};
    });
}

// An RGB picture, each row's bytes from `fill_row`.
template <typename Row>
bool write_png(int width, int height, const std::string &path, Row fill_row) {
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
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(3 * width));
    for (int y = 0; y < height; ++y) {
        fill_row(y, row);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

// The picture as it shows `offset` rotations after the palette was built. The screen is read
// at whatever rotation the program has reached, which differs from run to run; shown at one
// fixed rotation, the same program gives the same bytes.
bool write_png(const drawn_picture &picture, int offset, const std::string &path) {
    const auto colours = rotated_colours(offset);
    return write_png(picture.width, picture.height, path, [&](int y, std::vector<png_byte> &row) {
        for (int x = 0; x < picture.width; ++x) {
            const GifColorType &c =
                colours[picture.indices[static_cast<std::size_t>(y * picture.width + x)]];
            const auto at = static_cast<std::size_t>(3 * x);
            row[at] = c.Red;
            row[at + 1] = c.Green;
            row[at + 2] = c.Blue;
        }
    });
}

bool write_png(const screenshot &shot, const std::string &path) {
    return write_png(shot.width, shot.height, path, [&](int y, std::vector<png_byte> &row) {
        for (int x = 0; x < shot.width; ++x) {
            const auto at = static_cast<std::size_t>(3 * x);
            row[at] = shot.at(x, y).r;
            row[at + 1] = shot.at(x, y).g;
            row[at + 2] = shot.at(x, y).b;
        }
    });
}

// The stripes with `scale = fill` on a 1366x768 screen: the largest 4k x 3k that fits,
// 1024x768, 171 columns of black either side. Written as the area-coverage rule shows them at
// `offset`, once the real program's screen has been seen to show them so at its own rotation.
bool write_filled_png(int offset, const std::string &path) {
    constexpr rect picture{171, 0, 1024, 768};
    x_server server(server_kind::xvfb, 1366, 768);
    x_client client(server);
    const scratch_home home("[palcycle]\nscale = fill\n");
    demo_process demo(server.display(), {{{"HOME", home.path()}}, 0, 0});
    const auto window = poll_until(20s, [&] { return client.find_demo_window(); });
    if (!window) {
        std::fprintf(stderr, "screenshots: no window with scale = fill: %s\n",
                     demo.stderr_text().c_str());
        return false;
    }
    const decoded shown =
        wait_for_filled_stripes_on_root(server.display(), {0, 0, 1366, 768}, picture, 10s);
    client.send_close_request(*window);
    if (!shown.ok) {
        std::fprintf(stderr, "screenshots: scale = fill: %s\n", shown.error.c_str());
        return false;
    }
    return write_png(filled_stripes(1366, 768, picture, offset), path) &&
           demo.wait_for_exit(2s).code == 0;
}

// One picture through a whole cycle. The palette indices the program drew are the same at every
// rotation; only the colours they show move, so each frame is these indices with the palette
// rotated to that frame's offset.
struct picture_cycle {
    std::vector<GifPixelType> indices;  // at quarter size
    std::array<bool, palette_size> seen{};
    int frames_seen = 0;
};

// Screenshots until every rotation offset has been seen on the screen. A screenshot taken
// between two palette loads mixes two offsets and shows other indices; it is left out.
bool capture_cycle(x_client &client, unsigned long window, bool rings, picture_cycle &cycle) {
    return poll_until(60s, [&] {
        const auto shot = client.capture(window);
        if (!shot) {
            return false;
        }
        const decoded d = decode(*shot, rings);
        const auto indices = d.ok ? drawn_indices(*shot, d.offset, gif_step) : std::nullopt;
        if (!indices || (!cycle.indices.empty() && *indices != cycle.indices)) {
            return false;
        }
        cycle.indices = *indices;
        if (!cycle.seen[static_cast<std::size_t>(d.offset)]) {
            cycle.seen[static_cast<std::size_t>(d.offset)] = true;
            ++cycle.frames_seen;
        }
        return cycle.frames_seen == palette_size;
    });
}

bool put_loop_forever(GifFileType *gif) {
    const unsigned char loop_forever[] = {1, 0, 0};
    return EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
           EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK &&
           EGifPutExtensionBlock(gif, sizeof loop_forever, loop_forever) == GIF_OK &&
           EGifPutExtensionTrailer(gif) == GIF_OK;
}

bool put_frame(GifFileType *gif, const picture_cycle &stripes, const picture_cycle &rings,
               int offset) {
    GraphicsControlBlock timing{DISPOSE_DO_NOT, false, gif_delay, NO_TRANSPARENT_COLOR};
    GifByteType extension[4];
    const auto length = static_cast<int>(EGifGCBToExtension(&timing, extension));
    auto colours = rotated_colours(offset);
    ColorMapObject *map = GifMakeMapObject(palette_size, colours.data());
    bool ok = map != nullptr &&
              EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, length, extension) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, 2 * gif_width, gif_height, false, map) == GIF_OK;
    std::vector<GifPixelType> line(2 * gif_width);
    for (int y = 0; ok && y < gif_height; ++y) {
        const auto row = static_cast<std::ptrdiff_t>(y * gif_width);
        std::copy_n(stripes.indices.begin() + row, gif_width, line.begin());
        std::copy_n(rings.indices.begin() + row, gif_width, line.begin() + gif_width);
        ok = EGifPutLine(gif, line.data(), 2 * gif_width) == GIF_OK;
    }
    GifFreeMapObject(map);
    return ok;
}

// Both pictures side by side, one frame per rotation: frame 256 would be frame 0 again, so the
// animation loops without a seam.
bool write_gif(const picture_cycle &stripes, const picture_cycle &rings, const std::string &path) {
    // Readable by all, like the pictures: giflib's own open would make it private.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    int error = 0;
    GifFileType *gif = EGifOpenFileHandle(fd, &error);
    if (gif == nullptr) {
        close(fd);
        return false;
    }
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, 2 * gif_width, gif_height, 8, 0, nullptr) == GIF_OK &&
              put_loop_forever(gif);
    for (int offset = 0; ok && offset < palette_size; ++offset) {
        ok = put_frame(gif, stripes, rings, offset);
    }
    return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshots OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    x_server server(server_kind::xvfb, 640, 480);
    x_client client(server.display());
    demo_process demo(server.display());
    const started start = wait_for_first_picture(client, demo);
    if (!start.window) {
        std::fprintf(stderr, "screenshots: %s\n", start.error.c_str());
        return 1;
    }
    // Let the colours move a little way first, as a viewer would see them.
    std::this_thread::sleep_for(1s);
    const auto stripes = capture_drawn(client, *start.window, false);
    picture_cycle stripes_cycle;
    const bool stripes_cycled = capture_cycle(client, *start.window, false, stripes_cycle);
    client.tap(XK_space);
    const auto rings = capture_drawn(client, *start.window, true);
    picture_cycle rings_cycle;
    const bool rings_cycled = capture_cycle(client, *start.window, true, rings_cycle);
    client.tap(XK_space);
    if (!stripes || !rings || !write_png(*stripes, shown_rotation, dir + "/stripes.png") ||
        !write_png(*rings, shown_rotation, dir + "/rings.png")) {
        std::fprintf(stderr, "screenshots: could not take or write both pictures\n");
        return 1;
    }
    if (!stripes_cycled || !rings_cycled ||
        !write_gif(stripes_cycle, rings_cycle, dir + "/cycle.gif")) {
        std::fprintf(stderr,
                     "screenshots: saw %d and %d of the %d rotations, or could not write %s\n",
                     stripes_cycle.frames_seen, rings_cycle.frames_seen, palette_size,
                     (dir + "/cycle.gif").c_str());
        return 1;
    }
    if (demo.wait_for_exit(2s).code != 0) {
        return 1;
    }
    if (!write_filled_png(shown_rotation, dir + "/fill-1366x768.png")) {
        std::fprintf(stderr, "screenshots: could not take or write %s/fill-1366x768.png\n",
                     dir.c_str());
        return 1;
    }
    std::printf("wrote %s/stripes.png, %s/rings.png, %s/cycle.gif and %s/fill-1366x768.png\n",
                dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
    return 0;
}

/*
 * Works out what a 480-row striped picture looks like once it is stretched to another height, and
 * holds a screenshot against that. row_colour blends the palette colours of the source rows that
 * lie under one screen row. filled_stripes paints a whole area from it, while check_filled_stripes
 * derives the rotation offset from the picture's top-left pixel and compares the rest with
 * row_colour at that offset. wait_for_filled_stripes_on_root repeats the check on fresh reads of
 * an X root window, over a connection of its own, until one passes or the limit runs out.
 */
#include "filled_picture.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "polling.h"
#include "xlib_reading.h"

namespace e2e {

namespace {

using screen_colours::at_text;
using screen_colours::decoded;
using screen_colours::rgb8;
using screen_colours::screenshot;

constexpr int source_height = 480;
constexpr int palette_size = 256;
constexpr rgb8 black = {0, 0, 0};

// The colour of screen row `y` of a picture `height` rows high: screen row y spans
// [y * 480, (y + 1) * 480) and source row j spans [j * height, (j + 1) * height) on one line;
// source row j is drawn in palette index j % 256, shown as built colour j - offset.
rgb8 row_colour(int y, int height, int offset) {
    const auto &built = screen_colours::expected_palette();
    const long long begin = 1LL * y * source_height;
    const long long end = begin + source_height;
    long long red = 0;
    long long green = 0;
    long long blue = 0;
    // At height 768, screen row 1 spans [480, 960): j starts at 480 / 768 = 0 and takes 768 - 480
    // = 288 from source row 0, then 960 - 768 = 192 from source row 1. The shares of a row sum to
    // 480.
    for (long long j = begin / height; j * height < end; ++j) {
        const long long share = std::min(end, (j + 1) * height) - std::max(begin, j * height);
        // j - offset can be negative and % keeps the sign, hence the second addition: row 0 at
        // offset 3 gives -3, then 253.
        const rgb8 &c = built[static_cast<std::size_t>(
            ((j - offset) % palette_size + palette_size) % palette_size)];
        red += share * c.r;
        green += share * c.g;
        blue += share * c.b;
    }
    const auto rounded = [](long long sum) {
        // Adding half the divisor first rounds a half upwards: a sum of 240 gives (480 + 480) /
        // 960 = 1.
        return static_cast<std::uint8_t>((2 * sum + source_height) / (2 * source_height));
    };
    return {rounded(red), rounded(green), rounded(blue)};
}

std::string wrong(const screenshot &area, int x, int y, const rgb8 &expected,
                  const std::string &what) {
    return "pixel " + at_text(x, y) + " is " + describe(area.at(x, y)) + ", not " +
           describe(expected) + " (" + what + ")";
}

}  // namespace

// The picture must lie wholly inside the area, since the writes below are not clipped to it.
screenshot filled_stripes(int area_width, int area_height, const rect &picture, int offset) {
    screenshot shot{
        area_width, area_height,
        std::vector<rgb8>(
            static_cast<std::size_t>(area_width) * static_cast<std::size_t>(area_height), black)};
    for (int y = 0; y < picture.height; ++y) {
        const rgb8 colour = row_colour(y, picture.height, offset);
        for (int x = 0; x < picture.width; ++x) {
            shot.pixels[static_cast<std::size_t>(picture.y + y) *
                            static_cast<std::size_t>(area_width) +
                        static_cast<std::size_t>(picture.x + x)] = colour;
        }
    }
    return shot;
}

decoded check_filled_stripes(const screenshot &area, const rect &picture) {
    decoded d;
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            if (!picture.contains(x, y) && !(area.at(x, y) == black)) {
                d.error = wrong(area, x, y, black, "outside the picture " + describe(picture));
                return d;
            }
        }
    }
    // This pixel has to be source row 0 unmixed, which holds for a picture at least 480 rows high.
    const int top = screen_colours::palette_index(area.at(picture.x, picture.y));
    if (top < 0) {
        d.error = "the picture's top-left pixel " + describe(area.at(picture.x, picture.y)) +
                  " is no palette colour";
        return d;
    }
    d.offset = (palette_size - top) % palette_size;
    for (int y = 0; y < picture.height; ++y) {
        const rgb8 expected = row_colour(y, picture.height, d.offset);
        for (int x = 0; x < picture.width; ++x) {
            if (!(area.at(picture.x + x, picture.y + y) == expected)) {
                d.error = wrong(area, picture.x + x, picture.y + y, expected,
                                "row " + std::to_string(y) + " of the picture at offset " +
                                    std::to_string(d.offset));
                return d;
            }
        }
    }
    d.ok = true;
    return d;
}

decoded wait_for_filled_stripes_on_root(const std::string &display, const rect &area,
                                        const rect &picture, std::chrono::milliseconds limit) {
    const std::unique_ptr<Display, int (*)(Display *)> xlib(XOpenDisplay(display.c_str()),
                                                            XCloseDisplay);
    decoded last;
    // Stands when the display cannot be opened or no read succeeds; a later failed read leaves the
    // previous check's result in place.
    last.error = "the screen could not be read";
    if (!xlib) {
        return last;
    }
    poll_until(limit, [&] {
        if (const auto shot = get_image(xlib.get(), DefaultRootWindow(xlib.get()), area)) {
            last = check_filled_stripes(*shot, picture);
        }
        return last.ok;
    });
    return last;
}

}  // namespace e2e

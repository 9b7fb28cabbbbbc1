// The picture read back from a compositor's screenshots, at the place the rules give it.
#include <algorithm>
#include <thread>

#include "wayland_harness.h"

namespace wl_e2e {

namespace {

using namespace std::chrono_literals;
using screen_colours::at_text;
using screen_colours::describe;
using screen_colours::expected_palette;
using screen_colours::palette_index;

constexpr int picture_width = 640;
constexpr int picture_height = 480;
constexpr int palette_size = 256;

// The colour source index `index` shows at rotation `offset`.
rgb8 shown_colour(int index, int offset) {
    return expected_palette()[static_cast<std::size_t>(
        ((index - offset) % palette_size + palette_size) % palette_size)];
}

// The screen pixel that shows the top-left corner of source pixel (sx, sy).
std::pair<int, int> corner_of(const placement &where, int sx, int sy) {
    if (where.scale >= 1) {
        return {where.x + sx * where.scale, where.y + sy * where.scale};
    }
    return {where.x + sx * where.width / picture_width,
            where.y + sy * where.height / picture_height};
}

// Whether every screen pixel that shows source pixel (sx, sy) has colour `c`.
std::string check_source_pixel(const screenshot &shot, const placement &where, int sx, int sy,
                               const rgb8 &c) {
    const auto [x, y] = corner_of(where, sx, sy);
    // Blown up, all of an s x s block; shrunk, the one screen pixel at its corner.
    const int side = std::max(where.scale, 1);
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            if (!(shot.at(x + i, y + j) == c)) {
                return "pixel " + at_text(x + i, y + j) + " is " + describe(shot.at(x + i, y + j)) +
                       ", not " + describe(c) + " of source pixel " + at_text(sx, sy);
            }
        }
    }
    return "";
}

std::string check_black_around(const screenshot &shot, const placement &where) {
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            const bool inside = x >= where.x && y >= where.y && x < where.x + where.width &&
                                y < where.y + where.height;
            if (!inside && !(shot.at(x, y) == rgb8{0, 0, 0})) {
                return "pixel " + at_text(x, y) + " outside the picture is " +
                       describe(shot.at(x, y)) + ", not black";
            }
        }
    }
    return "";
}

}  // namespace

decoded decode(const screenshot &shot, const placement &where, picture kind) {
    decoded d;
    if (where.x + where.width > shot.width || where.y + where.height > shot.height) {
        d.error = "the screenshot is only " + at_text(shot.width, shot.height);
        return d;
    }
    d.error = check_black_around(shot, where);
    if (!d.error.empty()) {
        return d;
    }
    // The rotation, from a source pixel whose index the picture fixes: the top-left one, 0 in
    // both pictures; the rings' centre pixel is 1.
    const auto [cx0, cy0] = corner_of(where, 0, 0);
    const int top_left = palette_index(shot.at(cx0, cy0));
    if (top_left < 0) {
        d.error = "pixel " + at_text(cx0, cy0) + " is " + describe(shot.at(cx0, cy0)) +
                  ", not a palette colour";
        return d;
    }
    d.offset = (palette_size - top_left) % palette_size;
    const auto expect = [&](int sx, int sy, int index) {
        if (d.error.empty()) {
            d.error = check_source_pixel(shot, where, sx, sy, shown_colour(index, d.offset));
        }
    };
    if (kind == picture::stripes && where.scale >= 1) {
        for (int sy = 0; sy < picture_height; ++sy) {
            for (int sx = 0; sx < picture_width; ++sx) {
                expect(sx, sy, sy % palette_size);
            }
        }
    } else if (kind == picture::stripes) {
        // Shrunk: screen row y shows source row y * 480 / height, the whole row one colour.
        for (int y = 0; y < where.height && d.error.empty(); ++y) {
            const rgb8 c = shown_colour(y * picture_height / where.height % palette_size, d.offset);
            for (int x = 0; x < where.width; ++x) {
                if (!(shot.at(where.x + x, where.y + y) == c)) {
                    d.error = "pixel " + at_text(where.x + x, where.y + y) + " is " +
                              describe(shot.at(where.x + x, where.y + y)) + ", not " + describe(c);
                    break;
                }
            }
        }
    } else if (where.scale >= 1) {
        const int cx = picture_width / 2;
        const int cy = picture_height / 2;
        for (int sx = 0; sx < picture_width; ++sx) {
            const int distance = std::abs(sx - cx);
            expect(sx, cy, distance > 255 ? cy % palette_size : std::max(distance, 1));
        }
        for (int sy = 0; sy < picture_height; ++sy) {
            expect(cx, sy, std::max(std::abs(sy - cy), 1));
            expect(0, sy, sy % palette_size);
            expect(picture_width - 1, sy, sy % palette_size);
        }
    } else {
        d.error = "the rings are only read back at a whole-number scale";
    }
    d.ok = d.error.empty();
    return d;
}

decoded wait_for(const compositor &on, const std::string &output, const placement &where,
                 picture kind, milliseconds limit) {
    decoded last;
    last.error = "no screenshot";
    for (const auto deadline = steady::now() + limit; steady::now() < deadline;) {
        if (const std::optional<screenshot> shot = on.capture(output)) {
            last = decode(*shot, where, kind);
            if (last.ok) {
                return last;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return last;
}

}  // namespace wl_e2e

#include "picture_decoding.h"

#include <allegro/palette.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace e2e {

namespace {

using screen_colours::at_text;
using screen_colours::palette_index;

constexpr int demo_width = 640;
constexpr int demo_height = 480;

// The rotation offset, from the top-left pixel, which shows palette index 0 in either picture;
// false, with the reason in `d`, when that pixel is no palette colour.
bool offset_from_top_left(const screenshot &shot, decoded &d) {
    const int top = palette_index(shot.at(0, 0));
    if (top < 0) {
        d.error = "top-left pixel " + describe(shot.at(0, 0)) + " is not a palette colour";
        return false;
    }
    d.offset = (PAL_SIZE - top) % PAL_SIZE;
    return true;
}

// A picture shown smaller than 640x480 samples the source: shown pixel p of n along an axis of
// the source's `full` comes from about p * full / n, the sampling phase unknown. Indices are
// compared along rows and columns with that much slack, after an offset found at the top-left.
struct sampled {
    const screenshot &shot;
    decoded d;
    int slack_x = 0;
    int slack_y = 0;

    explicit sampled(const screenshot &s) : shot(s) {
        slack_x = demo_width / shot.width + 2;
        slack_y = demo_height / shot.height + 2;
    }
    [[nodiscard]] int source_x(int x) const { return x * demo_width / shot.width; }
    [[nodiscard]] int source_y(int y) const { return y * demo_height / shot.height; }
    // Whether (x, y) shows about `index`, give or take `slack`.
    void expect(int x, int y, int index, int slack) {
        if (!d.error.empty()) {
            return;
        }
        const int shown = shown_index(shot, x, y, d.offset);
        const int apart = (shown - index + PAL_SIZE + PAL_SIZE / 2) % PAL_SIZE - PAL_SIZE / 2;
        if (shown < 0 || std::abs(apart) > slack) {
            d.error = "pixel " + at_text(x, y) + " of the reduced picture is " +
                      describe(shot.at(x, y)) + ", not within " + std::to_string(slack) +
                      " of index " + std::to_string(index) + " at offset " +
                      std::to_string(d.offset);
        }
    }
};

decoded decode_reduced_stripes(const screenshot &shot) {
    sampled s(shot);
    if (!offset_from_top_left(shot, s.d)) {
        return s.d;
    }
    for (int y = 0; y < shot.height && s.d.error.empty(); ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if (!(shot.at(x, y) == shot.at(0, y))) {
                s.d.error = "row " + std::to_string(y) + " is not one colour: pixel " +
                            at_text(x, y) + " is " + describe(shot.at(x, y));
                break;
            }
        }
        s.expect(0, y, s.source_y(y) % PAL_SIZE, s.slack_y);
    }
    s.d.ok = s.d.error.empty();
    return s.d;
}

decoded decode_reduced_rings(const screenshot &shot) {
    sampled s(shot);
    // The outer columns are stripes: the offset comes from the top-left as for the stripes.
    if (!offset_from_top_left(shot, s.d)) {
        return s.d;
    }
    for (int y = 0; y < shot.height; ++y) {
        s.expect(0, y, s.source_y(y) % PAL_SIZE, s.slack_y);
        s.expect(shot.width - 1, y, s.source_y(y) % PAL_SIZE, s.slack_y);
    }
    // Along the middle row and column, the ring index is the distance from the centre.
    const int slack = s.slack_x + s.slack_y;
    const int cy = shot.height / 2;
    const int cx = shot.width / 2;
    for (int x = 0; x < shot.width; ++x) {
        const int distance = std::abs(s.source_x(x) - demo_width / 2);
        if (distance < 255 - slack) {
            s.expect(x, cy, std::max(distance, 1), slack);
        } else if (distance > 255 + slack) {
            s.expect(x, cy, s.source_y(cy) % PAL_SIZE, slack);
        }
    }
    for (int y = 0; y < shot.height; ++y) {
        s.expect(cx, y, std::max(std::abs(s.source_y(y) - demo_height / 2), 1), slack);
    }
    s.d.ok = s.d.error.empty();
    return s.d;
}

}  // namespace

// The palette index that the screen's colour at (x, y) shows, given the rotation offset.
int shown_index(const screenshot &shot, int x, int y, int offset) {
    const int built = palette_index(shot.at(x, y));
    return built < 0 ? -1 : (built + offset) % PAL_SIZE;
}

decoded decode_stripes(const screenshot &shot) {
    if (shot.width != demo_width || shot.height != demo_height) {
        return decode_reduced_stripes(shot);
    }
    decoded d;
    if (!offset_from_top_left(shot, d)) {
        return d;
    }
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if (shown_index(shot, x, y, d.offset) != y % PAL_SIZE) {
                d.error = "pixel " + at_text(x, y) + " is " + describe(shot.at(x, y)) +
                          ", not index " + std::to_string(y % PAL_SIZE) + " at offset " +
                          std::to_string(d.offset);
                return d;
            }
        }
    }
    d.ok = true;
    return d;
}

decoded decode_rings(const screenshot &shot) {
    if (shot.width != demo_width || shot.height != demo_height) {
        return decode_reduced_rings(shot);
    }
    decoded d;
    const int cx = shot.width / 2;
    const int cy = shot.height / 2;
    const int centre = palette_index(shot.at(cx, cy));
    if (centre < 0) {
        d.error = "centre pixel " + describe(shot.at(cx, cy)) + " is not a palette colour";
        return d;
    }
    d.offset = (1 - centre + PAL_SIZE) % PAL_SIZE;
    auto expect = [&](int x, int y, int index) {
        if (d.error.empty() && shown_index(shot, x, y, d.offset) != index) {
            d.error = "pixel " + at_text(x, y) + " is " + describe(shot.at(x, y)) + ", not index " +
                      std::to_string(index) + " at offset " + std::to_string(d.offset);
        }
    };
    for (int x = 0; x < shot.width; ++x) {
        const int distance = std::abs(x - cx);
        expect(x, cy, distance > 255 ? cy % PAL_SIZE : std::max(distance, 1));
    }
    for (int y = 0; y < shot.height; ++y) {
        expect(cx, y, std::max(std::abs(y - cy), 1));
    }
    for (int y = 0; y < shot.height; ++y) {
        expect(0, y, y % PAL_SIZE);
        expect(shot.width - 1, y, y % PAL_SIZE);
    }
    d.ok = d.error.empty();
    return d;
}

}  // namespace e2e

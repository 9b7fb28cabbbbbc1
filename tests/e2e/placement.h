// Places on the screen, and where the 640x480 picture must be on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const rect &) const = default;
    [[nodiscard]] bool contains(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
};
std::string describe(const rect &r);

// Where the 640x480 picture goes on an area: scaled by the largest whole number s that fits,
// centred, black around it; an area smaller than the picture shows all of it scaled down to
// fit, the aspect kept (scale 0).
struct picture_layout {
    int scale = 0;
    rect picture;  // relative to the area
    bool operator==(const picture_layout &) const = default;
};

// The placement on an area of one size, worked out by hand from the rule above.
struct stated_placement {
    int width = 0;
    int height = 0;
    picture_layout layout;
};
// Every area size the cases show the picture on, and a few more around the rule's edges.
const std::vector<stated_placement> &stated_placements();
// The stated placement for an area of width x height; nullopt where none is stated, which a
// new case's area needs before its picture can be read.
std::optional<picture_layout> stated_layout(int width, int height);

}  // namespace e2e

// Places on the screen, and where the 640x480 picture must be on them.
#pragma once

#include <string>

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

// Where the 640x480 picture goes on an area of width x height: scaled by the largest whole
// number s that fits, centred, black around it; an area smaller than the picture shows all of it
// scaled down to fit, the aspect kept (scale 0).
struct picture_layout {
    int scale = 0;
    rect picture;  // relative to the area
};
picture_layout layout_for(int width, int height);

}  // namespace e2e

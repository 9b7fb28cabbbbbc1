#include "placement.h"

#include <algorithm>

#include "screen_colours.h"

namespace e2e {

namespace {

constexpr int demo_width = 640;
constexpr int demo_height = 480;

}  // namespace

std::string describe(const rect &r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + " at (" +
           screen_colours::at_text(r.x, r.y) + ")";
}

picture_layout layout_for(int width, int height) {
    picture_layout l;
    l.scale = std::min(width / demo_width, height / demo_height);
    int w = demo_width * l.scale;
    int h = demo_height * l.scale;
    if (l.scale == 0) {
        // Scaled down to fit, the aspect kept.
        w = std::min(width, height * demo_width / demo_height);
        h = std::min(height, width * demo_height / demo_width);
    }
    l.picture = {(width - w) / 2, (height - h) / 2, w, h};
    return l;
}

}  // namespace e2e

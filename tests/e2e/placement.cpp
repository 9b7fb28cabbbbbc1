#include "placement.h"

#include "screen_colours.h"

namespace e2e {

std::string describe(const rect &r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + " at (" +
           screen_colours::at_text(r.x, r.y) + ")";
}

const std::vector<stated_placement> &stated_placements() {
    static const std::vector<stated_placement> table = {
        // The picture's own size, x1 with nothing around it: Xvfb640x480, Xorg switched to
        // 640x480, a window at its first size.
        {640, 480, {1, {0, 0, 640, 480}}},
        // x1, as x2 would need 1280x960; (800 - 640) / 2 = 80 and (600 - 480) / 2 = 60 of black
        // on either side: Xvfb at its size for cases about starting and ending.
        {800, 600, {1, {80, 60, 640, 480}}},
        // x2 fills the width; (1024 - 960) / 2 = 32 above and below: sway's right output, the
        // window resized.
        {1280, 1024, {2, {0, 32, 1280, 960}}},
        // x2, as x3 would need 1440 rows; (1920 - 1280) / 2 = 320 each side, (1080 - 960) / 2 =
        // 60 above and below: Xvfb1920x1080, Xorg, XorgOpenbox, Xwayland and sway's left output.
        {1920, 1080, {2, {320, 60, 1280, 960}}},
        // sway's tiled window on its 1920x1080 output, less the borders and the title bar: x2,
        // (1916 - 1280) / 2 = 318 each side, and 93 rows over, the odd one below: 46 above.
        {1916, 1053, {2, {318, 46, 1280, 960}}},
        // x3 fills the height; (2560 - 1920) / 2 = 320 each side.
        {2560, 1440, {3, {320, 0, 1920, 1440}}},
        // x4, as x5 would need 2400 rows; (3840 - 2560) / 2 = 640 each side, (2160 - 1920) / 2 =
        // 120 above and below: Xvfb3840x2160.
        {3840, 2160, {4, {640, 120, 2560, 1920}}},
        // Smaller than the picture: all of it, halved to 320x240, fills Xvfb320x240,
        {320, 240, {0, {0, 0, 320, 240}}},
        // and is centred where the area is wider, (400 - 320) / 2 = 40 each side,
        {400, 240, {0, {40, 0, 320, 240}}},
        // or taller, (400 - 240) / 2 = 80 above and below.
        {320, 400, {0, {0, 80, 320, 240}}},
    };
    return table;
}

std::optional<picture_layout> stated_layout(int width, int height) {
    for (const stated_placement &p : stated_placements()) {
        if (p.width == width && p.height == height) {
            return p.layout;
        }
    }
    return std::nullopt;
}

}  // namespace e2e

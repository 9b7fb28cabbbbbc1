/*
 * Works out the rectangle a picture takes up in an area, in integer arithmetic throughout. Sizes
 * of zero or less stop at the entry point, so the divisions further on have positive divisors.
 * Either rule then settles a size no larger than the area, and centring comes last because the
 * margins depend on that size.
 */
#include "display/picture_fit.h"

#include <algorithm>
#include <numeric>

namespace display {

namespace {

picture_fit centred(picture_fit fit, int area_width, int area_height) {
    fit.x = (area_width - fit.width) / 2;
    fit.y = (area_height - fit.height) / 2;
    return fit;
}

picture_fit whole_fit(int area_width, int area_height, int picture_width, int picture_height) {
    picture_fit fit;
    // Zero as soon as one side is too short: 640x480 in 800x400 gives min(1, 0), so the picture
    // shrinks to 533x400 at x = 133.
    fit.scale = std::min(area_width / picture_width, area_height / picture_height);
    if (fit.scale >= 1) {
        fit.width = picture_width * fit.scale;
        fit.height = picture_height * fit.scale;
    } else if (static_cast<long long>(area_width) * picture_height <=
               static_cast<long long>(area_height) * picture_width) {
        // Narrower than the picture's shape: the width decides.
        fit.width = area_width;
        // Multiplied in 64 bits, since the product can overflow an int; a very flat picture keeps
        // one row where the division gives 0.
        fit.height = std::max(1, static_cast<int>(static_cast<long long>(area_width) *
                                                  picture_height / picture_width));
    } else {
        fit.height = area_height;
        fit.width = std::max(1, static_cast<int>(static_cast<long long>(area_height) *
                                                 picture_width / picture_height));
    }
    return centred(fit, area_width, area_height);
}

}  // namespace

picture_fit fit_picture(int area_width, int area_height, int picture_width, int picture_height,
                        scale_rule rule) {
    if (area_width <= 0 || area_height <= 0 || picture_width <= 0 || picture_height <= 0) {
        return {};
    }
    const int whole = std::min(area_width / picture_width, area_height / picture_height);
    if (rule == scale_rule::whole) {
        return whole_fit(area_width, area_height, picture_width, picture_height);
    }
    // The picture's shape in its smallest whole numbers, so that both sides stay exact.
    const int common = std::gcd(picture_width, picture_height);
    const int step_width = picture_width / common;
    const int step_height = picture_height / common;
    const int steps = std::min(area_width / step_width, area_height / step_height);
    if (steps == 0) {
        return whole_fit(area_width, area_height, picture_width, picture_height);
    }
    picture_fit fit;
    fit.width = step_width * steps;
    fit.height = step_height * steps;
    // 640x480 in 1920x1080 takes 360 steps of 4:3, so 1440 wide against 640 * 2, and is blended;
    // in 1280x960 its 320 steps match exactly.
    if (whole >= 1 && fit.width == picture_width * whole) {
        // Every source pixel an exact block: the whole-number fit, as fast.
        fit.scale = whole;
    } else {
        fit.by_area = true;
    }
    return centred(fit, area_width, area_height);
}

}  // namespace display

#include "display/picture_fit.h"

#include <algorithm>

namespace display {

picture_fit fit_picture(int area_width, int area_height, int picture_width, int picture_height) {
    picture_fit fit;
    if (area_width <= 0 || area_height <= 0 || picture_width <= 0 || picture_height <= 0) {
        return fit;
    }
    fit.scale = std::min(area_width / picture_width, area_height / picture_height);
    if (fit.scale >= 1) {
        fit.width = picture_width * fit.scale;
        fit.height = picture_height * fit.scale;
    } else if (static_cast<long long>(area_width) * picture_height <=
               static_cast<long long>(area_height) * picture_width) {
        // Narrower than the picture's shape: the width decides.
        fit.width = area_width;
        fit.height = std::max(1, static_cast<int>(static_cast<long long>(area_width) *
                                                  picture_height / picture_width));
    } else {
        fit.height = area_height;
        fit.width = std::max(1, static_cast<int>(static_cast<long long>(area_height) *
                                                 picture_width / picture_height));
    }
    fit.x = (area_width - fit.width) / 2;
    fit.y = (area_height - fit.height) / 2;
    return fit;
}

}  // namespace display

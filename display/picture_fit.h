// Where the program's picture goes on a monitor or window of any size: square pixels, the
// aspect kept, centred, black around it.
#pragma once

namespace display {

struct picture_fit {
    int x = 0;  // the picture's top-left corner in the area
    int y = 0;
    int width = 0;  // the picture's size on the area
    int height = 0;
    // The whole-number factor every source pixel is blown up by; 0 when the area is smaller
    // than the picture and it is shrunk to fit instead.
    int scale = 0;
    bool operator==(const picture_fit &) const = default;
};

// Scales a picture_width x picture_height picture by the largest whole number that fits the
// area, so that every source pixel is an exact square block and nothing is cropped; an area
// smaller than the picture shows all of it shrunk, aspect kept.
picture_fit fit_picture(int area_width, int area_height, int picture_width, int picture_height);

}  // namespace display

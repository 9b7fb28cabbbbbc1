// Where the program's picture goes on a monitor or window of any size: square pixels, the
// aspect kept, centred, black around it.
#pragma once

namespace display {

// How the picture is blown up to the area, as `[palcycle] scale` names it.
enum class scale_rule {
    whole,  // the largest whole number of screen pixels per source pixel
    fill,   // the largest rectangle of the picture's shape, sampled by area coverage
};

struct picture_fit {
    int x = 0;  // the picture's top-left corner in the area
    int y = 0;
    int width = 0;  // the picture's size on the area
    int height = 0;
    // The whole-number factor every source pixel is blown up by; 0 when the area is smaller
    // than the picture and it is shrunk to fit instead, or when it is filled by area coverage.
    int scale = 0;
    // Each screen pixel the area-weighted mean of the source pixels it covers: `fill` at a
    // size that no whole number gives.
    bool by_area = false;
    bool operator==(const picture_fit &) const = default;
};

// Under `whole`, scales a picture_width x picture_height picture by the largest whole number
// that fits the area, so that every source pixel is an exact square block and nothing is
// cropped; an area smaller than the picture shows all of it shrunk, aspect kept.
// Under `fill`, the picture's own shape reduced to its smallest whole numbers, w:h (4:3 for
// 640x480), times the largest k that fits: k = min(area_width / w, area_height / h), so the
// picture is kw x kh, exactly its shape, centred (the odd pixel of the margin right and below),
// sampled by area coverage at any size, larger or smaller than the picture. Where kw is a whole
// multiple of picture_width that is the whole-number fit itself; an area too small for even
// one w x h step (k = 0) gets the `whole` rule's fit.
picture_fit fit_picture(int area_width, int area_height, int picture_width, int picture_height,
                        scale_rule rule = scale_rule::whole);

}  // namespace display

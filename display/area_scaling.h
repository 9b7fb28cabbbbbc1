// The picture at any size by area coverage, for `[palcycle] scale = fill`: each screen pixel
// the area-weighted mean of the source pixels it covers, so a source pixel is a solid block
// and only the pixels on the seams between neighbours blend them.
#pragma once

#include "display/pixel_conversion.h"

namespace display {

// Writes the `fit.width` x `fit.height` picture at `target`. Each channel of a screen pixel,
// in the display's own channel width (the values of the pixel table's entries), is the mean of
// the covered source pixels' values weighted by the exact fractions of its area they cover,
// rounded to the nearest value, a half upwards. The weights depend on the sizes alone and are
// worked out once for each fit; the colours are mixed for each frame, as the palette moves.
// Uses `target.layout` for where each channel lies.
void convert_by_area(const source_picture &source, const pixel_table &table, const picture_fit &fit,
                     const target_picture &target);

}  // namespace display

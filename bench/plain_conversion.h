// The plain, obvious way to put the 8-bit picture on a true-colour screen at a whole-number
// scale: each source pixel looked up and stored `scale` times along its row, then that row
// copied to the block's other rows. The floor programs convert this way, apart from the
// program's own code, so that the benchmark holds the program's conversion against the plain one
// rather than against itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/pixel_conversion.h"

namespace plain {

// Writes `source` blown up `scale` times into `target`; a 16-bit target takes the low half of
// each table entry.
void convert(const display::source_picture &source, const display::pixel_table &table, int scale,
             const display::target_picture &target);

}  // namespace plain

// The picture read back from the screen the way a person sees it: where it is, at what scale,
// and which of the demo's pictures it is.
#pragma once

#include <optional>
#include <string>

#include "picture_decoding.h"
#include "placement.h"
#include "polling.h"
#include "x_client.h"

namespace e2e {

class demo_process;

// The picture read back from an area of the screen at the placement stated for the area's size
// (stated_layout). `picture` is 640x480, one pixel for each s x s block; for an area smaller than
// the picture, it is the picture as shown, at its reduced size.
struct picture_read {
    bool ok = false;
    std::string error;  // which pixel is wrong, and where the picture seems to be instead
    rect area;          // in root-window coordinates
    picture_layout layout;
    screenshot picture;
};
// Checks the black surround and that every s x s block is one colour.
picture_read read_picture(const screenshot &area, const picture_layout &layout);

// Screenshots until one decodes as the given picture; a screenshot can catch the screen
// between two palette loads, so one that mixes two offsets is taken again.
decoded wait_for_stripes(x_client &client, unsigned long window, milliseconds limit);
decoded wait_for_rings(x_client &client, unsigned long window, milliseconds limit);

// Waits for the program's window and its first picture; the window, or an explanation.
struct started {
    std::optional<unsigned long> window;
    std::string error;
};
started wait_for_first_picture(x_client &client, demo_process &demo);

}  // namespace e2e

// The device pixels a full-screen surface is drawn in on an output of a fractional scale, where
// the compositor tells only the output's mode and its logical size, not the scale itself.
#pragma once

#include <optional>

namespace wayland {

struct device_area {
    // The buffers' size: the output's mode, turned as the output is.
    int width = 0;
    int height = 0;
    // How much of a buffer, from its top-left corner, the compositor draws one buffer pixel to
    // a device pixel: at most the mode.
    int shown_width = 0;
    int shown_height = 0;
    bool operator==(const device_area &) const = default;
};

// For a surface as large as the output's logical size, on an output of `mode_width` x
// `mode_height` (turned as the output is), `logical_width` x `logical_height` and whole-number
// scale `whole_scale`: nullopt where that scale makes the mode exactly, as the buffer scale
// then shows every device pixel; otherwise the device area.
std::optional<device_area> fractional_output_area(int mode_width, int mode_height,
                                                  int logical_width, int logical_height,
                                                  int whole_scale);

}  // namespace wayland

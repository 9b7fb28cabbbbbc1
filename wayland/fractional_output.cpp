#include "wayland/fractional_output.h"

#include <algorithm>
#include <cstdint>

namespace wayland {

namespace {

struct fraction {
    std::int64_t numerator;
    std::int64_t denominator;  // above 0
};

bool less(const fraction &a, const fraction &b) {
    return a.numerator * b.denominator < b.numerator * a.denominator;
}

// `length` times `scale`, rounded half away from zero, as lengths in device pixels are.
int rounded_times(int length, const fraction &scale) {
    return static_cast<int>(
        (2 * static_cast<std::int64_t>(length) * scale.numerator + scale.denominator) /
        (2 * scale.denominator));
}

// The scales a compositor can have that gives the output a logical size of its mode over the
// scale, rounded down, as wlroots' do: above `mode / (logical + 1)`, at most `mode / logical`.
struct scale_range {
    fraction above;
    fraction at_most;
};

scale_range scales_giving(int mode, int logical) { return {{mode, logical + 1}, {mode, logical}}; }

// The device pixels a length of `logical` takes at every scale in `scales`: the compositor
// draws the surface at its logical size times the scale, rounded. Where the scales in the range
// give different lengths, the mode.
int drawn_length(int mode, int logical, const scale_range &scales) {
    // Rounding goes up with the scale, and the lowest scale is just above `scales.above`,
    // which, exact, rounds as what is just above it does.
    const int least = rounded_times(logical, scales.above);
    const int most = rounded_times(logical, scales.at_most);
    return least == most ? std::min(most, mode) : mode;
}

}  // namespace

std::optional<device_area> fractional_output_area(int mode_width, int mode_height,
                                                  int logical_width, int logical_height,
                                                  int whole_scale) {
    if (mode_width <= 0 || mode_height <= 0 || logical_width <= 0 || logical_height <= 0 ||
        (mode_width == logical_width * whole_scale &&
         mode_height == logical_height * whole_scale)) {
        return std::nullopt;
    }
    device_area area{mode_width, mode_height, mode_width, mode_height};
    const scale_range across = scales_giving(mode_width, logical_width);
    const scale_range down = scales_giving(mode_height, logical_height);
    // One scale makes both sides.
    const scale_range both = {less(across.above, down.above) ? down.above : across.above,
                              less(across.at_most, down.at_most) ? across.at_most : down.at_most};
    if (less(both.above, both.at_most)) {
        area.shown_width = drawn_length(mode_width, logical_width, both);
        area.shown_height = drawn_length(mode_height, logical_height, both);
    }
    return area;
}

}  // namespace wayland

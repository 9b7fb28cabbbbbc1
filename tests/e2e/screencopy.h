// The output's pixels exactly as the compositor composed them, through wlroots' screencopy
// protocol. grim resamples what it copies to the output's logical size times one scale for both
// sides, which at a fractional scale whose logical size was rounded blends rows or columns of
// its own; this copies the frame as it is.
#pragma once

#include <optional>
#include <string>

#include "screen_colours.h"

namespace wl_e2e {

// The first output of the compositor on `socket` in `runtime_dir`, in device pixels; nullopt
// where it cannot be copied.
std::optional<screen_colours::screenshot> copy_first_output(const std::string &runtime_dir,
                                                            const std::string &socket);

}  // namespace wl_e2e

// Where the program puts its 640x480 picture on a screen, by the program's own rule: the
// benchmark looks for the picture where the program shows it, rather than deciding that again.
#pragma once

#include "display/picture_fit.h"

namespace figures {

inline constexpr int picture_width = 640;
inline constexpr int picture_height = 480;

inline display::picture_fit picture_fit_on(int screen_width, int screen_height) {
    return display::fit_picture(screen_width, screen_height, picture_width, picture_height);
}

}  // namespace figures

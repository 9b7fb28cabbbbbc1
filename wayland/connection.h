// The program's one connection to a Wayland compositor, and why it cannot be made.
#pragma once

#include <string>

struct wl_display;

namespace wayland {

struct opened_connection {
    wl_display *display = nullptr;  // open, or null with `problem` saying why
    std::string problem;
};

// Connects to the compositor $WAYLAND_DISPLAY names, else to wayland-0 in $XDG_RUNTIME_DIR.
opened_connection connect_to_compositor();

}  // namespace wayland

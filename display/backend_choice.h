// Which window system the display speaks to: Wayland where a compositor is named or is the
// only session there is, X11 otherwise; the library's configuration file can force either.
#pragma once

#include <string>
#include <vector>

namespace display {

enum class window_system { wayland, x11 };

// As the configuration file names it, and as a message to the user does.
const char *name_of(window_system system);
const char *display_name_of(window_system system);

// What the choice depends on, as the environment and the configuration file give it.
struct backend_setting {
    bool wayland_display_set = false;    // WAYLAND_DISPLAY names a compositor
    bool runtime_has_wayland_0 = false;  // $XDG_RUNTIME_DIR/wayland-0 exists
    bool display_set = false;            // DISPLAY names an X server
    std::string forced;                  // `[palcycle] backend`: "wayland", "x11" or empty
};

struct backend_order {
    std::vector<window_system> to_try;  // first the choice, then the fallback, if any
    std::string problem;                // a forced value that names neither; `to_try` empty
};

backend_order choose_backends(const backend_setting &setting);

// The setting from this process's environment and the library's configuration file, found
// where the library looks for it: ~/.allegrorc, ~/allegro.cfg, /etc/allegrorc, /etc/allegro.cfg.
backend_setting current_backend_setting();

}  // namespace display

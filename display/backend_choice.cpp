/*
 * Turns the environment and the configuration file into an ordered list of window systems to try.
 * Gathering the facts and deciding on them are separate steps: the choice reads nothing but the
 * setting passed to it, so a setting filled in by hand gives the same answer.
 */
#include "display/backend_choice.h"

#include <unistd.h>

#include <cstdlib>

#include "display/config_file.h"

namespace display {

namespace {

// A variable that exists but is empty counts as not set.
bool set(const char *variable) {
    const char *value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

}  // namespace

const char *name_of(window_system system) {
    return system == window_system::wayland ? "wayland" : "x11";
}

const char *display_name_of(window_system system) {
    return system == window_system::wayland ? "Wayland" : "X11";
}

backend_order choose_backends(const backend_setting &setting) {
    const std::string forced = lower(setting.forced);
    if (forced == "wayland") {
        return {{window_system::wayland}, ""};
    }
    if (forced == "x11") {
        return {{window_system::x11}, ""};
    }
    if (!forced.empty()) {
        return {{},
                "the configuration's [palcycle] backend is \"" + shown_value(setting.forced) +
                    "\"; it can be wayland or x11"};
    }
    // A named compositor puts Wayland first even when DISPLAY is set. The socket alone does so
    // only without DISPLAY; with it, X11 leads and Wayland is the fallback.
    if (setting.wayland_display_set || (setting.runtime_has_wayland_0 && !setting.display_set)) {
        return {{window_system::wayland, window_system::x11}, ""};
    }
    if (setting.runtime_has_wayland_0) {
        return {{window_system::x11, window_system::wayland}, ""};
    }
    return {{window_system::x11}, ""};
}

backend_setting current_backend_setting() {
    backend_setting setting;
    setting.wayland_display_set = set("WAYLAND_DISPLAY");
    setting.display_set = set("DISPLAY");
    if (set("XDG_RUNTIME_DIR")) {
        const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/wayland-0";
        setting.runtime_has_wayland_0 = access(socket.c_str(), F_OK) == 0;
    }
    setting.forced = config_value(config_file_text(), "palcycle", "backend");
    return setting;
}

}  // namespace display

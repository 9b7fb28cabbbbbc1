#include "display/open_backend.h"

#include <poll.h>

#include <string>

#include "display/backend_choice.h"
#include "display/driver.h"
#include "display/messages.h"
#include "display/scale_setting.h"
#include "wayland/wayland_backend.h"
#include "x11/x11_backend.h"

namespace display {

namespace {

// Every window system there is a backend for, and how to reach it.
struct backend_entry {
    window_system system;
    std::unique_ptr<backend> (*connect)(std::string &problem);
};

constexpr backend_entry backends[] = {
    {window_system::wayland, wayland::connect},
    {window_system::x11, x11::connect},
};

std::unique_ptr<backend> connect(window_system system, std::string &problem) {
    for (const backend_entry &entry : backends) {
        if (entry.system == system) {
            return entry.connect(problem);
        }
    }
    problem = std::string("no backend for ") + display_name_of(system);
    return nullptr;
}

// A stop asked for while connecting ends the program at once, showing nothing: what was tried
// is no news then.
bool stop_asked() {
    pollfd wake{wake_fd(), POLLIN, 0};
    return wake.fd >= 0 && poll(&wake, 1, 0) > 0;
}

}  // namespace

std::unique_ptr<backend> open_backend() {
    // Read before anything is shown, as the backend is: a value that names no rule ends the
    // program here, not once a window is up.
    if (const scale_choice &scale = configured_scale(); !scale.problem.empty()) {
        say(scale.problem.c_str());
        return nullptr;
    }
    const backend_order order = choose_backends(current_backend_setting());
    if (order.to_try.empty()) {
        say(order.problem.c_str());
        return nullptr;
    }
    // Every attempt's cause in one line: a fallback that also fails is not a second error but
    // the end of the same one.
    std::string causes;
    for (const window_system system : order.to_try) {
        std::string problem;
        std::unique_ptr<backend> shown_by = connect(system, problem);
        const bool fallback = !causes.empty();
        if (shown_by) {
            if (fallback && !stop_asked()) {
                causes += std::string("; shown on ") + display_name_of(system) + " instead";
                say(causes.c_str());
            }
            return shown_by;
        }
        causes += fallback
                      ? std::string("; tried ") + display_name_of(system) + " instead: " + problem
                      : problem;
    }
    say(causes.c_str());
    return nullptr;
}

}  // namespace display

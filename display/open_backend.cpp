#include "display/open_backend.h"

#include <string>

#include "display/backend_choice.h"
#include "display/messages.h"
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

}  // namespace

std::unique_ptr<backend> open_backend() {
    const backend_order order = choose_backends(current_backend_setting());
    if (order.to_try.empty()) {
        say(order.problem.c_str());
        return nullptr;
    }
    for (std::size_t k = 0; k < order.to_try.size(); ++k) {
        std::string problem;
        if (std::unique_ptr<backend> shown_by = connect(order.to_try[k], problem)) {
            return shown_by;
        }
        if (k + 1 == order.to_try.size()) {
            say(problem.c_str());
        } else {
            const std::string line =
                problem + "; trying " + display_name_of(order.to_try[k + 1]) + " instead";
            say(line.c_str());
        }
    }
    return nullptr;
}

}  // namespace display

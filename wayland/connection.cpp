#include "wayland/connection.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "wayland/wayland_backend.h"

namespace wayland {

namespace {

// The library logs a protocol error on stderr itself, as a second line beside the program's
// own one, which says the same (the error, the interface and the object).
void keep_quiet(const char * /*format*/, va_list /*arguments*/) {}

}  // namespace

opened_connection connect_to_compositor() {
    wl_log_set_handler_client(keep_quiet);
    const char *named = std::getenv("WAYLAND_DISPLAY");
    const std::string where = named != nullptr && *named != '\0'
                                  ? std::string("WAYLAND_DISPLAY=") + named
                                  : std::string("wayland-0");
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if ((runtime == nullptr || *runtime == '\0') && (named == nullptr || named[0] != '/')) {
        return {nullptr, "cannot connect to the Wayland compositor at " + where +
                             ": XDG_RUNTIME_DIR is not set"};
    }
    errno = 0;
    wl_display *display = wl_display_connect(nullptr);
    if (display != nullptr) {
        return {display, ""};
    }
    const int error = errno;
    std::string problem = "cannot connect to the Wayland compositor at " + where;
    if (error != 0) {
        problem += std::string(": ") + std::strerror(error);
    }
    return {nullptr, problem};
}

std::unique_ptr<display::backend> connect(std::string &problem) {
    opened_connection opened = connect_to_compositor();
    problem = std::move(opened.problem);
    return opened.display != nullptr ? make_backend(opened.display) : nullptr;
}

}  // namespace wayland

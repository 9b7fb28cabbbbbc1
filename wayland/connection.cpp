#include "wayland/connection.h"

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "display/messages.h"
#include "wayland/wayland_backend.h"

namespace wayland {

namespace {

// The library logs a protocol error on stderr itself, as a second line beside the program's
// own one, which says the same (the error, the interface and the object).
void keep_quiet(const char * /*format*/, va_list /*arguments*/) {}

[[noreturn]] void exit_connection_lost() {
    display::say("lost the connection to the Wayland compositor");
    _exit(EXIT_FAILURE);
}

// The connection has failed: a protocol error the compositor reported, or a broken socket.
[[noreturn]] void exit_display_error(wl_display *display) {
    if (wl_display_get_error(display) == EPROTO) {
        const wl_interface *interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        char line[160];
        std::snprintf(line, sizeof line, "error %u on %s@%u", code,
                      interface != nullptr ? interface->name : "an unknown object", id);
        display::say("the Wayland compositor refused a request", line);
        _exit(EXIT_FAILURE);
    }
    exit_connection_lost();
}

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

void connection::dispatch_queued() {
    if (wl_display_dispatch_pending(display()) < 0) {
        exit_display_error(display());
    }
}

void connection::flush() {
    if (wl_display_flush(display()) < 0 && errno != EAGAIN) {
        exit_display_error(display());
    }
}

bool connection::read_events(int timeout_ms, int wake) {
    wl_display *const d = display();
    while (wl_display_prepare_read(d) != 0) {
        dispatch_queued();
    }
    // What cannot be sent now goes once the socket has room; the poll wakes for that too.
    const bool sent = wl_display_flush(d) >= 0;
    if (!sent && errno != EAGAIN) {
        wl_display_cancel_read(d);
        exit_display_error(d);
    }
    const auto display_events = static_cast<short>(POLLIN | (sent ? 0 : POLLOUT));
    pollfd fds[2] = {{wl_display_get_fd(d), display_events, 0}, {wake, POLLIN, 0}};
    const auto before = std::chrono::steady_clock::now();
    const int ready = poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
    last_read_waited_ =
        ready > 0 && std::chrono::steady_clock::now() - before > std::chrono::microseconds(200);
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(d) < 0) {
            exit_display_error(d);
        }
    } else {
        wl_display_cancel_read(d);
    }
    dispatch_queued();
    return wake >= 0 && ready > 0 && (fds[1].revents & POLLIN) != 0;
}

void connection::roundtrip() {
    bool done = false;
    static const wl_callback_listener listener = {
        .done = [](void *data, wl_callback *, std::uint32_t) {
            *static_cast<bool *>(data) = true;
        }};
    const owned<wl_callback> sync(wl_display_sync(display()));
    wl_callback_add_listener(sync.get(), &listener, &done);
    while (!done) {
        read_events(-1, -1);
    }
}

}  // namespace wayland

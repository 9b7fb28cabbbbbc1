#include "wayland/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "display/backend.h"
#include "display/messages.h"
#include "wayland/wayland_backend.h"

namespace wayland {

namespace {

// The library logs a protocol error on stderr itself, as a second line beside the program's
// own one, which says the same (the error, the interface and the object); and every other
// failure the program then reports in its own line.
void keep_quiet(const char * /*format*/, va_list /*arguments*/) {}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// The library reports a file descriptor the kernel could not pass on for want of a free one
// only as a message that came without it: whether the process can open one more tells.
bool no_descriptor_left(wl_display *display) {
    const int spare = fcntl(wl_display_get_fd(display), F_DUPFD_CLOEXEC, 0);
    if (spare < 0) {
        return out_of_descriptors(errno);
    }
    ::close(spare);
    return false;
}

[[noreturn]] void exit_connection_lost(const char *cause) {
    display::say("lost the connection to the Wayland compositor", cause);
    _exit(EXIT_FAILURE);
}

// The connection has failed: a protocol error the compositor reported, a broken socket, or
// memory or descriptors run out on the program's side.
[[noreturn]] void exit_display_error(wl_display *display) {
    const int error = wl_display_get_error(display);
    if (error == EPROTO) {
        const wl_interface *interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        char line[160];
        std::snprintf(line, sizeof line, "error %u on %s@%u", code,
                      interface != nullptr ? interface->name : "an unknown object", id);
        display::say("the Wayland compositor refused a request", line);
        _exit(EXIT_FAILURE);
    }
    if (error == ENOMEM) {
        display::exit_out_of_memory();
    }
    if (out_of_descriptors(error)) {
        exit_connection_lost(display::description(error));
    }
    exit_connection_lost(no_descriptor_left(display) ? display::description(EMFILE) : nullptr);
}

// A send found the compositor gone. What it said before it closed the connection, such as the
// error it refused a request with, may still wait on the socket: that, not the closing, is the
// cause to name. `read_prepared` says whether a read was prepared already.
[[noreturn]] void exit_after_failed_send(wl_display *display, bool read_prepared) {
    if (errno == EPIPE) {
        if (read_prepared || wl_display_prepare_read(display) == 0) {
            wl_display_read_events(display);
        }
        wl_display_dispatch_pending(display);
    } else if (read_prepared) {
        wl_display_cancel_read(display);
    }
    exit_display_error(display);
}

// "WAYLAND_DISPLAY=..." where the variable names the compositor, the library's default else.
std::string peer_named_by(const char *named) {
    return named != nullptr && *named != '\0'
               ? "WAYLAND_DISPLAY=" + display::said_back(named, display::longest_name_said)
               : std::string("wayland-0");
}

}  // namespace

opened_connection connect_to_compositor() {
    wl_log_set_handler_client(keep_quiet);
    const char *named = std::getenv("WAYLAND_DISPLAY");
    std::string peer = peer_named_by(named);
    const std::string cannot = "cannot connect to the Wayland compositor at " + peer;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if ((runtime == nullptr || *runtime == '\0') && (named == nullptr || named[0] != '/')) {
        return {nullptr, cannot + ": XDG_RUNTIME_DIR is not set", std::move(peer)};
    }
    errno = 0;
    wl_display *display = wl_display_connect(nullptr);
    if (display != nullptr) {
        return {display, "", std::move(peer)};
    }
    const int error = errno;
    if (error == ENOMEM) {
        display::exit_out_of_memory();
    }
    return {nullptr, error != 0 ? cannot + ": " + display::description(error) : cannot,
            std::move(peer)};
}

// A compositor that takes the connection but never answers is one the program cannot show
// anything on: the other window system, if there is one, is tried as for one not there at all.
std::unique_ptr<display::backend> connect(std::string &problem) try {
    opened_connection opened = connect_to_compositor();
    if (opened.display == nullptr) {
        problem = std::move(opened.problem);
        return nullptr;
    }
    connection to(opened.display, std::move(opened.peer));
    if (to.roundtrip_at_start(display::wake_fd()) == connection::waited::no_answer) {
        problem = to.no_answer_problem();
        return nullptr;
    }
    // Asked to stop meanwhile: the program ends by that signal, as soon as it looks, with
    // nothing said and nothing shown, rather than trying the other window system.
    return make_backend(std::move(to));
} catch (const std::bad_alloc &) {
    display::exit_out_of_memory();
}

void connection::dispatch_queued() {
    if (wl_display_dispatch_pending(display()) < 0) {
        exit_display_error(display());
    }
}

void connection::flush() {
    if (wl_display_flush(display()) < 0 && errno != EAGAIN) {
        exit_after_failed_send(display(), false);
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
        exit_after_failed_send(d, true);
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

connection::waited connection::roundtrip_at_start(int wake) {
    bool done = false;
    static const wl_callback_listener listener = {
        .done = [](void *data, wl_callback *, std::uint32_t) {
            *static_cast<bool *>(data) = true;
        }};
    const owned<wl_callback> sync(made(wl_display_sync(display())));
    wl_callback_add_listener(sync.get(), &listener, &done);
    return await_at_start([&done] { return done; }, wake);
}

std::string connection::no_answer_problem() const {
    return "the Wayland compositor at " + peer_ + " did not answer within " +
           std::to_string(start_up_patience.count()) + " seconds";
}

}  // namespace wayland

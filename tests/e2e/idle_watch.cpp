// Says when the compositor finds its seat idle, as a screen blanker would learn it:
//   idle_watch TIMEOUT_MS
// prints "ready" once it is watching, then "idled" and "resumed" as the compositor says them,
// each on a line of its own, until it is ended.
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ext-idle-notify-v1-client-protocol.h"

namespace {

// Filled by on_global during main's first roundtrip; a member still null after that was not
// announced by the compositor.
struct globals {
    wl_seat *seat = nullptr;
    ext_idle_notifier_v1 *notifier = nullptr;
};

void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
               std::uint32_t /*version*/) {
    auto *found = static_cast<globals *>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && found->seat == nullptr) {
        found->seat =
            static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0) {
        found->notifier = static_cast<ext_idle_notifier_v1 *>(
            wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
    }
}

void on_global_remove(void * /*data*/, wl_registry * /*registry*/, std::uint32_t /*name*/) {}

// libwayland aborts on an event whose handler is null, so removals get a handler that does
// nothing.
constexpr wl_registry_listener registry_listener = {on_global, on_global_remove};

void say(const char *what) {
    std::printf("%s\n", what);
    // Output to a pipe is fully buffered, so without the flush a reader would not see the line
    // when it happens.
    std::fflush(stdout);
}

void on_idled(void * /*data*/, ext_idle_notification_v1 * /*notification*/) { say("idled"); }
void on_resumed(void * /*data*/, ext_idle_notification_v1 * /*notification*/) { say("resumed"); }

constexpr ext_idle_notification_v1_listener notification_listener = {on_idled, on_resumed};

}  // namespace

int main(int argc, char **argv) {
    char *end = nullptr;
    const unsigned long timeout = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    // The argc test comes first because end stays null unless there is exactly one argument.
    // "500x" leaves end at the x and is refused; an empty argument gives 0 and is refused too.
    if (argc != 2 || *end != '\0' || timeout == 0) {
        std::fprintf(stderr, "usage: idle_watch TIMEOUT_MS\n");
        return 2;
    }
    wl_display *display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "idle_watch: cannot connect to the Wayland compositor\n");
        return 1;
    }
    globals found;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &found);
    wl_display_roundtrip(display);
    if (found.seat == nullptr || found.notifier == nullptr) {
        std::fprintf(stderr,
                     "idle_watch: the compositor offers no seat or no ext_idle_notifier_v1\n");
        return 1;
    }
    ext_idle_notification_v1 *notification = ext_idle_notifier_v1_get_idle_notification(
        found.notifier, static_cast<std::uint32_t>(timeout), found.seat);
    ext_idle_notification_v1_add_listener(notification, &notification_listener, nullptr);
    // When this returns the compositor has handled the request above, so a reader of "ready" can
    // time the idle period from that line.
    wl_display_roundtrip(display);
    say("ready");
    // Dispatch blocks for events and runs the handlers; it turns negative when the connection
    // fails, so leaving the loop is an error.
    while (wl_display_dispatch(display) >= 0) {
    }
    return 1;
}

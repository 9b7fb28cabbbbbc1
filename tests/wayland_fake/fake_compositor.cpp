/*
 * Runs a small Wayland server on a thread of its own and keeps what a client program last
 * committed, for tests to read. Requests store pending state in one server object; a surface
 * commit makes it current, and a new shared-memory buffer raises a serial that wait_for_commit
 * waits on. The loop dispatches under a mutex that the tests' calls take too, and a call that
 * queues an event then wakes the loop to have it sent. Setting up reports failure through
 * problem() instead of throwing, so a caller looks there before waiting for anything.
 */
#include "fake_compositor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "fractional-scale-v1-server-protocol.h"
#include "viewporter-server-protocol.h"
#include "xdg-output-unstable-v1-server-protocol.h"
#include "xdg-shell-server-protocol.h"

namespace fake_wl {

namespace {

constexpr int frame_interval_ms = 16;  // the beat frame callbacks are answered on: about 60 Hz
constexpr std::int32_t refresh_mhz = 60'000;
constexpr int idle_poll_ms = 100;  // the loop looks for a stop at least this often

// The plain function pointer type that the protocol tables hold. Having it as a template lets the
// conversion operators below deduce a request's arguments from the table entry being filled.
template <typename... A>
using handler = void (*)(A...);

// Stands in for the handler of a request whose effect no test looks at.
struct ignored {
    template <typename... A>
    operator handler<A...>() const {
        // A lambda without captures converts to a function pointer, so one object fits an entry of
        // any argument list.
        return [](A...) {};
    }
};

// Stands in for the handler of a request the program never makes and the fake has no answer
// to: the client is told so, as the compositor's own failing, rather than left with an object
// that does nothing.
struct unsupported {
    // The client and the resource stand ahead of the pack because the handler uses them; request
    // handlers start with these two. The posted error is fatal to the client's connection.
    template <typename... A>
    operator handler<wl_client *, wl_resource *, A...>() const {
        return [](wl_client *client, wl_resource *resource, A...) {
            wl_client_post_implementation_error(client,
                                                "the fake compositor does not offer "
                                                "that request on %s",
                                                wl_resource_get_class(resource));
        };
    }
};

// Where the resource was made with a destroy hook, this runs it, and the hook is what clears the
// server's pointer.
void destroy_resource(wl_client *, wl_resource *resource) { wl_resource_destroy(resource); }

// A buffer kept an eye on, forgotten when the program destroys it.
struct buffer_ref {
    wl_listener gone{};  // first, so that the listener leads back to its buffer_ref
    wl_resource *resource = nullptr;

    // Turns to another buffer, or to none when given null. The old one is forgotten first, since a
    // listener can be linked into one list at a time.
    void watch(wl_resource *buffer) {
        forget();
        resource = buffer;
        if (buffer != nullptr) {
            gone.notify = [](wl_listener *listener, void *) {
                // The cast holds because gone is the first member, so both share an address. The
                // buffer's listener list keeps that address, so a buffer_ref must stay where it is
                // while it watches.
                reinterpret_cast<buffer_ref *>(listener)->forget();
            };
            wl_resource_add_destroy_listener(buffer, &gone);
        }
    }
    void forget() {
        if (resource != nullptr) {
            wl_list_remove(&gone.link);
            // Leaves the link pointing at itself rather than at neighbours it no longer has.
            wl_list_init(&gone.link);
            resource = nullptr;
        }
    }
};

}  // namespace

// State shared by the loop's thread and the tests. The problem, the runtime directory and the
// socket name are settled before the thread starts and are read without the mutex; what requests
// change later is guarded by it. stopping is atomic because the loop reads it outside the lock.
struct server {
    explicit server(const options &chosen);
    ~server();
    void run();
    void wake() const;

    void commit();
    void configure();
    void take(wl_resource *buffer);
    void enter_outputs();
    void answer_frame_callbacks();
    [[nodiscard]] std::vector<std::uint32_t> read_pixels() const;

    options settings;
    std::string problem;
    std::string runtime_dir;
    std::string socket_name = "wayland-fake";
    wl_display *display = nullptr;
    wl_event_source *frame_timer = nullptr;
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Held by the loop while it dispatches, and by a test while it looks or acts.
    std::mutex mutex;
    // Notified when a shared-memory buffer is committed; the condition waited for is a higher
    // current.serial.
    std::condition_variable committed;

    // The program's objects: one surface and what hangs on it.
    wl_resource *wm_base = nullptr;
    // Like the other object pointers here, null until the program makes the object and null again
    // once its resource is destroyed.
    wl_resource *surface = nullptr;
    wl_resource *xdg_surface = nullptr;
    wl_resource *toplevel = nullptr;
    wl_resource *viewport = nullptr;
    wl_resource *fractional = nullptr;
    std::vector<wl_resource *> outputs;  // every binding of the one output
    // Whether the surface has had its first configure and its enter events. A new surface clears
    // both flags.
    bool configured = false;
    bool entered = false;
    std::uint32_t preferred_scale = 120;

    // The surface's pending state, which its commit makes current.
    buffer_ref pending_buffer;
    // Tells a commit with no attach, which keeps the current buffer, from one that attached null,
    // which takes it away. pending_buffer.resource is null in both cases.
    bool buffer_attached = false;
    int pending_scale = 1;
    // -1 means unset, as in the viewport protocol. Unlike the buffer and the callbacks, the scale
    // and these sizes stay pending after a commit, so they hold for later commits until changed.
    int pending_destination_width = -1;
    int pending_destination_height = -1;
    int pending_source_width = -1;
    int pending_source_height = -1;
    std::vector<wl_resource *> pending_callbacks;
    std::vector<wl_resource *> due_callbacks;  // answered at the next beat
    // Held until the next buffer replaces it, as a compositor that shows it would.
    buffer_ref current_buffer;
    shown current;  // without its pixels, read only when a test asks
};

namespace {

// Works for resources made by make_resource, which stores the server as their user data. A wl_shm
// buffer is made by libwayland and must not be passed here.
server *of(wl_resource *resource) {
    return static_cast<server *>(wl_resource_get_user_data(resource));
}

// Returns null after telling the client that memory ran out. requests may be null for an object
// that takes none, such as a callback. The gone hook runs however the resource ends, by request or
// by the client's disconnecting, so the pointers it clears do not dangle.
wl_resource *make_resource(wl_client *client, const wl_interface &interface, int version,
                           std::uint32_t id, const void *requests, server *owner,
                           wl_resource_destroy_func_t gone = nullptr) {
    wl_resource *resource = wl_resource_create(client, &interface, version, id);
    if (resource == nullptr) {
        wl_client_post_no_memory(client);
        return nullptr;
    }
    wl_resource_set_implementation(resource, requests, owner, gone);
    return resource;
}

// A new object of the same version as the one whose request makes it.
wl_resource *make_child(wl_resource *parent, const wl_interface &interface, std::uint32_t id,
                        const void *requests, wl_resource_destroy_func_t gone = nullptr) {
    return make_resource(wl_resource_get_client(parent), interface, wl_resource_get_version(parent),
                         id, requests, of(parent), gone);
}

// Erasing from both lists saves knowing whether the callback's commit has come yet; where it is
// not found, nothing happens.
void forget_callback(wl_resource *callback) {
    std::erase(of(callback)->pending_callbacks, callback);
    std::erase(of(callback)->due_callbacks, callback);
}

// Attach, frame and buffer scale touch pending state alone; commit is what makes it current.
// Damage is ignored because a test reads the whole buffer.
const struct wl_surface_interface surface_requests = {
    .destroy = destroy_resource,
    .attach =
        [](wl_client *, wl_resource *resource, wl_resource *buffer, std::int32_t, std::int32_t) {
            // Watched from here on, because the program may destroy the buffer before it commits;
            // the commit then takes null.
            of(resource)->pending_buffer.watch(buffer);
            of(resource)->buffer_attached = true;
        },
    .damage = ignored{},
    .frame =
        [](wl_client *, wl_resource *resource, std::uint32_t id) {
            if (wl_resource *callback =
                    make_resource(wl_resource_get_client(resource), wl_callback_interface, 1, id,
                                  nullptr, of(resource), forget_callback)) {
                of(resource)->pending_callbacks.push_back(callback);
            }
        },
    .set_opaque_region = ignored{},
    .set_input_region = ignored{},
    .commit = [](wl_client *, wl_resource *resource) { of(resource)->commit(); },
    .set_buffer_transform = ignored{},
    .set_buffer_scale = [](wl_client *, wl_resource *resource,
                           std::int32_t scale) { of(resource)->pending_scale = scale; },
    .damage_buffer = ignored{},
    .offset = ignored{}};

const struct wl_compositor_interface compositor_requests = {
    .create_surface =
        [](wl_client *, wl_resource *resource, std::uint32_t id) {
            server *s = of(resource);
            s->surface = make_child(resource, wl_surface_interface, id, &surface_requests,
                                    [](wl_resource *gone) { of(gone)->surface = nullptr; });
            // A new surface has to be configured and told of its output afresh.
            s->configured = false;
            s->entered = false;
        },
    .create_region = unsupported{}};

// What the program asks of its window changes nothing: configure() announces it as fullscreen and
// activated regardless.
const struct xdg_toplevel_interface toplevel_requests = {.destroy = destroy_resource,
                                                         .set_parent = ignored{},
                                                         .set_title = ignored{},
                                                         .set_app_id = ignored{},
                                                         .show_window_menu = ignored{},
                                                         .move = ignored{},
                                                         .resize = ignored{},
                                                         .set_max_size = ignored{},
                                                         .set_min_size = ignored{},
                                                         .set_maximized = ignored{},
                                                         .unset_maximized = ignored{},
                                                         .set_fullscreen = ignored{},
                                                         .unset_fullscreen = ignored{},
                                                         .set_minimized = ignored{}};

const struct xdg_surface_interface xdg_surface_requests = {
    .destroy = destroy_resource,
    .get_toplevel =
        [](wl_client *, wl_resource *resource, std::uint32_t id) {
            // No configure goes out here. It waits for the surface's next commit, which finds
            // toplevel set and configured still false.
            of(resource)->toplevel =
                make_child(resource, xdg_toplevel_interface, id, &toplevel_requests,
                           [](wl_resource *gone) { of(gone)->toplevel = nullptr; });
        },
    .get_popup = unsupported{},
    .set_window_geometry = ignored{},
    .ack_configure = ignored{}};

const struct xdg_wm_base_interface wm_base_requests = {
    .destroy = destroy_resource,
    .create_positioner = unsupported{},
    .get_xdg_surface =
        [](wl_client *, wl_resource *resource, std::uint32_t id, wl_resource *) {
            of(resource)->xdg_surface =
                make_child(resource, xdg_surface_interface, id, &xdg_surface_requests,
                           [](wl_resource *gone) { of(gone)->xdg_surface = nullptr; });
        },
    .pong = ignored{}};

const struct wp_viewport_interface viewport_requests = {
    .destroy = destroy_resource,
    .set_source =
        [](wl_client *, wl_resource *resource, wl_fixed_t, wl_fixed_t, wl_fixed_t width,
           wl_fixed_t height) {
            // A wl_fixed_t counts 256ths and the fraction is dropped: a width of 2559 arrives as
            // 655104 and is stored as 2559, and the protocol's -1.0 for unset becomes -1. The
            // source's x and y are not kept.
            of(resource)->pending_source_width = wl_fixed_to_int(width);
            of(resource)->pending_source_height = wl_fixed_to_int(height);
        },
    .set_destination =
        [](wl_client *, wl_resource *resource, std::int32_t width, std::int32_t height) {
            of(resource)->pending_destination_width = width;
            of(resource)->pending_destination_height = height;
        }};

const struct wp_viewporter_interface viewporter_requests = {
    .destroy = destroy_resource,
    .get_viewport = [](wl_client *, wl_resource *resource, std::uint32_t id, wl_resource *) {
        of(resource)->viewport = make_child(resource, wp_viewport_interface, id, &viewport_requests,
                                            [](wl_resource *gone) {
                                                // The viewport's state goes with it, at the next
                                                // commit.
                                                of(gone)->viewport = nullptr;
                                                of(gone)->pending_destination_width = -1;
                                                of(gone)->pending_destination_height = -1;
                                                of(gone)->pending_source_width = -1;
                                                of(gone)->pending_source_height = -1;
                                            });
    }};

const struct wp_fractional_scale_v1_interface fractional_requests = {.destroy = destroy_resource};

const struct wp_fractional_scale_manager_v1_interface fractional_manager_requests = {
    .destroy = destroy_resource,
    .get_fractional_scale = [](wl_client *, wl_resource *resource, std::uint32_t id,
                               wl_resource *) {
        server *s = of(resource);
        s->fractional =
            make_child(resource, wp_fractional_scale_v1_interface, id, &fractional_requests,
                       [](wl_resource *gone) { of(gone)->fractional = nullptr; });
        // The scale is told at once, in 120ths, so 180 means 1.5. It comes from preferred_scale
        // rather than the settings, so an object made after set_preferred_scale hears the newer
        // value.
        if (s->fractional != nullptr) {
            wp_fractional_scale_v1_send_preferred_scale(s->fractional, s->preferred_scale);
        }
    }};

const struct wl_seat_interface seat_requests = {.get_pointer = unsupported{},
                                                .get_keyboard = unsupported{},
                                                .get_touch = unsupported{},
                                                .release = destroy_resource};

const struct wl_output_interface output_requests = {.release = destroy_resource};

// The bind functions get the server as data, from wl_global_create, and the version the client
// chose, which is at most the one advertised.
void bind_compositor(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
    make_resource(client, wl_compositor_interface, static_cast<int>(version), id,
                  &compositor_requests, static_cast<server *>(data));
}

void bind_wm_base(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
    // Kept so that post_error can raise an error on it.
    static_cast<server *>(data)->wm_base = make_resource(
        client, xdg_wm_base_interface, static_cast<int>(version), id, &wm_base_requests,
        static_cast<server *>(data), [](wl_resource *gone) { of(gone)->wm_base = nullptr; });
}

void bind_viewporter(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
    make_resource(client, wp_viewporter_interface, static_cast<int>(version), id,
                  &viewporter_requests, static_cast<server *>(data));
}

void bind_fractional_manager(wl_client *client, void *data, std::uint32_t version,
                             std::uint32_t id) {
    make_resource(client, wp_fractional_scale_manager_v1_interface, static_cast<int>(version), id,
                  &fractional_manager_requests, static_cast<server *>(data));
}

// A seat with neither keyboard nor pointer: the tests end the program by signal.
void bind_seat(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
    wl_resource *seat = make_resource(client, wl_seat_interface, static_cast<int>(version), id,
                                      &seat_requests, static_cast<server *>(data));
    if (seat == nullptr) {
        return;
    }
    // No capabilities, so a program that follows the protocol does not ask for the devices that
    // seat_requests refuses.
    wl_seat_send_capabilities(seat, 0);
    if (version >= WL_SEAT_NAME_SINCE_VERSION) {
        wl_seat_send_name(seat, "seat0");
    }
}

void bind_output(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
    server *s = static_cast<server *>(data);
    wl_resource *output =
        make_resource(client, wl_output_interface, static_cast<int>(version), id, &output_requests,
                      s, [](wl_resource *gone) { std::erase(of(gone)->outputs, gone); });
    if (output == nullptr) {
        return;
    }
    s->outputs.push_back(output);
    const options &o = s->settings;
    wl_output_send_geometry(output, 0, 0, 600, 340, WL_OUTPUT_SUBPIXEL_UNKNOWN, "fake", "fake",
                            o.output_transform);
    // The mode is told as it is before the transform: a 2560x1440 output turned a quarter still
    // says 2560x1440, and the swapped sides show in the logical size.
    wl_output_send_mode(output, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, o.output_width,
                        o.output_height, refresh_mhz);
    // A client that bound an older version does not know the later events, and sending one would
    // break its connection.
    if (version >= WL_OUTPUT_SCALE_SINCE_VERSION) {
        wl_output_send_scale(output, o.output_scale);
    }
    if (version >= WL_OUTPUT_DONE_SINCE_VERSION) {
        wl_output_send_done(output);
    }
}

const struct zxdg_output_v1_interface xdg_output_requests = {.destroy = destroy_resource};

const struct zxdg_output_manager_v1_interface xdg_output_manager_requests = {
    .destroy = destroy_resource,
    .get_xdg_output = [](wl_client *, wl_resource *resource, std::uint32_t id,
                         wl_resource *output) {
        // The child takes the manager's version, so the client's choice when binding decides below
        // which done event it gets.
        wl_resource *xdg = make_child(resource, zxdg_output_v1_interface, id, &xdg_output_requests);
        if (xdg == nullptr) {
            return;
        }
        const options &o = of(resource)->settings;
        zxdg_output_v1_send_logical_position(xdg, 0, 0);
        zxdg_output_v1_send_logical_size(xdg, o.logical_width, o.logical_height);
        // From version 3, the output's own done ends the description.
        if (wl_resource_get_version(xdg) >= 3) {
            if (wl_resource_get_version(output) >= WL_OUTPUT_DONE_SINCE_VERSION) {
                wl_output_send_done(output);
            }
        } else {
            // Versions 1 and 2 wait for this object's own done.
            zxdg_output_v1_send_done(xdg);
        }
    }};

void bind_xdg_output_manager(wl_client *client, void *data, std::uint32_t version,
                             std::uint32_t id) {
    make_resource(client, zxdg_output_manager_v1_interface, static_cast<int>(version), id,
                  &xdg_output_manager_requests, static_cast<server *>(data));
}

// Called from within the loop's dispatch, so the mutex is already held. An event loop timer fires
// once per arming, so it is set again each time or the beat would stop.
int on_frame_beat(void *data) {
    server *s = static_cast<server *>(data);
    s->answer_frame_callbacks();
    wl_event_source_timer_update(s->frame_timer, frame_interval_ms);
    return 0;
}

}  // namespace

// Each failure sets problem and returns before the thread is started; the destructor then clears
// away whatever had been made.
server::server(const options &chosen) : settings(chosen), preferred_scale(chosen.preferred_scale) {
    char pattern[] = "/tmp/palcycle-fake-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        problem = std::string("cannot make a runtime directory: ") + std::strerror(errno);
        return;
    }
    runtime_dir = pattern;
    display = wl_display_create();
    // Non-blocking, because run() reads it after every poll, also when the poll ended for another
    // reason and there is nothing to read.
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (display == nullptr || wake_fd < 0) {
        problem = "cannot make the compositor's display";
        return;
    }
    const std::string path = runtime_dir + "/" + socket_name;
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated even if it is
    // cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The socket must be bound and listening before the display takes it. Once added it belongs to
    // the display, which closes it; on failure it is closed here.
    if (listening < 0 ||
        bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(listening, 8) != 0 || wl_display_add_socket_fd(display, listening) != 0) {
        // The text of errno is taken before close, which could change it.
        problem = "cannot listen on " + path + ": " + std::strerror(errno);
        if (listening >= 0) {
            ::close(listening);
        }
        return;
    }
    wl_display_init_shm(display);
    // The number is the highest version a client may bind. Raising one means having handlers for
    // the requests that version adds and sending its events.
    wl_global_create(display, &wl_compositor_interface, 4, this, bind_compositor);
    wl_global_create(display, &xdg_wm_base_interface, 1, this, bind_wm_base);
    wl_global_create(display, &wl_output_interface, 3, this, bind_output);
    wl_global_create(display, &wl_seat_interface, 5, this, bind_seat);
    // An option that is off leaves the global out altogether, so the program finds the protocol
    // missing from the registry.
    if (settings.viewporter) {
        wl_global_create(display, &wp_viewporter_interface, 1, this, bind_viewporter);
    }
    if (settings.fractional_scale) {
        wl_global_create(display, &wp_fractional_scale_manager_v1_interface, 1, this,
                         bind_fractional_manager);
    }
    if (settings.xdg_output) {
        wl_global_create(display, &zxdg_output_manager_v1_interface, 3, this,
                         bind_xdg_output_manager);
    }
    frame_timer = wl_event_loop_add_timer(wl_display_get_event_loop(display), on_frame_beat, this);
    wl_event_source_timer_update(frame_timer, frame_interval_ms);
    // Started last, with everything it uses in place. From here on the display and its event loop
    // are used under the mutex, until the destructor has joined the thread.
    thread = std::thread([this] { run(); });
}

server::~server() {
    if (thread.joinable()) {
        // Set before the wake, so that the loop finds it true as soon as its poll returns.
        stopping = true;
        wake();
        thread.join();
    }
    if (frame_timer != nullptr) {
        // The timer belongs to the display's event loop, so it goes while that loop still exists.
        wl_event_source_remove(frame_timer);
    }
    if (display != nullptr) {
        // Destroying the display does not destroy its clients. Their resources go first, while the
        // members that the destroy hooks and buffer listeners change are still alive.
        wl_display_destroy_clients(display);
        wl_display_destroy(display);
    }
    if (wake_fd >= 0) {
        ::close(wake_fd);
    }
    if (!runtime_dir.empty()) {
        std::error_code ignored_error;
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::filesystem::remove_all(runtime_dir, ignored_error);
    }
}

// The mutex is held while requests are handled and events flushed, and released for the poll, so a
// test can get in while the loop is idle.
void server::run() {
    pollfd ready[2] = {{wl_event_loop_get_fd(wl_display_get_event_loop(display)), POLLIN, 0},
                       {wake_fd, POLLIN, 0}};
    while (!stopping) {
        {
            const std::lock_guard lock(mutex);
            // A timeout of 0 handles what is ready and returns, so the lock is not held while
            // waiting; the waiting is done by the poll below.
            wl_event_loop_dispatch(wl_display_get_event_loop(display), 0);
            wl_display_flush_clients(display);
        }
        poll(ready, 2, idle_poll_ms);
        std::uint64_t count = 0;
        // Reading sets the eventfd's count back to 0. Left unread, it would make each later poll
        // return at once.
        [[maybe_unused]] const ssize_t drained = read(wake_fd, &count, sizeof count);
    }
}

// Adds one to the eventfd's count, which ends the loop's poll, or its next one if it is busy.
// Several wakes before the loop reads count as one.
void server::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd, &one, sizeof one);
}

// Runs in the loop's dispatch with the mutex held, so a test sees the whole commit or none of it.
// A commit without a new buffer updates the scale and the viewport sizes but not the serial, and
// so does not end a wait_for_commit.
void server::commit() {
    current.buffer_scale = pending_scale;
    current.has_viewport = viewport != nullptr;
    current.destination_width = pending_destination_width;
    current.destination_height = pending_destination_height;
    current.source_width = pending_source_width;
    current.source_height = pending_source_height;
    // Added to the list rather than replacing it: commits may come faster than the beat, and
    // callbacks from earlier ones are still to be answered.
    due_callbacks.insert(due_callbacks.end(), pending_callbacks.begin(), pending_callbacks.end());
    pending_callbacks.clear();
    if (toplevel != nullptr && !configured) {
        // The first commit of a new toplevel asks for its first configure.
        configure();
    }
    if (buffer_attached) {
        buffer_attached = false;
        take(pending_buffer.resource);
        pending_buffer.forget();
    }
}

// Gives the toplevel the output's logical size, not its mode: 1706x960 for a 2560x1440 output at
// 1.5. The xdg_surface event comes last because it closes the set of changes and carries the
// serial to acknowledge.
void server::configure() {
    wl_array states;
    wl_array_init(&states);
    for (const std::uint32_t state :
         {XDG_TOPLEVEL_STATE_FULLSCREEN, XDG_TOPLEVEL_STATE_ACTIVATED}) {
        // wl_array_add gives null when memory runs out; the state is then left out.
        if (void *slot = wl_array_add(&states, sizeof state)) {
            std::memcpy(slot, &state, sizeof state);
        }
    }
    xdg_toplevel_send_configure(toplevel, settings.logical_width, settings.logical_height, &states);
    wl_array_release(&states);
    xdg_surface_send_configure(xdg_surface, wl_display_next_serial(display));
    configured = true;
}

// Makes the buffer current and hands the one it replaces back to the program. The same buffer
// committed again is not released, as it is still on show. One the program has destroyed was
// already forgotten by its listener, so no release is sent to it.
void server::take(wl_resource *buffer) {
    if (current_buffer.resource != nullptr && current_buffer.resource != buffer) {
        wl_buffer_send_release(current_buffer.resource);
    }
    current_buffer.watch(buffer);
    wl_shm_buffer *shm = buffer != nullptr ? wl_shm_buffer_get(buffer) : nullptr;
    // With a null buffer, or one that is not shared memory, the serial and the last size stay as
    // they were and no waiter is notified.
    if (shm == nullptr) {
        return;
    }
    // Counts commits of buffers, not distinct buffers: the same one attached and committed again
    // raises it too.
    ++current.serial;
    current.width = wl_shm_buffer_get_width(shm);
    current.height = wl_shm_buffer_get_height(shm);
    current.format = wl_shm_buffer_get_format(shm);
    enter_outputs();
    committed.notify_all();
}

// Once the surface is shown, it is on the one output.
void server::enter_outputs() {
    if (entered || surface == nullptr) {
        return;
    }
    for (wl_resource *output : outputs) {
        // An event can name only objects of the client it goes to, so bindings made by another
        // client are passed over.
        if (wl_resource_get_client(output) == wl_resource_get_client(surface)) {
            wl_surface_send_enter(surface, output);
        }
    }
    entered = true;
}

void server::answer_frame_callbacks() {
    if (!settings.frame_callbacks) {
        return;  // held until the program destroys them
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Milliseconds from an arbitrary start, cut to the 32 bits the event carries, so the value
    // wraps round after about 49.7 days.
    const auto ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // The member is emptied before the walk, because destroying a callback runs forget_callback,
    // which erases from due_callbacks; erasing from the list being walked would spoil the
    // iteration.
    for (wl_resource *callback : std::exchange(due_callbacks, {})) {
        wl_callback_send_done(callback, ms);
        wl_resource_destroy(callback);
    }
}

// Needs the mutex held, so that the buffer cannot be replaced or destroyed during the copy. Empty
// when there is no current shared-memory buffer. Pixels are taken to be four bytes each.
std::vector<std::uint32_t> server::read_pixels() const {
    wl_shm_buffer *shm =
        current_buffer.resource != nullptr ? wl_shm_buffer_get(current_buffer.resource) : nullptr;
    if (shm == nullptr) {
        return {};
    }
    const auto width = static_cast<std::size_t>(wl_shm_buffer_get_width(shm));
    const auto height = static_cast<std::size_t>(wl_shm_buffer_get_height(shm));
    const auto stride = static_cast<std::size_t>(wl_shm_buffer_get_stride(shm));
    std::vector<std::uint32_t> pixels(width * height);
    // Between begin and end, libwayland catches the fault raised if the client has shrunk the
    // memory behind the buffer, and reports it as that client's error.
    wl_shm_buffer_begin_access(shm);
    const auto *rows = static_cast<const std::uint8_t *>(wl_shm_buffer_get_data(shm));
    for (std::size_t y = 0; y < height; ++y) {
        // Copied row by row because the stride is in bytes and may be more than width * 4; the
        // result is packed, with pixel (x, y) at y * width + x.
        std::memcpy(pixels.data() + y * width, rows + y * stride, width * sizeof(std::uint32_t));
    }
    wl_shm_buffer_end_access(shm);
    // The X byte is the program's to fill as it likes.
    for (std::uint32_t &p : pixels) {
        p &= 0x00ffffff;
    }
    return pixels;
}

compositor::compositor(const options &settings) : server_(std::make_unique<server>(settings)) {}

// Defined here because the unique_ptr needs the complete server type to delete it.
compositor::~compositor() = default;

const std::string &compositor::problem() const { return server_->problem; }
const std::string &compositor::runtime_dir() const { return server_->runtime_dir; }
const std::string &compositor::socket_name() const { return server_->socket_name; }

// Pass the serial of the last result as after to wait for a later buffer. One that has already
// come is returned without waiting, and if several came, the newest is. Gives nullopt once the
// limit has passed.
std::optional<shown> compositor::wait_for_commit(unsigned long long after,
                                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(server_->mutex);
    // The wait lets go of the mutex, without which the loop could not dispatch the commit being
    // waited for.
    if (!server_->committed.wait_for(lock, limit,
                                     [&] { return server_->current.serial > after; })) {
        return std::nullopt;
    }
    shown now = server_->current;
    // Read under the same lock as the copy above, so sizes and pixels agree. They are empty if the
    // program has destroyed or detached the buffer since.
    now.pixels = server_->read_pixels();
    return now;
}

// The value is kept even when the program has no fractional-scale object yet; one made later is
// told it on creation.
void compositor::set_preferred_scale(std::uint32_t scale_120ths) {
    {
        const std::lock_guard lock(server_->mutex);
        server_->preferred_scale = scale_120ths;
        if (server_->fractional != nullptr) {
            wp_fractional_scale_v1_send_preferred_scale(server_->fractional, scale_120ths);
        }
    }
    // The event is only queued until the loop flushes it; without the wake that could take up to
    // the poll's 100 ms. It comes after the lock is released, so the loop need not wait for it.
    server_->wake();
}

// Raises a protocol error on the surface or the wm_base, which ends the client's connection.
// Returns the object's class and id, for comparing with what the program reports, or nullopt with
// nothing sent when the object does not exist.
std::optional<refused_object> compositor::post_error(culprit on, std::uint32_t code) {
    std::optional<refused_object> refused;
    {
        const std::lock_guard lock(server_->mutex);
        wl_resource *object = on == culprit::surface ? server_->surface : server_->wm_base;
        if (object == nullptr) {
            return std::nullopt;
        }
        refused = refused_object{wl_resource_get_class(object), wl_resource_get_id(object)};
        wl_resource_post_error(object, code, "refused by the test");
    }
    server_->wake();
    return refused;
}

}  // namespace fake_wl

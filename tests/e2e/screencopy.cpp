/*
 * Connects to a compositor as a separate Wayland client, asks for one copy of one output and turns
 * the shared memory it gets back into a row-by-row RGB picture. Everything passes through one
 * `copying` on the stack of copy_first_output: the registry callback fills in the globals, the
 * buffer event makes the memory and sends the copy request, and ready or failed sets `done`, which
 * ends the dispatch loop. The callbacks run only inside the roundtrip and dispatch calls, so the
 * state needs no lock. Decoding has to come before the mapping is released.
 */
#include "screencopy.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace wl_e2e {

namespace {

// zwlr_screencopy_manager_v1 and zwlr_screencopy_frame_v1 at version 1, as wlroots' protocol
// describes them; this machine has no copy of its description to generate them from.
extern const wl_interface frame_interface;

// One entry per argument of the signature: for "nio" the new frame's interface, null for the plain
// integer, then the output's interface.
const wl_interface *capture_output_types[] = {&frame_interface, nullptr, &wl_output_interface};
const wl_interface *capture_region_types[] = {
    &frame_interface, nullptr, &wl_output_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface *copy_types[] = {&wl_buffer_interface};
// Four nulls cover the longest signature here that has no objects, "uuuu"; a longer one would need
// a longer array.
const wl_interface *no_types[] = {nullptr, nullptr, nullptr, nullptr};

// The position in this array is the request's opcode on the wire, so capture_output has to stay
// first to match capture_output_opcode.
const wl_message manager_requests[] = {
    {"capture_output", "nio", capture_output_types},
    {"capture_output_region", "nioiiii", capture_region_types},
    {"destroy", "", no_types},
};
const wl_interface manager_interface = {
    "zwlr_screencopy_manager_v1", 1, 3, manager_requests, 0, nullptr};

const wl_message frame_requests[] = {{"copy", "o", copy_types}, {"destroy", "", no_types}};
// Position is again the opcode: libwayland uses it to pick the function in the listener, so this
// order and that of frame_events_listener must stay the same.
const wl_message frame_events[] = {{"buffer", "uuuu", no_types},
                                   {"flags", "u", no_types},
                                   {"ready", "uuu", no_types},
                                   {"failed", "", no_types}};
const wl_interface frame_interface = {
    "zwlr_screencopy_frame_v1", 1, 2, frame_requests, 4, frame_events};

constexpr std::uint32_t capture_output_opcode = 0;
constexpr std::uint32_t copy_opcode = 0;
constexpr std::uint32_t frame_destroy_opcode = 1;
constexpr std::uint32_t y_invert_flag = 1;

// libwayland reads this as a plain array of function pointers, so it may hold nothing else.
struct frame_events_listener {
    void (*buffer)(void *, wl_proxy *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*flags)(void *, wl_proxy *, std::uint32_t);
    void (*ready)(void *, wl_proxy *, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*failed)(void *, wl_proxy *);
};

struct copying {
    wl_shm *shm = nullptr;
    wl_output *output = nullptr;
    wl_proxy *manager = nullptr;
    wl_proxy *frame = nullptr;
    std::uint32_t format = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    // MAP_FAILED, not null, means no mapping, so one test covers both a mapping never made and one
    // that mmap refused.
    void *pixels = MAP_FAILED;
    std::size_t size = 0;
    wl_buffer *buffer = nullptr;
    bool y_inverted = false;
    // `done` ends the wait whatever the outcome; `ok` is set by the ready event alone, so `done`
    // without `ok` is a failed copy.
    bool done = false;
    bool ok = false;
};

void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
               std::uint32_t) {
    auto *c = static_cast<copying *>(data);
    const std::string_view is(interface);
    // The null checks keep the first global of each kind: a second output announced later is
    // ignored.
    if (is == wl_shm_interface.name && c->shm == nullptr) {
        c->shm = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (is == wl_output_interface.name && c->output == nullptr) {
        c->output =
            static_cast<wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    } else if (is == manager_interface.name && c->manager == nullptr) {
        c->manager =
            static_cast<wl_proxy *>(wl_registry_bind(registry, name, &manager_interface, 1));
    }
}

// Removed globals are ignored, but the handler must exist because libwayland calls it through this
// table.
const wl_registry_listener registry_listener = {on_global,
                                                [](void *, wl_registry *, std::uint32_t) {}};

// The compositor names the layout it will write, and the buffer handed back has to match it
// exactly, so nothing can be allocated before this event.
void on_buffer(void *data, wl_proxy *frame, std::uint32_t format, std::uint32_t width,
               std::uint32_t height, std::uint32_t stride) {
    auto *c = static_cast<copying *>(data);
    c->format = format;
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->stride = static_cast<int>(stride);
    // Widened before multiplying, so that the product is not cut to 32 bits: a stride of 7680 and
    // a height of 1080 give 8294400 bytes.
    c->size = static_cast<std::size_t>(stride) * height;
    const int file = memfd_create("screencopy", MFD_CLOEXEC);
    if (file < 0 || ftruncate(file, static_cast<off_t>(c->size)) != 0) {
        c->done = true;
        return;
    }
    c->pixels = mmap(nullptr, c->size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    wl_shm_pool *pool = wl_shm_create_pool(c->shm, file, static_cast<std::int32_t>(c->size));
    c->buffer = wl_shm_pool_create_buffer(pool, 0, c->width, c->height, c->stride, format);
    // The buffer keeps the pool's memory alive on the compositor's side, and the mapping outlives
    // the descriptor, so both can go now.
    wl_shm_pool_destroy(pool);
    ::close(file);
    // Only queued here; the next wl_display_dispatch in copy_first_output sends it.
    wl_proxy_marshal_flags(frame, copy_opcode, nullptr, 1, 0, c->buffer);
}

const frame_events_listener frame_listener = {
    on_buffer,
    [](void *data, wl_proxy *, std::uint32_t flags) {
        static_cast<copying *>(data)->y_inverted = (flags & y_invert_flag) != 0;
    },
    [](void *data, wl_proxy *, std::uint32_t, std::uint32_t, std::uint32_t) {
        static_cast<copying *>(data)->ok = static_cast<copying *>(data)->done = true;
    },
    [](void *data, wl_proxy *) { static_cast<copying *>(data)->done = true; }};

// wl_shm's 32-bit formats with red, green and blue in a known place.
std::optional<screen_colours::screenshot> decoded(const copying &c) {
    constexpr std::uint32_t argb8888 = 0;
    constexpr std::uint32_t xrgb8888 = 1;
    constexpr std::uint32_t abgr8888 = 0x34324241;
    constexpr std::uint32_t xbgr8888 = 0x34324258;
    const bool rgb = c.format == argb8888 || c.format == xrgb8888;
    // Other formats are refused because the loop below reads four bytes per pixel with eight bits
    // to a colour.
    if (!rgb && c.format != abgr8888 && c.format != xbgr8888) {
        return std::nullopt;
    }
    screen_colours::screenshot shot{c.width, c.height, {}};
    shot.pixels.reserve(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height));
    for (int y = 0; y < c.height; ++y) {
        // An inverted copy has its bottom row first: at height 480, y = 0 reads row 479.
        const int row = c.y_inverted ? c.height - 1 - y : y;
        const auto *line = static_cast<const std::uint8_t *>(c.pixels) +
                           static_cast<std::size_t>(row) * static_cast<std::size_t>(c.stride);
        for (int x = 0; x < c.width; ++x) {
            std::uint32_t p = 0;
            // Copied out instead of read through a cast pointer, which would assume alignment and
            // type. For 0xFF112233 the casts below keep the low byte of each shift: red 0x11,
            // green 0x22, blue 0x33 with `rgb`, red and blue swapped without it. Alpha is dropped.
            std::memcpy(&p, line + 4 * static_cast<std::size_t>(x), sizeof p);
            const auto r = static_cast<std::uint8_t>(rgb ? p >> 16 : p);
            const auto b = static_cast<std::uint8_t>(rgb ? p : p >> 16);
            shot.pixels.push_back({r, static_cast<std::uint8_t>(p >> 8), b});
        }
    }
    return shot;
}

struct disconnect {
    void operator()(wl_display *display) const { wl_display_disconnect(display); }
};

}  // namespace

std::optional<screen_colours::screenshot> copy_first_output(const std::string &runtime_dir,
                                                            const std::string &socket) {
    // A name that is an absolute path is used as it stands, without XDG_RUNTIME_DIR, so
    // `runtime_dir` should be absolute.
    const std::unique_ptr<wl_display, disconnect> display(
        wl_display_connect((runtime_dir + "/" + socket).c_str()));
    if (!display) {
        return std::nullopt;
    }
    copying c;
    wl_registry *registry = wl_display_get_registry(display.get());
    wl_registry_add_listener(registry, &registry_listener, &c);
    // One roundtrip is enough: the globals are announced before it returns, and on_global binds
    // them as they arrive.
    wl_display_roundtrip(display.get());
    std::optional<screen_colours::screenshot> shot;
    if (c.shm != nullptr && c.output != nullptr && c.manager != nullptr) {
        // The null holds the place of the new frame's id, and the 0 leaves the cursor out of the
        // copy.
        c.frame = wl_proxy_marshal_flags(c.manager, capture_output_opcode, &frame_interface, 1, 0,
                                         nullptr, 0, c.output);
        wl_proxy_add_listener(
            c.frame,
            reinterpret_cast<void (**)()>(const_cast<frame_events_listener *>(&frame_listener)),
            &c);
        // A negative result means the connection failed; the loop then ends with `ok` still false
        // and the caller gets nullopt.
        while (!c.done && wl_display_dispatch(display.get()) >= 0) {
        }
        if (c.ok && c.pixels != MAP_FAILED) {
            shot = decoded(c);
        }
        wl_proxy_marshal_flags(c.frame, frame_destroy_opcode, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    }
    if (c.buffer != nullptr) {
        wl_buffer_destroy(c.buffer);
    }
    // These are freed on the client's side only, which must happen while the display is still
    // connected; `display` disconnects when the function returns.
    for (wl_proxy *proxy :
         {c.manager, reinterpret_cast<wl_proxy *>(c.output), reinterpret_cast<wl_proxy *>(c.shm),
          reinterpret_cast<wl_proxy *>(registry)}) {
        if (proxy != nullptr) {
            wl_proxy_destroy(proxy);
        }
    }
    if (c.pixels != MAP_FAILED) {
        munmap(c.pixels, c.size);
    }
    return shot;
}

}  // namespace wl_e2e

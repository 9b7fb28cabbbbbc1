// The floor that the Wayland benchmark holds the program against: the least work that shows this
// demo's cycling as a Wayland client. Every frame callback it rotates a 256-entry table of
// XRGB8888 pixels by one entry, converts a 640x480 8-bit picture through it, scaled by the
// largest whole number that fits the window and centred, the plain way (a lookup and a store for
// each pixel, then row copies: bench/plain_conversion), into a wl_shm buffer the compositor does
// not hold, commits it with the next frame callback, then sleeps until that comes. Full screen, one
// connection, one thread, nothing else. It runs until it is signalled, then prints how many frames
// it showed.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "colour/colour.h"
#include "display/picture_fit.h"
#include "display/pixel_conversion.h"
#include "plain_conversion.h"
#include "xdg-shell-client-protocol.h"

namespace {

// wl_shm's XRGB8888, as a 32-bit value in the machine's byte order.
constexpr display::pixel_layout xrgb8888{0xff0000, 0x00ff00, 0x0000ff, 4};
constexpr int width = 640;
constexpr int height = 480;

// Written from signal handlers as well as from the toplevel's close event, hence the type; the
// main loop tests it before each pass.
volatile std::sig_atomic_t stop = 0;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "wayland_floor: %s\n", what);
    std::exit(EXIT_FAILURE);
}

// One shared-memory picture. It is held from the commit that hands it over until the compositor's
// release event, and its pixels must not be written in between. Its address is the listener's
// data, so it has to stay where it is while the proxy lives.
struct buffer {
    wl_buffer *proxy = nullptr;
    std::uint32_t *pixels = nullptr;
    std::size_t size = 0;
    bool held = false;
};

// What the listeners write and the main loop reads. The area stays 0 until a configure names a
// size, and frame_due starts true because the first frame has no earlier callback to wait for.
struct client {
    wl_compositor *compositor = nullptr;
    wl_shm *shm = nullptr;
    xdg_wm_base *wm_base = nullptr;
    int area_width = 0;
    int area_height = 0;
    bool configured = false;
    bool frame_due = true;
    std::array<buffer, 3> buffers{};
};

const wl_registry_listener registry_listener = {
    .global =
        [](void *data, wl_registry *registry, std::uint32_t name, const char *interface,
           std::uint32_t) {
            auto *c = static_cast<client *>(data);
            if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
                // Version 4 is the first whose surfaces have wl_surface_damage_buffer, which the
                // main loop calls.
                c->compositor = static_cast<wl_compositor *>(
                    wl_registry_bind(registry, name, &wl_compositor_interface, 4));
            } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
                c->shm =
                    static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
                c->wm_base = static_cast<xdg_wm_base *>(
                    wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
            }
        },
    .global_remove = [](void *, wl_registry *, std::uint32_t) {}};

const xdg_wm_base_listener wm_base_listener = {
    .ping = [](void *, xdg_wm_base *base, std::uint32_t serial) {
        // A compositor may take a client that leaves pings unanswered for hung.
        xdg_wm_base_pong(base, serial);
    }};

const xdg_surface_listener surface_listener = {
    .configure = [](void *data, xdg_surface *surface, std::uint32_t serial) {
        // The acknowledgement has to go out before the commit that answers this configure.
        xdg_surface_ack_configure(surface, serial);
        // Every configure is answered with a commit.
        static_cast<client *>(data)->configured = true;
        // Draws without waiting for the pending frame callback.
        static_cast<client *>(data)->frame_due = true;
    }};

const xdg_toplevel_listener toplevel_listener = {
    .configure =
        [](void *data, xdg_toplevel *, std::int32_t w, std::int32_t h, wl_array *) {
            auto *c = static_cast<client *>(data);
            // A size of 0 leaves the choice to the client, so the last size given is kept; with
            // none yet, main falls back to the picture's own 640x480.
            if (w > 0 && h > 0) {
                c->area_width = w;
                c->area_height = h;
            }
        },
    .close = [](void *, xdg_toplevel *) { stop = 1; },
    .configure_bounds = [](void *, xdg_toplevel *, std::int32_t, std::int32_t) {},
    .wm_capabilities = [](void *, xdg_toplevel *, wl_array *) {}};

const wl_buffer_listener buffer_listener = {
    .release = [](void *data, wl_buffer *) { static_cast<buffer *>(data)->held = false; }};

const wl_callback_listener frame_listener = {
    .done = [](void *data, wl_callback *callback, std::uint32_t) {
        // A frame callback fires once, so its proxy is finished here and each frame asks for a new
        // one.
        wl_callback_destroy(callback);
        static_cast<client *>(data)->frame_due = true;
    }};

// Replaces all the buffers with ones of the given size, unmapping the old ones with the size they
// were made with. At 1920x1080 the stride is 1920 * 4 = 7680 bytes and each buffer takes 7680 *
// 1080 = 8294400. The fresh memory reads as zero, so whatever the picture does not cover is black.
void make_buffers(client &c, int area_width, int area_height) {
    const auto stride = static_cast<std::size_t>(area_width) * 4;
    const std::size_t size = stride * static_cast<std::size_t>(area_height);
    for (buffer &b : c.buffers) {
        if (b.proxy != nullptr) {
            wl_buffer_destroy(b.proxy);
            munmap(b.pixels, b.size);
        }
        const int fd = memfd_create("wayland_floor", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            fail("cannot make a buffer");
        }
        void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            fail("cannot map a buffer");
        }
        wl_shm_pool *pool = wl_shm_create_pool(c.shm, fd, static_cast<std::int32_t>(size));
        b.proxy =
            wl_shm_pool_create_buffer(pool, 0, area_width, area_height,
                                      static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
        // The buffer keeps the pool's memory alive on the compositor's side, and the mapping keeps
        // it here, so neither the pool nor the descriptor is needed any more.
        wl_shm_pool_destroy(pool);
        close(fd);
        b.pixels = static_cast<std::uint32_t *>(memory);
        b.size = size;
        b.held = false;
        wl_buffer_add_listener(b.proxy, &buffer_listener, &b);
    }
}

}  // namespace

int main() {
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::signal(SIGINT, [](int) { stop = 1; });
    wl_display *display = wl_display_connect(nullptr);
    if (display == nullptr) {
        fail("cannot connect to the compositor");
    }
    client c;
    wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, &c);
    // Returns once the compositor has announced its globals, so a pointer still null after this
    // means that the interface is not offered.
    wl_display_roundtrip(display);
    if (c.compositor == nullptr || c.shm == nullptr || c.wm_base == nullptr) {
        fail("the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
    }
    xdg_wm_base_add_listener(c.wm_base, &wm_base_listener, &c);
    wl_surface *surface = wl_compositor_create_surface(c.compositor);
    xdg_surface *xsurface = xdg_wm_base_get_xdg_surface(c.wm_base, surface);
    xdg_surface_add_listener(xsurface, &surface_listener, &c);
    xdg_toplevel *toplevel = xdg_surface_get_toplevel(xsurface);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, &c);
    xdg_toplevel_set_fullscreen(toplevel, nullptr);
    // A commit without a buffer asks for the first configure; xdg_surface forbids attaching a
    // buffer before that has come.
    wl_surface_commit(surface);
    while (!c.configured && wl_display_dispatch(display) >= 0) {
    }
    // The stripes, and the palette as pixels.
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height);
    std::vector<const std::uint8_t *> rows;
    for (int y = 0; y < height; ++y) {
        // Each row is filled with its own number, which wraps at 256: row 300 holds 44. Rotating
        // the table therefore moves the stripes without touching the picture.
        std::fill_n(picture.begin() + y * width, width, static_cast<std::uint8_t>(y));
        rows.push_back(picture.data() + static_cast<std::size_t>(y) * width);
    }
    const display::source_picture source{rows.data(), width, height};
    PALETTE built;
    build_palette(built);
    display::pixel_table table = display::make_pixel_table(built, xrgb8888);
    int made_width = 0;
    int made_height = 0;
    display::picture_fit fit;
    unsigned long long frames = 0;
    while (stop == 0) {
        // Buffers the size the compositor gives the window, at least the picture's.
        const int want_width = std::max(c.area_width, width);
        const int want_height = std::max(c.area_height, height);
        // True on the first pass, as the made size starts at 0, and again after a configure that
        // changes the size.
        if (want_width != made_width || want_height != made_height) {
            make_buffers(c, want_width, want_height);
            made_width = want_width;
            made_height = want_height;
            fit = display::fit_picture(made_width, made_height, width, height);
        }
        const auto free = std::find_if(c.buffers.begin(), c.buffers.end(),
                                       [](const buffer &b) { return !b.held; });
        // Drawing needs both a due frame and a buffer that is not held. Until then the loop sleeps
        // in poll, and each wake-up goes back to the top to test stop, the size and the buffers
        // afresh.
        if (!c.frame_due || free == c.buffers.end()) {
            // Preparing to read fails while events are still queued, so they are dispatched first;
            // otherwise poll could sleep on news that has already arrived.
            while (wl_display_prepare_read(display) != 0) {
                wl_display_dispatch_pending(display);
            }
            // Sends the requests made so far, the last commit among them; the compositor cannot
            // answer what is still in the client's own buffer.
            wl_display_flush(display);
            pollfd fd = {wl_display_get_fd(display), POLLIN, 0};
            if (poll(&fd, 1, -1) > 0) {
                if (wl_display_read_events(display) < 0) {
                    fail("lost the compositor");
                }
            } else {
                // A signal makes poll return -1. The prepared read must then be given up, and the
                // loop's test sees stop.
                wl_display_cancel_read(display);
            }
            wl_display_dispatch_pending(display);
            continue;
        }
        // Through reverse iterators this moves each entry up by one and the last to the front: A B
        // C D becomes D A B C. The colour of row 99 is next seen on row 100, so the stripes travel
        // down.
        std::rotate(table.rbegin(), table.rbegin() + 1, table.rend());
        const std::size_t stride = static_cast<std::size_t>(made_width) * 4;
        // The destination starts at the picture's top left corner inside the buffer. At 1920x1080
        // the scale is 2 and the picture 1280x960, at x 320 and y 60, so it starts 60 * 7680 + 320
        // * 4 = 462080 bytes in.
        plain::convert(
            source, table, fit.scale,
            {reinterpret_cast<std::uint8_t *>(free->pixels) +
                 static_cast<std::size_t>(fit.y) * stride + static_cast<std::size_t>(fit.x) * 4,
             stride, 4});
        wl_surface_attach(surface, free->proxy, 0, 0);
        wl_surface_damage_buffer(surface, fit.x, fit.y, fit.width, fit.height);
        // The callback request is part of the state that the next commit applies, so it has to
        // come before it.
        wl_callback_add_listener(wl_surface_frame(surface), &frame_listener, &c);
        wl_surface_commit(surface);
        // Marked here and cleared by the release event, so the next frame takes another buffer if
        // this one is still in use.
        free->held = true;
        c.frame_due = false;
        ++frames;
    }
    std::fprintf(stderr, "wayland_floor: %llu frames\n", frames);
    wl_display_disconnect(display);
    return 0;
}

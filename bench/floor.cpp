// The floor that the benchmark holds the program against: the least work that does this demo's
// job. Every displayed frame it rotates the 256 screen pixels of the palette by one entry,
// converts the 640x480 8-bit stripes through them straight into a shared-memory pixmap, scaled
// by the largest whole number that fits the screen and centred, the plain way (a lookup and a
// store for each pixel, then row copies: bench/plain_conversion), and hands that pixmap to
// Present for the next vblank; it sleeps until the server reports the frame. A full-screen window,
// one connection, one thread, nothing else. It runs until it is signalled.
//
// Usage: floor [present|put], by default present. `put` measures the other way to show each
// frame, without a pixmap: MIT-SHM PutImage straight onto the window, then a Present
// notification at the next vblank to wait for.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/present.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "colour/colour.h"
#include "display/picture_fit.h"
#include "display/pixel_conversion.h"
#include "plain_conversion.h"
#include "x11/presenter.h"

namespace {

constexpr int width = 640;
constexpr int height = 480;
// As many as the program keeps: one converted while the server shows one and holds the last.
constexpr std::size_t buffer_count = 3;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "floor: %s\n", what);
    std::exit(EXIT_FAILURE);
}

struct buffer {
    xcb_pixmap_t pixmap = 0;  // none for `put`
    xcb_shm_seg_t segment = 0;
    std::uint8_t *memory = nullptr;
    bool held = false;  // by the server, until it says the pixmap is idle
};

buffer shared_buffer(xcb_connection_t *c, std::size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        fail("no shared memory");
    }
    buffer b;
    void *memory = shmat(id, nullptr, 0);
    b.segment = xcb_generate_id(c);
    xcb_generic_error_t *error = xcb_request_check(
        c, xcb_shm_attach_checked(c, b.segment, static_cast<std::uint32_t>(id), 0));
    // Once the server holds it, the segment goes away with the last user.
    shmctl(id, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void *>(-1) || error != nullptr) {
        fail("the X server cannot attach shared memory");
    }
    b.memory = static_cast<std::uint8_t *>(memory);
    return b;
}

// Takes Present events until the one that completes the frame; pixmaps the server lets go of
// are free again.
void wait_for_frame(xcb_connection_t *c, xcb_special_event_t *present_events,
                    std::vector<buffer> &buffers) {
    for (;;) {
        xcb_generic_event_t *event = xcb_wait_for_special_event(c, present_events);
        if (event == nullptr) {
            fail("lost the connection to the X server");
        }
        const auto type = reinterpret_cast<xcb_ge_generic_event_t *>(event)->event_type;
        if (type == XCB_PRESENT_EVENT_IDLE_NOTIFY) {
            const auto pixmap = reinterpret_cast<xcb_present_idle_notify_event_t *>(event)->pixmap;
            for (buffer &b : buffers) {
                b.held = b.held && b.pixmap != pixmap;
            }
        }
        std::free(event);
        if (type == XCB_PRESENT_EVENT_COMPLETE_NOTIFY) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool put = argc > 1 && std::strcmp(argv[1], "put") == 0;
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        fail("cannot connect to the X server");
    }
    const xcb_setup_t *setup = xcb_get_setup(c);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    const std::optional<x11::pixel_format> format = x11::screen_pixel_format(setup, screen);
    if (!format) {
        fail("the screen is not true colour");
    }
    const display::picture_fit fit =
        display::fit_picture(screen->width_in_pixels, screen->height_in_pixels, width, height);
    if (fit.scale < 1) {
        fail("the screen is smaller than the picture");
    }

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t black = screen->black_pixel;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, &black);
    static constexpr char wm_class[] = "floor\0palcycle-floor";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wm_class, wm_class);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);

    const int pad_bytes = format->scanline_pad_bits / 8;
    const auto stride = static_cast<std::size_t>(
        (fit.width * format->layout.bytes_per_pixel + pad_bytes - 1) / pad_bytes * pad_bytes);
    std::vector<buffer> buffers;
    for (std::size_t k = 0; k < (put ? 1 : buffer_count); ++k) {
        buffer b = shared_buffer(c, stride * static_cast<std::size_t>(fit.height));
        if (!put) {
            b.pixmap = xcb_generate_id(c);
            xcb_shm_create_pixmap(c, b.pixmap, window, static_cast<std::uint16_t>(fit.width),
                                  static_cast<std::uint16_t>(fit.height), format->depth, b.segment,
                                  0);
        }
        buffers.push_back(b);
    }

    const std::uint32_t event_id = xcb_generate_id(c);
    xcb_special_event_t *present_events =
        xcb_register_for_special_xge(c, &xcb_present_id, event_id, nullptr);
    xcb_present_select_input(
        c, event_id, window,
        XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY | XCB_PRESENT_EVENT_MASK_IDLE_NOTIFY);
    xcb_map_window(c, window);

    // The stripes: every row one palette index.
    std::vector<std::uint8_t> picture(std::size_t{width} * height);
    std::vector<const std::uint8_t *> rows;
    for (int y = 0; y < height; ++y) {
        std::fill_n(picture.begin() + y * width, width, static_cast<std::uint8_t>(y % 256));
        rows.push_back(picture.data() + y * width);
    }
    const display::source_picture source{rows.data(), width, height};
    PALETTE palette;
    build_palette(palette);
    display::pixel_table table = display::make_pixel_table(palette, format->layout);
    std::uint32_t serial = 0;
    for (;;) {
        const auto free =
            std::find_if(buffers.begin(), buffers.end(), [](const buffer &b) { return !b.held; });
        if (free == buffers.end()) {
            fail("the X server holds every pixmap");
        }
        plain::convert(source, table, fit.scale,
                       {free->memory, stride, format->layout.bytes_per_pixel});
        const auto x = static_cast<std::int16_t>(fit.x);
        const auto y = static_cast<std::int16_t>(fit.y);
        if (put) {
            xcb_shm_put_image(
                c, window, gc,
                static_cast<std::uint16_t>(
                    stride / static_cast<std::size_t>(format->layout.bytes_per_pixel)),
                static_cast<std::uint16_t>(fit.height), 0, 0, static_cast<std::uint16_t>(fit.width),
                static_cast<std::uint16_t>(fit.height), x, y, format->depth,
                XCB_IMAGE_FORMAT_Z_PIXMAP, 0, free->segment, 0);
            xcb_present_notify_msc(c, window, ++serial, 0, 1, 0);
        } else {
            free->held = true;
            // Divisor 1 with a target already passed: at the next vblank after now.
            xcb_present_pixmap(c, window, free->pixmap, ++serial, 0, 0, x, y, 0, 0, 0,
                               XCB_PRESENT_OPTION_NONE, 0, 1, 0, 0, nullptr);
        }
        xcb_flush(c);
        wait_for_frame(c, present_events, buffers);
        std::rotate(table.rbegin(), table.rbegin() + 1, table.rend());
    }
}

// The floor that the benchmark holds the program against: the least work that shows this
// demo's cycling. Every displayed frame it rotates a 256-entry table of screen pixels by one
// entry, converts a 640x480 8-bit picture through it into shared memory, puts that on its
// window with MIT-SHM and asks Present for the next vblank, then sleeps until it comes. One
// connection, one thread, nothing else. It runs until it is signalled.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/present.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "colour/colour.h"

namespace {

constexpr int width = 640;
constexpr int height = 480;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "floor: %s\n", what);
    std::exit(EXIT_FAILURE);
}

const xcb_visualtype_t *find_visual(const xcb_screen_t *screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem != 0;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem != 0;
             xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == screen->root_visual) {
                return visuals.data;
            }
        }
    }
    return nullptr;
}

std::uint32_t scale_to_mask(int six_bit, std::uint32_t mask) {
    const int eight_bit = (six_bit << 2) | (six_bit >> 4);
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    return (static_cast<std::uint32_t>(eight_bit >> (8 - bits)) << shift) & mask;
}

// The demo palette as pixel values of the screen's true-colour visual.
std::array<std::uint32_t, 256> pixel_table(const xcb_visualtype_t &visual) {
    PALETTE palette;
    build_palette(palette);
    std::array<std::uint32_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = scale_to_mask(palette[i].r, visual.red_mask) |
                   scale_to_mask(palette[i].g, visual.green_mask) |
                   scale_to_mask(palette[i].b, visual.blue_mask);
    }
    return table;
}

struct shared_image {
    std::uint32_t *pixels = nullptr;
    xcb_shm_seg_t segment = 0;
};

shared_image attach_shared_image(xcb_connection_t *c) {
    const int id = shmget(IPC_PRIVATE, std::size_t{width} * height * 4, IPC_CREAT | 0600);
    if (id < 0) {
        fail("no shared memory");
    }
    shared_image image;
    image.pixels = static_cast<std::uint32_t *>(shmat(id, nullptr, 0));
    image.segment = xcb_generate_id(c);
    xcb_generic_error_t *error = xcb_request_check(
        c, xcb_shm_attach_checked(c, image.segment, static_cast<std::uint32_t>(id), 0));
    // Once the server holds it, the segment goes away with the last user.
    shmctl(id, IPC_RMID, nullptr);
    if (error != nullptr) {
        fail("the X server cannot attach shared memory");
    }
    return image;
}

void wait_for_vblank(xcb_connection_t *c, xcb_special_event_t *present_events) {
    for (;;) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            std::free(event);
        }
        xcb_generic_event_t *event = xcb_wait_for_special_event(c, present_events);
        if (event == nullptr) {
            fail("lost the connection to the X server");
        }
        const bool complete = reinterpret_cast<xcb_ge_generic_event_t *>(event)->event_type ==
                              XCB_PRESENT_COMPLETE_NOTIFY;
        std::free(event);
        if (complete) {
            return;
        }
    }
}

}  // namespace

int main() {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) {
        fail("cannot connect to the X server");
    }
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_visualtype_t *visual = find_visual(screen);
    if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR ||
        screen->root_depth != 24) {
        fail("the screen is not 24-bit true colour");
    }
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    const shared_image image = attach_shared_image(c);

    const std::uint32_t event_id = xcb_generate_id(c);
    xcb_special_event_t *present_events =
        xcb_register_for_special_xge(c, &xcb_present_id, event_id, nullptr);
    xcb_present_select_input(c, event_id, window, XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY);
    xcb_map_window(c, window);

    // The stripes: every row one palette index.
    std::vector<std::uint8_t> picture(std::size_t{width} * height);
    for (int y = 0; y < height; ++y) {
        std::fill_n(picture.begin() + y * width, width, static_cast<std::uint8_t>(y % 256));
    }
    std::array<std::uint32_t, 256> table = pixel_table(*visual);
    for (;;) {
        for (std::size_t i = 0; i < picture.size(); ++i) {
            image.pixels[i] = table[picture[i]];
        }
        xcb_shm_put_image(c, window, gc, width, height, 0, 0, width, height, 0, 0, 24,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, image.segment, 0);
        xcb_present_notify_msc(c, window, 0, 0, 1, 0);
        xcb_flush(c);
        wait_for_vblank(c, present_events);
        std::rotate(table.rbegin(), table.rbegin() + 1, table.rend());
    }
}

/*
 * Copies what the X server answers into values the caller owns, and frees the memory Xlib or XCB
 * handed over before returning. No state is kept between calls, so a result is a snapshot the
 * server may already have moved past. With note_x_error installed, a failed window read comes back
 * as nullopt, an empty list or a zero pair instead of ending the process. Window pixels pass
 * through to_screenshot, while monitors are read over XCB.
 */
#include "xlib_reading.h"

#include <X11/Xutil.h>
#include <xcb/randr.h>

#include <cstdint>
#include <cstdlib>

namespace e2e {

using screen_colours::rgb8;

namespace {

// The pixels of an XImage in the server's usual 24-bit layout.
screenshot to_screenshot(XImage *image) {
    screenshot shot;
    shot.width = image->width;
    shot.height = image->height;
    shot.pixels.resize(static_cast<std::size_t>(shot.width) *
                       static_cast<std::size_t>(shot.height));
    // In this layout 0x00123456 lies in memory as 56 34 12 00, so red is p[2] and the bytes can be
    // read without a call for each pixel.
    const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                        image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                        image->byte_order == LSBFirst;
    for (int y = 0; y < shot.height; ++y) {
        rgb8 *out = &shot.pixels[static_cast<std::size_t>(y * shot.width)];
        // Rows are bytes_per_line apart, which may include padding beyond the pixels.
        const auto *row = reinterpret_cast<const std::uint8_t *>(image->data) +
                          static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
        for (int x = 0; x < shot.width; ++x) {
            if (direct) {
                const std::uint8_t *p = row + 4 * x;
                out[x] = {p[2], p[1], p[0]};
            } else {
                // XGetPixel undoes the byte order and pixel size; the shifts then take red from
                // bits 16 to 23.
                const unsigned long p = XGetPixel(image, x, y);
                out[x] = {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                          static_cast<std::uint8_t>(p)};
            }
        }
    }
    return shot;
}

}  // namespace

int note_x_error(Display * /*display*/, XErrorEvent * /*event*/) { return 0; }

// False creates a name the server does not know yet, rather than giving None.
Atom atom(Display *d, const char *name) { return XInternAtom(d, name, False); }
std::string atom_name(Display *d, Atom a) {
    char *name = XGetAtomName(d, a);
    std::string out = name != nullptr ? name : "?";
    XFree(name);
    return out;
}
std::optional<property> get_property(Display *d, Window w, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so up to 64 MiB is read. A missing property still returns
    // Success, with type None, hence both tests.
    if (XGetWindowProperty(d, w, name, 0, 1L << 24, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        type == None) {
        if (data != nullptr) {
            XFree(data);
        }
        return std::nullopt;
    }
    property p;
    p.type = type;
    p.format = format;
    if (format == 32) {
        const auto *longs = reinterpret_cast<const long *>(data);
        p.items.assign(longs, longs + count);
    } else if (format == 8) {
        p.bytes.assign(reinterpret_cast<const char *>(data), count);
    }
    XFree(data);
    return p;
}
std::vector<Window> children_of(Display *d, Window w) {
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    // A failed query gives the same empty list as a window without children.
    if (XQueryTree(d, w, &root, &parent, &children, &count) != 0) {
        out.assign(children, children + count);
        XFree(children);
    }
    return out;
}
std::pair<Window, unsigned int> parent_of(Display *d, Window w) {
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) {
        // A root window also has parent 0, but keeps its child count.
        return {0, 0};
    }
    XFree(children);
    return {parent, count};
}

std::optional<screenshot> get_image(Display *d, Window w, const rect &r) {
    XImage *image = XGetImage(d, w, r.x, r.y, static_cast<unsigned>(r.width),
                              static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    screenshot shot = to_screenshot(image);
    // Frees the pixel data too, so the copy must come first.
    XDestroyImage(image);
    return shot;
}
std::vector<rect> randr_monitors(xcb_connection_t *c) {
    std::vector<rect> out;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The client must announce its RandR version before other RandR requests; the answer itself is
    // not needed.
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (auto *reply =
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr)) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            out.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
        }
        free(reply);
    }
    // Also reached when the request failed and there was no reply.
    if (out.empty()) {
        out.push_back({0, 0, screen->width_in_pixels, screen->height_in_pixels});
    }
    return out;
}

}  // namespace e2e

/*
 * Looks at an X screen through a connection of its own, finding a program's window and reading the
 * picture back from the root window's pixels. wait_for_first_picture polls for a full-screen
 * window, then for a capture that decodes as the stripes; wait_for_picture does that second part
 * with whichever decoder it is given. A capture reduces each block to one pixel, and a single
 * mixed block rejects the whole shot.
 */
#include "screen_reader.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "picture_on_screen.h"

namespace figures {

using namespace std::chrono_literals;

void screen_reader::disconnect::operator()(xcb_connection_t *c) const { xcb_disconnect(c); }

// The members are initialised in the order the class declares them, and each needs the one before
// it. screen_ points into setup data that the connection owns, so it must not be freed and is good
// only while connection_ lives.
screen_reader::screen_reader(const std::string &display)
    : connection_(xcb_connect(display.c_str(), nullptr)),
      screen_(xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data),
      fit_(picture_fit_on(screen_->width_in_pixels, screen_->height_in_pixels)) {}

std::optional<std::uint32_t> screen_reader::find_full_screen_window(const std::string &instance) {
    xcb_connection_t *c = connection_.get();
    auto *tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen_->root), nullptr);
    if (tree == nullptr) {
        return std::nullopt;
    }
    std::optional<xcb_window_t> found;
    // The array lies inside the reply, so it must be read before tree is freed. X lists children
    // from bottom to top and the loop goes on after a match, so the topmost matching window is
    // returned.
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int k = 0; k < xcb_query_tree_children_length(tree); ++k) {
        if (covers_screen(children[k]) && class_instance(children[k]) == instance) {
            found = children[k];
        }
    }
    std::free(tree);
    return found;
}

std::optional<e2e::screenshot> screen_reader::capture() {
    if (fit_.scale < 1) {
        return std::nullopt;
    }
    const auto s = static_cast<std::size_t>(fit_.scale);
    xcb_connection_t *c = connection_.get();
    auto *image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                      static_cast<std::int16_t>(fit_.x), static_cast<std::int16_t>(fit_.y),
                      static_cast<std::uint16_t>(fit_.width),
                      static_cast<std::uint16_t>(fit_.height), ~0u),
        nullptr);
    if (image == nullptr) {
        return std::nullopt;
    }
    // A 24-bit screen: four bytes a pixel, rows unpadded beyond that.
    const auto *pixels = reinterpret_cast<const std::uint32_t *>(xcb_get_image_data(image));
    const auto row = static_cast<std::size_t>(fit_.width);
    e2e::screenshot shot;
    shot.width = picture_width;
    shot.height = picture_height;
    bool blocks_whole = true;
    for (std::size_t y = 0; y < static_cast<std::size_t>(picture_height) && blocks_whole; ++y) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(picture_width); ++x) {
            const std::uint32_t p = pixels[y * s * row + x * s] & 0xffffff;
            // k walks the block row by row. At scale 2 with rows of 1280 pixels, the block for x =
            // 3, y = 1 starts at row 2, column 6, and k = 3 reads row 3, column 7.
            for (std::size_t k = 0; k < s * s; ++k) {
                blocks_whole =
                    blocks_whole && (pixels[(y * s + k / s) * row + x * s + k % s] & 0xffffff) == p;
            }
            shot.pixels.push_back({static_cast<std::uint8_t>(p >> 16),
                                   static_cast<std::uint8_t>(p >> 8),
                                   static_cast<std::uint8_t>(p)});
        }
    }
    std::free(image);
    return blocks_whole ? std::optional(shot) : std::nullopt;
}

// Geometry is relative to the parent, here the root, so 0, 0 is the screen's corner. A window may
// vanish after the tree was read; a missing reply then counts as not covering.
bool screen_reader::covers_screen(xcb_window_t w) {
    xcb_connection_t *c = connection_.get();
    auto *attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    auto *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    const bool covers = attributes != nullptr && geometry != nullptr &&
                        attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->x == 0 &&
                        geometry->y == 0 && geometry->width == screen_->width_in_pixels &&
                        geometry->height == screen_->height_in_pixels;
    std::free(attributes);
    std::free(geometry);
    return covers;
}

std::string screen_reader::class_instance(xcb_window_t w) {
    xcb_connection_t *c = connection_.get();
    auto *property = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    std::string instance;
    if (property != nullptr) {
        // Instance and class, each ending in a NUL: the instance is the first.
        instance.assign(static_cast<const char *>(xcb_get_property_value(property)),
                        static_cast<std::size_t>(xcb_get_property_value_length(property)));
        // For the bytes palcycle, NUL, Palcycle, NUL, the string holds 18 characters here and is
        // cut to 8. A missing property leaves it empty.
        instance.resize(std::strlen(instance.c_str()));
    }
    std::free(property);
    return instance;
}

std::optional<e2e::steady::time_point> wait_for_picture(
    screen_reader &reader, e2e::decoded (*decode)(const e2e::screenshot &),
    e2e::milliseconds limit) {
    const bool shown = e2e::poll_until(limit, [&] {
        const std::optional<e2e::screenshot> shot = reader.capture();
        return shot && decode(*shot).ok;
    });
    // Taken after the capture and the decoding, so it is a little later than the picture's
    // appearance.
    return shown ? std::optional(e2e::steady::now()) : std::nullopt;
}

first_picture wait_for_first_picture(screen_reader &reader, const char *window_class) {
    first_picture f;
    f.window = e2e::poll_until(20s, [&] { return reader.find_full_screen_window(window_class); });
    const auto read_back =
        f.window ? wait_for_picture(reader, e2e::decode_stripes, 20s) : std::nullopt;
    if (read_back) {
        f.read_back = *read_back;
    } else {
        // Without a decoded picture the window is dropped too, so a set window tells the caller
        // that read_back holds a time.
        f.window.reset();
    }
    return f;
}

}  // namespace figures

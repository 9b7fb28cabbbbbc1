/*
 * Reads the demo's picture back off the screen and reports which picture it is, or why it can't be
 * recognised. The waiting functions poll; each try grabs an area's pixels, looks up the placement
 * stated for that size, checks the black surround and the blocks, and hands the picture, shrunk to
 * one pixel a block, to a decoder. The area is chosen at the first grab and kept in the client, so
 * later reads look at the same place. The quick column check relies on that choice and falls back
 * to a full read without it.
 */
#include "pictures.h"

#include <X11/Xlib.h>
#include <allegro/palette.h>

#include <algorithm>
#include <sstream>

#include "demo_process.h"
#include "xlib_reading.h"

namespace e2e {

namespace {

using screen_colours::at_text;
using screen_colours::palette_index;
using screen_colours::rgb8;

constexpr rgb8 black = {0, 0, 0};

// Where the non-black pixels are, to say where a misplaced picture went.
std::string where_the_picture_is(const screenshot &area) {
    // The bounds start inside out, so the first non-black pixel sets all four, and right stays -1
    // when there is none.
    int left = area.width;
    int top = area.height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            if (!(area.at(x, y) == black)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) {
        return "the area is all black";
    }
    // Both edges are inclusive, hence the + 1: columns 80 to 719 are 640 wide.
    return "what is not black spans " +
           describe(rect{left, top, right - left + 1, bottom - top + 1});
}

// Returns the last attempt, good or bad, so that after a timeout the error tells what was on the
// screen at the end.
decoded wait_for_picture(x_client &client, unsigned long window, milliseconds limit,
                         decoded (*decode)(const screenshot &)) {
    decoded last;
    poll_until(limit, [&] {
        const picture_read r = client.read(window);
        if (r.ok) {
            last = decode(r.picture);
            if (!last.ok) {
                last.error += " (picture " + describe(r.layout.picture) + " of the area " +
                              describe(r.area) + ")";
            }
        } else {
            // Starts afresh, so that nothing decoded in an earlier try is returned beside this
            // error.
            last = decoded{};
            last.error = r.error;
        }
        return last.ok;
    });
    return last;
}

}  // namespace

std::optional<screenshot> x_client::grab_pixels(unsigned long window, rect &area,
                                                std::string &error) {
    // Chosen once, from where the pointer is at the first grab; moving the pointer later does not
    // move the area. The first monitor stands in when none contains the pointer, and the last
    // match wins where monitors overlap.
    if (!area_chosen_) {
        const auto [px, py] = pointer();
        const auto all = monitors();
        area_ = all.front();
        for (const rect &m : all) {
            if (m.contains(px, py)) {
                area_ = m;
            }
        }
        area_chosen_ = true;
    }
    // Asked for even when the area is already fixed, so that a vanished window is an error and not
    // a picture of whatever lies behind it.
    const auto window_rect = geometry(window);
    if (!window_rect) {
        error = "the window is gone";
        return std::nullopt;
    }
    area = area_.value_or(*window_rect);
    std::optional<screenshot> shot;
    if (kind_ == server_kind::sway && server_ != nullptr) {
        // What the compositor shows, the other output and all.
        shot = server_->read_layout(area);
    } else if (rootless(kind_)) {
        // Xwayland's root has no pixels of its own; the window's are what the compositor shows.
        if (!(*window_rect == area)) {
            error = "the window is " + describe(*window_rect) + ", not the area " + describe(area);
            return std::nullopt;
        }
        shot = get_image(xlib(), window, {0, 0, area.width, area.height});
    } else {
        // The root window holds what is actually on the screen.
        shot = get_image(xlib(), DefaultRootWindow(xlib()), area);
        // Only when the area is the window's own rectangle: with a chosen area, the window's
        // corner need not be the area's.
        if (!shot && !area_) {
            // A window that reaches past the screen's edge can only be read itself.
            shot = get_image(xlib(), window, {0, 0, area.width, area.height});
        }
    }
    if (!shot) {
        error = "cannot read " + describe(area);
    }
    return shot;
}

// Works in two passes: first everything outside the expected rectangle must be black, then each
// block inside it must be one colour. The first wrong pixel ends it with an error. The layout's
// rectangle must lie within the area.
picture_read read_picture(const screenshot &area, const picture_layout &layout) {
    picture_read r;
    r.layout = layout;
    const rect &p = layout.picture;
    // Through a stream: GCC 12 at -O3 takes a chain of string additions here for an
    // overlapping copy (a false -Wrestrict).
    const auto fail = [&](const std::string &what) {
        std::ostringstream error;
        error << what << " (" << area.width << "x" << area.height << " area, picture expected ";
        if (layout.scale > 0) {
            error << "x" << layout.scale;
        } else {
            error << "scaled down";
        }
        error << " as " << describe(p) << "; " << where_the_picture_is(area) << ")";
        r.error = error.str();
        // The result may already hold some of the picture's pixels, so callers must look at ok
        // first.
        return r;
    };
    for (int y = 0; y < area.height; ++y) {
        const bool beside = y < p.y || y >= p.y + p.height;
        for (int x = 0; x < area.width; ++x) {
            // Jumps over the picture: x goes to its last column and the loop's own step moves past
            // it. In an 800x600 area, x goes from 80 to 719 and on to 720.
            if (!beside && x == p.x) {
                x = p.x + p.width - 1;
                continue;
            }
            if (!(area.at(x, y) == black)) {
                return fail("pixel " + at_text(x, y) + " outside the picture is " +
                            describe(area.at(x, y)) + ", not black");
            }
        }
    }
    // A scaled-down picture has scale 0; taking it as 1 copies it pixel for pixel and avoids
    // dividing by zero.
    const int s = std::max(layout.scale, 1);
    r.picture.width = p.width / s;
    r.picture.height = p.height / s;
    r.picture.pixels.reserve(static_cast<std::size_t>(r.picture.width * r.picture.height));
    for (int j = 0; j < r.picture.height; ++j) {
        for (int i = 0; i < r.picture.width; ++i) {
            const int bx = p.x + i * s;
            const int by = p.y + j * s;
            // The block's top left pixel is the colour the rest must match. At scale 2 with the
            // picture at (320, 60), picture pixel (3, 5) is the block from (326, 70) to (327, 71).
            const rgb8 &c = area.at(bx, by);
            for (int y = by; y < by + s; ++y) {
                for (int x = bx; x < bx + s; ++x) {
                    if (!(area.at(x, y) == c)) {
                        return fail("pixel " + at_text(x, y) + " is " + describe(area.at(x, y)) +
                                    ", not " + describe(c) + " like the rest of its " +
                                    std::to_string(s) + "x" + std::to_string(s) + " block at " +
                                    at_text(bx, by) + " (picture pixel " + at_text(i, j) + ")");
                    }
                }
            }
            r.picture.pixels.push_back(c);
        }
    }
    r.ok = true;
    return r;
}

picture_read x_client::read(unsigned long window) {
    rect area;
    std::string error;
    const auto shot = grab_pixels(window, area, error);
    if (!shot) {
        picture_read r;
        r.error = error;
        return r;
    }
    // Looked up by size alone; where the area lies on the screen plays no part.
    const std::optional<picture_layout> layout = stated_layout(area.width, area.height);
    if (!layout) {
        picture_read r;
        r.area = area;
        r.error = "no placement of the picture is stated for an area of " +
                  std::to_string(area.width) + "x" + std::to_string(area.height) +
                  " (stated_placements, in placement.cpp)";
        return r;
    }
    picture_read r = read_picture(*shot, *layout);
    // Filled in here, as read_picture works relative to the area and does not know its place on
    // the screen.
    r.area = area;
    return r;
}

// Finds how far the palette has turned. Where the root window can be read and the area is known,
// one column is enough; this is a smaller read, and it checks neither the surround nor the other
// columns.
decoded x_client::stripes_offset(unsigned long window) {
    const bool whole_screen_read =
        kind_ == server_kind::sway || rootless(kind_) || !area_chosen_ || !area_;
    // An unknown area or size gives the default layout, whose scale 0 leads to the full read
    // below, as a scaled-down picture does.
    const picture_layout layout =
        area_ ? stated_layout(area_->width, area_->height).value_or(picture_layout{})
              : picture_layout{};
    if (whole_screen_read || layout.scale < 1) {
        const auto shot = capture(window);
        return shot ? decode_stripes(*shot) : decoded{false, 0, "the picture is not shown"};
    }
    // One column down the middle of the picture: every row shows its index there.
    const rect column = {area_->x + layout.picture.x + layout.picture.width / 2,
                         area_->y + layout.picture.y, 1, layout.picture.height};
    const auto shot = get_image(xlib(), DefaultRootWindow(xlib()), column);
    if (!shot) {
        return {false, 0, "cannot read " + describe(column)};
    }
    decoded d;
    const int top = palette_index(shot->at(0, 0));
    if (top < 0) {
        d.error =
            "the picture's top pixel " + describe(shot->at(0, 0)) + " is not a palette colour";
        return d;
    }
    // The outer remainder turns 256 into 0 when the top pixel is index 0; a top index of 3 gives
    // offset 253.
    d.offset = (PAL_SIZE - top) % PAL_SIZE;
    for (int row = 0; row < shot->height; ++row) {
        // Each picture row covers scale screen rows, and the indices start again after PAL_SIZE:
        // at scale 2, screen row 600 is picture row 300, which must be index 44.
        const int y = row / layout.scale;
        if (shown_index(*shot, 0, row, d.offset) != y % PAL_SIZE) {
            d.error = "row " + std::to_string(row) + " of the column is " +
                      describe(shot->at(0, row)) + ", not index " + std::to_string(y % PAL_SIZE) +
                      " at offset " + std::to_string(d.offset);
            return d;
        }
    }
    d.ok = true;
    return d;
}

std::optional<screenshot> x_client::capture(unsigned long window) {
    picture_read r = read(window);
    if (!r.ok) {
        return std::nullopt;
    }
    // Moved explicitly, because returning a member of a local would otherwise copy all its pixels.
    return std::move(r.picture);
}

decoded wait_for_stripes(x_client &client, unsigned long window, milliseconds limit) {
    return wait_for_picture(client, window, limit, decode_stripes);
}

decoded wait_for_rings(x_client &client, unsigned long window, milliseconds limit) {
    return wait_for_picture(client, window, limit, decode_rings);
}

// The two waits have a limit of 20 s each, so this can take about 40 s before it gives up.
started wait_for_first_picture(x_client &client, demo_process &demo) {
    using namespace std::chrono_literals;
    started s;
    s.window = poll_until(20s, [&] { return client.find_demo_window(); });
    if (!s.window) {
        s.error = "no window of class palcycle appeared; stderr: " + demo.stderr_text();
        return s;
    }
    const decoded first = wait_for_stripes(client, *s.window, 20s);
    if (!first.ok) {
        s.error = "the first picture did not appear: " + first.error;
        // A set window thus also means the first picture was seen, and callers need to test
        // nothing else.
        s.window.reset();
    }
    return s;
}

}  // namespace e2e

// What the X11 harness reads from an X server through Xlib and XCB: atoms, properties, the
// window tree, pixels and monitors. For the harness's own files only.
#pragma once

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "placement.h"
#include "screen_colours.h"

namespace e2e {

using screen_colours::screenshot;

// Errors from windows that vanish under the harness's feet are expected in these tests; Xlib's
// default handler would end the test process.
int note_x_error(Display *display, XErrorEvent *event);

Atom atom(Display *d, const char *name);
std::string atom_name(Display *d, Atom a);

// A property's items, as longs for format 32 (Xlib's convention) or bytes otherwise.
struct property {
    Atom type = None;
    int format = 0;
    std::vector<long> items;
    std::string bytes;
};
std::optional<property> get_property(Display *d, Window w, Atom name);

std::vector<Window> children_of(Display *d, Window w);
// A window's parent and how many children it has.
std::pair<Window, unsigned int> parent_of(Display *d, Window w);

// The pixels of `r` of window `w`.
std::optional<screenshot> get_image(Display *d, Window w, const rect &r);
// The monitors of the server `c` is connected to, from RandR 1.5; the whole screen where it
// names none.
std::vector<rect> randr_monitors(xcb_connection_t *c);

}  // namespace e2e

// The monitors of the X server's screen, as RandR lists them: which one the window covers, how
// fast it refreshes, and word of changes to them.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "pacing/frame_pacer.h"

namespace x11 {

struct rectangle {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    [[nodiscard]] bool holds(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
    [[nodiscard]] int centre_x() const { return x + width / 2; }
    [[nodiscard]] int centre_y() const { return y + height / 2; }
};

struct monitor {
    rectangle area;
    int index = 0;  // in the server's list, as _NET_WM_FULLSCREEN_MONITORS counts
};

// Every monitor, in the server's order; the whole screen as one where RandR lists none.
std::vector<monitor> list_monitors(xcb_connection_t *c, const xcb_screen_t *screen);

// The monitor that holds the point, else the first.
monitor monitor_at(const std::vector<monitor> &monitors, int x, int y);

// The refresh period of the monitor that shows the point, else of the first one lit; the
// default where the server says nothing of it.
pacing::duration refresh_period_at(xcb_connection_t *c, xcb_window_t root, int x, int y);

// Asks the server for word whenever the screen's monitors change. The RandR event that brings
// it is then of the type returned; 0 where the server has no RandR.
std::uint8_t follow_monitor_changes(xcb_connection_t *c, xcb_window_t root);

}  // namespace x11

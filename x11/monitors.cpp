/*
 * Asks RandR where the monitors are and how fast they refresh, with a usable answer when the
 * server cannot say: the whole screen as one monitor, or the default period. list_monitors
 * supplies the list that monitor_at searches, while refresh_period_at works from the CRTCs instead
 * and needs no list. The queries wait for their replies, and follow_monitor_changes gives the
 * event type that tells a caller to ask again.
 */
#include "x11/monitors.h"

#include <xcb/randr.h>

#include <chrono>

#include "x11/connection.h"
#include "x11/xcb_owned.h"

namespace x11 {

namespace {

bool has_randr(xcb_connection_t *c) {
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_randr_id);
    return ext != nullptr && ext->present != 0;
}

// RandR lists monitors from 1.5 on.
bool lists_monitors(xcb_connection_t *c) {
    const auto version = await(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
    return version && (version->major_version > 1 || version->minor_version >= 5);
}

// Pixels per second over pixels per frame: 148500000 / (2200 * 1125) is 60 Hz. Zero totals would
// divide by zero, so they count as unknown.
double mode_rate(const xcb_randr_mode_info_t &mode) {
    if (mode.dot_clock == 0 || mode.htotal == 0 || mode.vtotal == 0) {
        return 0;
    }
    double lines = mode.vtotal;
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0) {
        lines *= 2;
    }
    // An interlaced refresh draws half the lines, so the rate counts fields: 74250000 / (2200 *
    // 562.5) is 60.
    if ((mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0) {
        lines /= 2;
    }
    return mode.dot_clock / (mode.htotal * lines);
}

// The refresh rate of the CRTC that shows the point, else of the first active one; 0 unknown.
double refresh_rate_at(xcb_connection_t *c, xcb_window_t root, int x, int y) {
    if (!has_randr(c)) {
        return 0;
    }
    const auto res = await(c, xcb_randr_get_screen_resources_current_reply,
                           xcb_randr_get_screen_resources_current(c, root));
    if (!res) {
        return 0;
    }
    const xcb_randr_crtc_t *crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
    const xcb_randr_mode_info_t *modes = xcb_randr_get_screen_resources_current_modes(res.get());
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.get());
    double fallback = 0;
    for (int i = 0; i < crtc_count; ++i) {
        const auto info = await(c, xcb_randr_get_crtc_info_reply,
                                xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp));
        // A CRTC without a mode is switched off and shows nothing.
        if (!info || info->mode == XCB_NONE) {
            continue;
        }
        double rate = 0;
        for (int m = 0; m < mode_count; ++m) {
            if (modes[m].id == info->mode) {
                rate = mode_rate(modes[m]);
            }
        }
        const rectangle shown{info->x, info->y, info->width, info->height};
        if (rate > 0 && shown.holds(x, y)) {
            return rate;
        }
        // Remembers the first known rate; a 0 leaves the place open for a later CRTC.
        if (fallback == 0) {
            fallback = rate;
        }
    }
    return fallback;
}

}  // namespace

std::vector<monitor> list_monitors(xcb_connection_t *c, const xcb_screen_t *screen) {
    std::vector<monitor> found;
    if (has_randr(c) && lists_monitors(c)) {
        // The 1 asks for active monitors only, so index counts among those.
        const auto monitors =
            await(c, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, screen->root, 1));
        int index = 0;
        for (auto m = monitors ? xcb_randr_get_monitors_monitors_iterator(monitors.get())
                               : xcb_randr_monitor_info_iterator_t{};
             monitors && m.rem != 0; xcb_randr_monitor_info_next(&m)) {
            found.push_back({{m.data->x, m.data->y, m.data->width, m.data->height}, index++});
        }
    }
    // The list returned is thus never empty, which monitor_at relies on when it falls back to
    // front().
    if (found.empty()) {
        found.push_back({{0, 0, screen->width_in_pixels, screen->height_in_pixels}, 0});
    }
    return found;
}

monitor monitor_at(const std::vector<monitor> &monitors, int x, int y) {
    for (const monitor &m : monitors) {
        if (m.area.holds(x, y)) {
            return m;
        }
    }
    return monitors.front();
}

pacing::duration refresh_period_at(xcb_connection_t *c, xcb_window_t root, int x, int y) {
    const double rate = refresh_rate_at(c, root, x, y);
    // Catches the unknown rate 0 before the division, and keeps the computed period at or under
    // one second.
    if (rate < 1) {
        return pacing::default_refresh_period;
    }
    return std::chrono::duration_cast<pacing::duration>(std::chrono::duration<double>(1.0 / rate));
}

std::uint8_t follow_monitor_changes(xcb_connection_t *c, xcb_window_t root) {
    if (!has_randr(c)) {
        return 0;
    }
    xcb_randr_select_input(c, root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    const xcb_query_extension_reply_t *randr = xcb_get_extension_data(c, &xcb_randr_id);
    // The server assigns each extension's event base at run time, so the type is a sum. 0 is free
    // to mean none, since X uses it for errors.
    return static_cast<std::uint8_t>(randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY);
}

}  // namespace x11

#include "wayland/window.h"

#include <wayland-client.h>

#include <algorithm>

#include "fractional-scale-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace wayland {

namespace {

constexpr const char *app_id = "io.github.palcycle.palcycle";
constexpr const char *title = "palcycle";
// wp_fractional_scale_v1 counts in 120ths.
constexpr int fraction_denominator = 120;

window *self(void *data) { return static_cast<window *>(data); }

}  // namespace

// Events the program has no use for are taken and dropped.
struct window::listeners {
    static const wl_surface_listener for_surface;
    static const xdg_surface_listener for_xdg_surface;
    static const xdg_toplevel_listener for_toplevel;
    static const wp_fractional_scale_v1_listener for_fractional_scale;
};

const wl_surface_listener window::listeners::for_surface = {
    .enter =
        [](void *data, wl_surface *, wl_output *proxy) {
            handled_in_listener([=] { self(data)->globals_.surface_entered(proxy); });
            self(data)->told_.size_may_have_changed();
        },
    .leave =
        [](void *data, wl_surface *, wl_output *proxy) {
            self(data)->globals_.surface_left(proxy);
            self(data)->told_.size_may_have_changed();
        }};

const xdg_surface_listener window::listeners::for_xdg_surface = {
    .configure = [](void *data, xdg_surface *surface, std::uint32_t serial) {
        xdg_surface_ack_configure(surface, serial);
        self(data)->configured_ = true;
        self(data)->told_.size_may_have_changed();
    }};

const xdg_toplevel_listener window::listeners::for_toplevel = {
    .configure =
        [](void *data, xdg_toplevel *, std::int32_t width, std::int32_t height, wl_array *) {
            self(data)->pending_width_ = width;
            self(data)->pending_height_ = height;
        },
    .close = [](void *data, xdg_toplevel *) { self(data)->told_.close_requested(); },
    .configure_bounds = [](void *, xdg_toplevel *, std::int32_t, std::int32_t) {},
    .wm_capabilities = [](void *, xdg_toplevel *, wl_array *) {}};

const wp_fractional_scale_v1_listener window::listeners::for_fractional_scale = {
    .preferred_scale = [](void *data, wp_fractional_scale_v1 *, std::uint32_t scale) {
        self(data)->scale_120ths_ = static_cast<int>(scale);
        self(data)->told_.size_may_have_changed();
    }};

void window::make(int picture_width, int picture_height, bool windowed) {
    picture_width_ = picture_width;
    picture_height_ = picture_height;
    windowed_ = windowed;
    size_.scale = globals_.largest_scale();
    surface_.reset(made(wl_compositor_create_surface(globals_.compositor())));
    wl_surface_add_listener(surface_.get(), &listeners::for_surface, this);
    if (globals_.viewporter() != nullptr) {
        viewport_.reset(made(wp_viewporter_get_viewport(globals_.viewporter(), surface_.get())));
    }
    if (viewport_ && globals_.fractional_scale_manager() != nullptr) {
        fractional_.reset(made(wp_fractional_scale_manager_v1_get_fractional_scale(
            globals_.fractional_scale_manager(), surface_.get())));
        wp_fractional_scale_v1_add_listener(fractional_.get(), &listeners::for_fractional_scale,
                                            this);
    }
    xdg_surface_.reset(made(xdg_wm_base_get_xdg_surface(globals_.wm_base(), surface_.get())));
    xdg_surface_add_listener(xdg_surface_.get(), &listeners::for_xdg_surface, this);
    toplevel_.reset(made(xdg_surface_get_toplevel(xdg_surface_.get())));
    xdg_toplevel_add_listener(toplevel_.get(), &listeners::for_toplevel, this);
    xdg_toplevel_set_title(toplevel_.get(), title);
    xdg_toplevel_set_app_id(toplevel_.get(), app_id);
    if (!windowed_) {
        // No Wayland client can learn which output has the user's focus before it is shown
        // there; the compositor puts a new window on that output.
        xdg_toplevel_set_fullscreen(toplevel_.get(), nullptr);
    }
    wl_surface_commit(surface_.get());
}

surface_size window::wanted_size() const {
    surface_size wanted;
    wanted.logical_width = pending_width_;
    wanted.logical_height = pending_height_;
    if (wanted.logical_width <= 0 || wanted.logical_height <= 0) {
        // The compositor leaves the size to the program: the picture's, in a window; the
        // output's, full screen.
        const output *on = globals_.sizing_output();
        if (windowed_ || on == nullptr || on->mode_width <= 0) {
            wanted.logical_width = picture_width_;
            wanted.logical_height = picture_height_;
        } else if (on->logical_width > 0 && on->logical_height > 0) {
            wanted.logical_width = on->logical_width;
            wanted.logical_height = on->logical_height;
        } else {
            wanted.logical_width = on->mode_width / std::max(1, on->scale);
            wanted.logical_height = on->mode_height / std::max(1, on->scale);
        }
    }
    wanted.scale = globals_.entered_scale().value_or(size_.scale);
    wanted.device_width = wanted.logical_width * wanted.scale;
    wanted.device_height = wanted.logical_height * wanted.scale;
    if (fractional()) {
        // Rounded half away from zero, as the fractional-scale protocol says.
        const auto scaled = [this](int logical) {
            return (logical * scale_120ths_ + fraction_denominator / 2) / fraction_denominator;
        };
        wanted.device_width = scaled(wanted.logical_width);
        wanted.device_height = scaled(wanted.logical_height);
        wanted.through_viewport = true;
    } else {
        fit_to_fractional_output(wanted);
    }
    return wanted;
}

// Without the fractional scale offered, a compositor whose output's scale is fractional gives
// the next whole one up, and scales the buffer down to the output: blocks of uneven sizes.
// Where the output's mode and logical size are known, buffers of the mode show each device
// pixel as it is; the picture is centred on the mode, which is the screen, though the
// compositor may draw the surface a pixel short of it, which is then left out of the buffer's
// part shown.
void window::fit_to_fractional_output(surface_size &wanted) const {
    if (!viewport_ || fractional_) {
        return;
    }
    if (const auto area = globals_.device_area_for(wanted.logical_width, wanted.logical_height)) {
        wanted.device_width = area->width;
        wanted.device_height = area->height;
        wanted.through_viewport = true;
        if (area->shown_width < area->width || area->shown_height < area->height) {
            wanted.shown_width = area->shown_width;
            wanted.shown_height = area->shown_height;
        }
    }
}

bool window::take_size() {
    const surface_size wanted = wanted_size();
    const bool changed = wanted != size_;
    size_ = wanted;
    return changed;
}

// A fractional scale: a buffer of the device size, shown at the logical size. A whole one:
// the buffer's own scale, and no viewport.
void window::set_buffer_scaling() {
    const bool by_fraction = size_.through_viewport;
    if (viewport_) {
        wp_viewport_set_destination(viewport_.get(), by_fraction ? size_.logical_width : -1,
                                    by_fraction ? size_.logical_height : -1);
        set_part_shown();
    }
    if (globals_.compositor_version() >= 3) {
        wl_surface_set_buffer_scale(surface_.get(), by_fraction ? 1 : size_.scale);
    }
}

// The whole buffer, or its part the compositor draws one pixel to a device pixel: the rest,
// squeezed in, would blend its neighbours.
void window::set_part_shown() {
    const bool part = size_.through_viewport && size_.shown_width > 0;
    const wl_fixed_t unset = wl_fixed_from_int(-1);
    wp_viewport_set_source(viewport_.get(), part ? wl_fixed_from_int(0) : unset,
                           part ? wl_fixed_from_int(0) : unset,
                           part ? wl_fixed_from_int(size_.shown_width) : unset,
                           part ? wl_fixed_from_int(size_.shown_height) : unset);
}

}  // namespace wayland

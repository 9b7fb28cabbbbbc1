/*
 * Binds the compositor's globals as the registry announces them, and works out from what the
 * outputs report which scale, device size and refresh period suit the surface. listen() starts it;
 * after that, registry events lead to bind() and remove(), while wl_output and xdg-output events
 * fill one record per output and told_ hears of the change at their done. surface_entered() and
 * surface_left() keep a second list, of the outputs the surface is on. The queries read both lists
 * as they stand, so an answer holds only until further events are handled.
 */
#include "wayland/globals.h"

#include <wayland-client.h>

#include <algorithm>
#include <string_view>

#include "fractional-scale-v1-client-protocol.h"
#include "idle-inhibit-unstable-v1-client-protocol.h"
#include "presentation-time-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace wayland {

namespace {

// Binds at the lower of the two versions, as asking for more than the compositor offers is a
// protocol error: offered 6 and wanted 4 binds 4, offered 3 binds 3. The cast is unchecked, so T
// must be the type `interface` describes.
template <typename T>
T *bind_to(wl_registry *registry, std::uint32_t name, const wl_interface &interface,
           std::uint32_t offered, std::uint32_t wanted) {
    return static_cast<T *>(
        made(wl_registry_bind(registry, name, &interface, std::min(offered, wanted))));
}

}  // namespace

// Events the program has no use for are taken and dropped.
struct globals::listeners {
    // The library keeps the pointer to a listener rather than a copy, so these are static and
    // outlive the proxies. Being nested in globals lets their handlers reach its private members.
    static const wl_registry_listener for_registry;
    static const wl_output_listener for_output;
    static const xdg_wm_base_listener for_wm_base;
    static const wp_presentation_listener for_presentation;
    static const zxdg_output_v1_listener for_xdg_output;
};

const wl_registry_listener globals::listeners::for_registry = {
    .global =
        [](void *data, wl_registry *registry, std::uint32_t name, const char *interface,
           std::uint32_t version) {
            // bind allocates and so can throw, while the caller here is the library's C code,
            // which no exception may cross.
            handled_in_listener(
                [=] { static_cast<globals *>(data)->bind(registry, name, interface, version); });
        },
    .global_remove = [](void *data, wl_registry *,
                        std::uint32_t name) { static_cast<globals *>(data)->remove(name); }};

// The data pointer here is the output's own record, not the globals object; `owner` leads back to
// that. Bound at version 2 at most, an output sends no name or description, which came with
// version 4.
const wl_output_listener globals::listeners::for_output = {
    .geometry = [](void *data, wl_output *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t, const char *, const char *,
                   std::int32_t transform) { static_cast<output *>(data)->transform = transform; },
    .mode =
        [](void *data, wl_output *, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t refresh) {
            // An output may list modes it is not using; only the current one may set the size and
            // the refresh rate.
            if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
                auto *o = static_cast<output *>(data);
                o->mode_width = width;
                o->mode_height = height;
                o->refresh_mhz = refresh;
            }
        },
    // A scale or mode that changes while the picture is shown changes its device size.
    .done = [](void *data,
               wl_output *) { static_cast<output *>(data)->owner->told_.outputs_changed(); },
    .scale = [](void *data, wl_output *,
                std::int32_t factor) { static_cast<output *>(data)->scale = factor; },
    .name = [](void *, wl_output *, const char *) {},
    .description = [](void *, wl_output *, const char *) {}};

// The serial goes back unchanged, as the compositor matches the pong to its ping by it.
const xdg_wm_base_listener globals::listeners::for_wm_base = {
    .ping = [](void *, xdg_wm_base *base, std::uint32_t serial) {
        // The compositor asks whether the program still answers: it does.
        xdg_wm_base_pong(base, serial);
    }};

const wp_presentation_listener globals::listeners::for_presentation = {
    .clock_id = [](void *data, wp_presentation *, std::uint32_t clock) {
        static_cast<globals *>(data)->presentation_clock_ = clock;
    }};

// Fills the same record as the wl_output listener, so a change can be told twice, once at each
// done. From version 3 on, wl_output's done stands for both.
const zxdg_output_v1_listener globals::listeners::for_xdg_output = {
    .logical_position = [](void *, zxdg_output_v1 *, std::int32_t, std::int32_t) {},
    .logical_size =
        [](void *data, zxdg_output_v1 *, std::int32_t width, std::int32_t height) {
            auto *o = static_cast<output *>(data);
            o->logical_width = width;
            o->logical_height = height;
        },
    // Before version 3, the logical size may come after wl_output's done.
    .done = [](void *data,
               zxdg_output_v1 *) { static_cast<output *>(data)->owner->told_.outputs_changed(); },
    .name = [](void *, zxdg_output_v1 *, const char *) {},
    .description = [](void *, zxdg_output_v1 *, const char *) {}};

// This only makes the request: nothing is bound until the answering events are dispatched, and
// what the bound objects then report takes a further round trip. The listener keeps `this`, so the
// object must stay at its address.
void globals::listen(wl_display *display) {
    registry_.reset(made(wl_display_get_registry(display)));
    wl_registry_add_listener(registry_.get(), &listeners::for_registry, this);
}

// Where a branch tests that its member is still empty, the first global of that kind is kept and a
// later one matches no branch. Seats and outputs have no such test, as there may be several.
void globals::bind(wl_registry *registry, std::uint32_t name, const char *interface,
                   std::uint32_t version) {
    const std::string_view is(interface);
    if (is == wl_compositor_interface.name && !compositor_) {
        // 3 for the buffer scale, 4 for damage in buffer pixels.
        compositor_version_ = std::min(version, 4u);
        // The 4 must stay the same as the one above, or compositor_version_ would no longer be the
        // version bound.
        compositor_.reset(
            bind_to<wl_compositor>(registry, name, wl_compositor_interface, version, 4));
    } else if (is == wl_shm_interface.name && !shm_) {
        shm_.reset(bind_to<wl_shm>(registry, name, wl_shm_interface, version, 1));
    } else if (is == xdg_wm_base_interface.name && !wm_base_) {
        wm_base_.reset(bind_to<xdg_wm_base>(registry, name, xdg_wm_base_interface, version, 1));
        xdg_wm_base_add_listener(wm_base_.get(), &listeners::for_wm_base, this);
    } else if (is == wp_presentation_interface.name && !presentation_) {
        presentation_.reset(
            bind_to<wp_presentation>(registry, name, wp_presentation_interface, version, 1));
        wp_presentation_add_listener(presentation_.get(), &listeners::for_presentation, this);
    } else if (is == wp_viewporter_interface.name && !viewporter_) {
        viewporter_.reset(
            bind_to<wp_viewporter>(registry, name, wp_viewporter_interface, version, 1));
    } else if (is == wp_fractional_scale_manager_v1_interface.name && !fractional_scale_manager_) {
        fractional_scale_manager_.reset(bind_to<wp_fractional_scale_manager_v1>(
            registry, name, wp_fractional_scale_manager_v1_interface, version, 1));
    } else if (is == zxdg_output_manager_v1_interface.name && !xdg_output_manager_) {
        xdg_output_manager_.reset(bind_to<zxdg_output_manager_v1>(
            registry, name, zxdg_output_manager_v1_interface, version, 3));
        // Outputs announced before the manager get their xdg-output now; later ones get it as they
        // are bound.
        for (const auto &o : outputs_) {
            describe_in_layout(*o);
        }
    } else if (is == zwp_idle_inhibit_manager_v1_interface.name && !idle_inhibit_manager_) {
        idle_inhibit_manager_.reset(bind_to<zwp_idle_inhibit_manager_v1>(
            registry, name, zwp_idle_inhibit_manager_v1_interface, version, 1));
    } else if (is == wl_seat_interface.name) {
        told_.seat_offered(registry, name, version);
    } else if (is == wl_output_interface.name) {
        // On the heap, because the listeners hold the record's address, which must not change when
        // outputs_ grows.
        auto o = std::make_unique<output>();
        o->owner = this;
        o->name = name;
        o->proxy.reset(bind_to<wl_output>(registry, name, wl_output_interface, version, 2));
        wl_output_add_listener(o->proxy.get(), &listeners::for_output, o.get());
        describe_in_layout(*o);
        outputs_.push_back(std::move(o));
    }
}

// The output's logical size, where xdg-output gives it, whichever of the two is announced
// first.
void globals::describe_in_layout(output &o) {
    // The second test keeps an output from getting two xdg-outputs.
    if (xdg_output_manager_ && !o.xdg) {
        o.xdg.reset(
            made(zxdg_output_manager_v1_get_xdg_output(xdg_output_manager_.get(), o.proxy.get())));
        zxdg_output_v1_add_listener(o.xdg.get(), &listeners::for_xdg_output, &o);
    }
}

// The registry gives only the number of what went, not its kind, so told_ is passed each one,
// output or not.
void globals::remove(std::uint32_t name) {
    const auto gone = std::find_if(outputs_.begin(), outputs_.end(),
                                   [name](const auto &o) { return o->name == name; });
    if (gone != outputs_.end()) {
        // Must come before the erase: entered_ holds bare pointers, and one left behind could
        // later equal the address of a new output's proxy.
        surface_left((*gone)->proxy.get());
        outputs_.erase(gone);
        told_.outputs_changed();
    }
    told_.global_removed(name);
}

// Kept in order of entering, which first_entered() relies on.
void globals::surface_entered(const wl_output *proxy) { entered_.push_back(proxy); }

// Does nothing for a proxy not in the list, such as one remove() has already taken out.
void globals::surface_left(const wl_output *proxy) {
    entered_.erase(std::remove(entered_.begin(), entered_.end(), proxy), entered_.end());
}

const output *globals::output_of(const wl_output *proxy) const {
    for (const auto &o : outputs_) {
        if (o->proxy.get() == proxy) {
            return o.get();
        }
    }
    return nullptr;
}

const output *globals::first_entered() const {
    return entered_.empty() ? nullptr : output_of(entered_.front());
}

// With several outputs and none entered, there is no telling which will show the surface, so the
// default is given. A rate below 1000 mHz, zero included, gives it too, which also keeps the
// division from being by zero. 59940 mHz gives 16683350 ns.
pacing::duration globals::refresh_period() const {
    const output *shown_on = first_entered();
    if (shown_on == nullptr && outputs_.size() == 1) {
        shown_on = outputs_.front().get();
    }
    if (shown_on == nullptr || shown_on->refresh_mhz < 1000) {
        return pacing::default_refresh_period;
    }
    return std::chrono::nanoseconds(1'000'000'000'000LL / shown_on->refresh_mhz);
}

// Unlike refresh_period(), this settles for the first of several outputs when none is entered;
// null means none is known.
const output *globals::sizing_output() const {
    const output *on = first_entered();
    if (on == nullptr && !outputs_.empty()) {
        on = outputs_.front().get();
    }
    return on;
}

// The largest scale among the entered outputs, so 1 and 2 give 2. No value means the surface is on
// none yet, which a plain 1 would hide.
std::optional<int> globals::entered_scale() const {
    if (entered_.empty()) {
        return std::nullopt;
    }
    int scale = 1;
    for (const wl_output *proxy : entered_) {
        if (const output *o = output_of(proxy)) {
            scale = std::max(scale, o->scale);
        }
    }
    return scale;
}

int globals::largest_scale() const {
    int scale = 1;
    for (const auto &o : outputs_) {
        scale = std::max(scale, o->scale);
    }
    return scale;
}

// Null when the surface spans outputs, as no single mode then describes its pixels.
const output *globals::sole_output() const {
    if (entered_.size() == 1) {
        return output_of(entered_.front());
    }
    return entered_.empty() && outputs_.size() == 1 ? outputs_.front().get() : nullptr;
}

std::optional<device_area> globals::device_area_for(int logical_width, int logical_height) const {
    const output *on = sole_output();
    // The area holds only for a surface that covers the output, so both logical sides must match
    // exactly.
    if (on == nullptr || on->logical_width != logical_width ||
        on->logical_height != logical_height) {
        return std::nullopt;
    }
    // The logical size is the output's as turned; its mode, the panel's own. A quarter turn,
    // mirrored or not (every odd transform), swaps its sides.
    const bool turned = (on->transform & 1) != 0;
    // A 1920x1080 panel with transform 1, logical size 720x1280 and scale 2 is passed as
    // 1080x1920. Twice 720 is 1440, not 1080, so the whole scale does not fit and an area is
    // returned.
    return wayland::fractional_output_area(turned ? on->mode_height : on->mode_width,
                                           turned ? on->mode_width : on->mode_height, logical_width,
                                           logical_height, std::max(1, on->scale));
}

}  // namespace wayland

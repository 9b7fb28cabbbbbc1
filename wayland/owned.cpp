/*
 * Ends what the owning types hold. The release overloads are the deleter behind owned, so the
 * pointer's type alone picks the library call, and unique_ptr makes it only for a non-null
 * pointer. A mapping is either a live address with its size or null with 0; its constructor, moves
 * and destructor all keep to those two states.
 */
#include "wayland/owned.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <utility>

#include "fractional-scale-v1-client-protocol.h"
#include "idle-inhibit-unstable-v1-client-protocol.h"
#include "presentation-time-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace wayland {

// Closes the connection and frees the display, so its owner must outlive those of the proxies made
// from it.
void release::operator()(wl_display *display) const { wl_display_disconnect(display); }
void release::operator()(wl_registry *proxy) const { wl_registry_destroy(proxy); }
void release::operator()(wl_compositor *proxy) const { wl_compositor_destroy(proxy); }
void release::operator()(wl_shm *proxy) const { wl_shm_destroy(proxy); }
void release::operator()(wl_shm_pool *proxy) const { wl_shm_pool_destroy(proxy); }
void release::operator()(wl_buffer *proxy) const { wl_buffer_destroy(proxy); }
void release::operator()(wl_seat *proxy) const { wl_seat_destroy(proxy); }
void release::operator()(wl_keyboard *proxy) const { wl_keyboard_destroy(proxy); }
void release::operator()(wl_pointer *proxy) const { wl_pointer_destroy(proxy); }
void release::operator()(wl_output *proxy) const { wl_output_destroy(proxy); }
void release::operator()(wl_surface *proxy) const { wl_surface_destroy(proxy); }
void release::operator()(wl_callback *proxy) const { wl_callback_destroy(proxy); }
void release::operator()(xdg_wm_base *proxy) const { xdg_wm_base_destroy(proxy); }
// An xdg_surface must outlive its xdg_toplevel and go before its wl_surface, so owners are
// declared surface first, toplevel last.
void release::operator()(xdg_surface *proxy) const { xdg_surface_destroy(proxy); }
void release::operator()(xdg_toplevel *proxy) const { xdg_toplevel_destroy(proxy); }
void release::operator()(wp_presentation *proxy) const { wp_presentation_destroy(proxy); }
// The struct keyword is needed because the protocol header also declares a function of this name,
// which hides the type.
void release::operator()(struct wp_presentation_feedback *proxy) const {
    wp_presentation_feedback_destroy(proxy);
}
void release::operator()(wp_viewporter *proxy) const { wp_viewporter_destroy(proxy); }
void release::operator()(wp_viewport *proxy) const { wp_viewport_destroy(proxy); }
void release::operator()(wp_fractional_scale_manager_v1 *proxy) const {
    wp_fractional_scale_manager_v1_destroy(proxy);
}
void release::operator()(wp_fractional_scale_v1 *proxy) const {
    wp_fractional_scale_v1_destroy(proxy);
}
void release::operator()(zxdg_output_manager_v1 *proxy) const {
    zxdg_output_manager_v1_destroy(proxy);
}
void release::operator()(zxdg_output_v1 *proxy) const { zxdg_output_v1_destroy(proxy); }
void release::operator()(zwp_idle_inhibit_manager_v1 *proxy) const {
    zwp_idle_inhibit_manager_v1_destroy(proxy);
}
void release::operator()(zwp_idle_inhibitor_v1 *proxy) const {
    zwp_idle_inhibitor_v1_destroy(proxy);
}
// The xkb calls drop one reference: a state keeps its keymap alive, and a keymap its context.
void release::operator()(xkb_context *context) const { xkb_context_unref(context); }
void release::operator()(xkb_keymap *keymap) const { xkb_keymap_unref(keymap); }
void release::operator()(xkb_state *state) const { xkb_state_unref(state); }

owned_fd::~owned_fd() {
    // 0 is a valid descriptor; only a negative one means there is nothing to close.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// A failure throws nothing and leaves errno as mmap set it, which keyboard::take_keymap reads
// straight after. A size of 0 fails too, with EINVAL.
mapping::mapping(int fd, std::size_t size, access how) : size_(size) {
    const bool writable = how == access::read_write_shared;
    void *address = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                         writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    // MAP_FAILED is not null, so it is never stored: operator bool and the destructor test for
    // null.
    if (address == MAP_FAILED) {
        size_ = 0;
    } else {
        address_ = address;
    }
}

mapping::~mapping() {
    if (address_ != nullptr) {
        munmap(address_, size_);
    }
}

// Leaves the source empty, so that its destructor unmaps nothing.
mapping::mapping(mapping &&other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

mapping &mapping::operator=(mapping &&other) noexcept {
    if (this != &other) {
        // Takes the old mapping and unmaps it at the end of this block. Without the check above,
        // assigning a mapping to itself would unmap it.
        mapping gone(std::move(*this));
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace wayland

// The program's hold on the compositor's objects, xkbcommon's and the kernel's: each released
// when its owner goes, so that the order they are declared in is the order they go in, and
// nothing is released twice or by hand. Releasing a proxy frees only the program's side of it:
// nothing here sends the compositor anything or waits on it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

#include "display/messages.h"

struct wl_display;
struct wl_registry;
struct wl_compositor;
struct wl_shm;
struct wl_shm_pool;
struct wl_buffer;
struct wl_seat;
struct wl_keyboard;
struct wl_pointer;
struct wl_output;
struct wl_surface;
struct wl_callback;
struct xdg_wm_base;
struct xdg_surface;
struct xdg_toplevel;
struct wp_presentation;
struct wp_presentation_feedback;
struct wp_viewporter;
struct wp_viewport;
struct wp_fractional_scale_manager_v1;
struct wp_fractional_scale_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwp_idle_inhibit_manager_v1;
struct zwp_idle_inhibitor_v1;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace wayland {

struct release {
    void operator()(wl_display *display) const;  // disconnects
    void operator()(wl_registry *proxy) const;
    void operator()(wl_compositor *proxy) const;
    void operator()(wl_shm *proxy) const;
    void operator()(wl_shm_pool *proxy) const;
    void operator()(wl_buffer *proxy) const;
    void operator()(wl_seat *proxy) const;
    void operator()(wl_keyboard *proxy) const;
    void operator()(wl_pointer *proxy) const;
    void operator()(wl_output *proxy) const;
    void operator()(wl_surface *proxy) const;
    void operator()(wl_callback *proxy) const;
    void operator()(xdg_wm_base *proxy) const;
    void operator()(xdg_surface *proxy) const;
    void operator()(xdg_toplevel *proxy) const;
    void operator()(wp_presentation *proxy) const;
    void operator()(struct wp_presentation_feedback *proxy) const;
    void operator()(wp_viewporter *proxy) const;
    void operator()(wp_viewport *proxy) const;
    void operator()(wp_fractional_scale_manager_v1 *proxy) const;
    void operator()(wp_fractional_scale_v1 *proxy) const;
    void operator()(zxdg_output_manager_v1 *proxy) const;
    void operator()(zxdg_output_v1 *proxy) const;
    void operator()(zwp_idle_inhibit_manager_v1 *proxy) const;
    void operator()(zwp_idle_inhibitor_v1 *proxy) const;
    void operator()(xkb_context *context) const;
    void operator()(xkb_keymap *keymap) const;
    void operator()(xkb_state *state) const;
};

template <typename T>
using owned = std::unique_ptr<T, release>;

// A request that makes an object (and xkbcommon's constructors of one) gives null only when
// memory has run out, and has then sent nothing: there is nothing to carry on with.
template <typename T>
T *made(T *object) {
    if (object == nullptr) {
        display::exit_out_of_memory();
    }
    return object;
}

// The compositor's events reach the program through the C library, which no exception may
// cross; the only one a listener can meet is memory running out.
template <typename Work>
void handled_in_listener(Work work) noexcept {
    try {
        work();
    } catch (const std::bad_alloc &) {
        display::exit_out_of_memory();
    }
}

// A file descriptor, closed when it goes.
class owned_fd {
  public:
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd();
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// Memory mapped from a file, unmapped when it goes; empty where the mapping failed.
class mapping {
  public:
    mapping() = default;
    // Maps `size` bytes of `fd` from its start, shared and writable or private and read-only.
    enum class access { read_write_shared, read_private };
    mapping(int fd, std::size_t size, access how);
    ~mapping();
    mapping(mapping &&other) noexcept;
    mapping &operator=(mapping &&other) noexcept;
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;

    [[nodiscard]] explicit operator bool() const { return address_ != nullptr; }
    [[nodiscard]] void *address() const { return address_; }
    [[nodiscard]] std::size_t size() const { return size_; }

  private:
    void *address_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace wayland

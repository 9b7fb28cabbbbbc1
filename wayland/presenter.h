// Puts the converted picture on the program's surface, one commit per displayed frame: buffers
// of the surface's size in device pixels, shared with the compositor, the picture converted into
// one it does not hold. The black around the picture is the same in every buffer, so only the
// picture is written and damaged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "display/pixel_conversion.h"
#include "wayland/owned.h"

namespace wayland {

// wl_shm's XRGB8888, as a 32-bit value in the machine's byte order.
constexpr display::pixel_layout xrgb8888{0xff0000, 0x00ff00, 0x0000ff, 4};

class presenter {
  public:
    presenter() = default;
    presenter(const presenter &) = delete;
    presenter &operator=(const presenter &) = delete;

    // Places the picture on buffers of `device_width` x `device_height`, made anew from `shm`.
    void fit_to(wl_shm *shm, int device_width, int device_height, int picture_width,
                int picture_height);
    // False before the picture has a place, or while it has none on a surface too small.
    [[nodiscard]] bool has_place() const { return fit_.width != 0; }
    // True while the compositor holds every buffer.
    [[nodiscard]] bool all_held() const;

    // Converts the picture into a buffer the compositor does not hold (there must be one: see
    // all_held) and attaches it to `surface`, damaged where it changed, in buffer pixels where
    // `in_buffer_pixels` says the compositor takes them; the caller commits.
    // `something_drawn`: the picture is more than the blank screen.
    void show(wl_surface *surface, const display::source_picture &picture,
              const display::pixel_table &table, bool something_drawn, bool in_buffer_pixels);

  private:
    struct buffer {
        owned<wl_buffer> proxy;
        mapping memory;
        bool held = false;     // by the compositor, until it releases the buffer
        bool written = false;  // still all zeros, as made, until the picture is written into it
    };
    struct listeners;

    void make_buffers(wl_shm *shm);
    [[nodiscard]] std::size_t stride() const;

    int device_width_ = 0;
    int device_height_ = 0;
    display::picture_fit fit_;
    bool full_damage_ = true;
    // Three, so that one can be converted while the compositor shows one and still holds the
    // last.
    std::array<buffer, 3> buffers_{};
};

}  // namespace wayland

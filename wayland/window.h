// The program's window: its surface as an xdg toplevel, full screen or a plain window, and the
// size that surface takes, in surface coordinates and in device pixels, as the compositor's
// configure, the outputs it is on and their scales give it.
#pragma once

#include <cstdint>

#include "wayland/globals.h"
#include "wayland/owned.h"

namespace wayland {

struct surface_size {
    int logical_width = 0;  // in surface coordinates
    int logical_height = 0;
    int scale = 1;         // whole-number buffer scale
    int device_width = 0;  // the buffers' size in device pixels
    int device_height = 0;
    // Shown through the viewport at the logical size, at buffer scale 1, rather than at the
    // buffer scale.
    bool through_viewport = false;
    // Where the compositor draws less than all of a buffer, one pixel to a device pixel: that
    // part, from the buffer's top-left corner; 0 for all of it.
    int shown_width = 0;
    int shown_height = 0;
    bool operator==(const surface_size &) const = default;
};

class window {
  public:
    // What the compositor asks of the window that others act on.
    class observer {
      public:
        virtual ~observer() = default;
        // The size the window should have may have changed: see take_size().
        virtual void size_may_have_changed() = 0;
        // The window's close button, or the compositor asking the program to end.
        virtual void close_requested() = 0;
    };

    window(globals &bound, observer &told) : globals_(bound), told_(told) {}
    window(const window &) = delete;
    window &operator=(const window &) = delete;

    // Makes the window and asks the compositor to map it: full screen, unless `windowed`, where
    // it has the picture's size where the compositor leaves the size to the program.
    void make(int picture_width, int picture_height, bool windowed);
    [[nodiscard]] wl_surface *surface() const { return surface_.get(); }
    // Whether the compositor has said how the window is to be, as it must before anything is
    // shown in it.
    [[nodiscard]] bool configured() const { return configured_; }

    // Takes the size the window should have now; true when it differs from the one before.
    bool take_size();
    [[nodiscard]] const surface_size &size() const { return size_; }
    // Has the buffers attached next shown at the window's size: at the buffer scale, or through
    // the viewport at a fractional one, offered or worked out from the output.
    void set_buffer_scaling();

  private:
    struct listeners;

    [[nodiscard]] bool fractional() const { return viewport_ && scale_120ths_ > 0; }
    [[nodiscard]] surface_size wanted_size() const;
    void fit_to_fractional_output(surface_size &wanted) const;
    void set_part_shown();

    globals &globals_;
    observer &told_;
    int picture_width_ = 0;
    int picture_height_ = 0;
    bool windowed_ = false;
    bool configured_ = false;
    int pending_width_ = 0;  // from the toplevel's configure, in surface coordinates
    int pending_height_ = 0;
    surface_size size_;
    int scale_120ths_ = 0;  // the fractional scale offered, 0 without
    owned<wl_surface> surface_;
    owned<xdg_surface> xdg_surface_;
    owned<xdg_toplevel> toplevel_;
    owned<wp_viewport> viewport_;
    owned<wp_fractional_scale_v1> fractional_;
};

}  // namespace wayland

// A Wayland compositor just big enough to show the program full screen: one output, shared
// memory buffers, xdg-shell, a seat without devices, and at will the viewporter and the
// fractional-scale protocol. It holds the surface's last buffer, as a real compositor does until
// the next one replaces it, so that a test can read what is shown; it refuses a request on
// demand; and at will it never shows the surface, as a compositor that keeps it off screen. It runs
// in a thread of its own, on a socket in a private runtime directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_wl {

struct options {
    int output_width = 1920;  // the output's mode, in device pixels
    int output_height = 1080;
    int output_scale = 1;  // wl_output's whole-number scale
    // The full-screen size the toplevel's configure asks for, in surface coordinates.
    int logical_width = 1920;
    int logical_height = 1080;
    bool viewporter = true;
    bool fractional_scale = true;
    std::uint32_t preferred_scale = 120;  // in 120ths, sent to each new fractional-scale object
    // Whether wl_surface.frame callbacks are answered, about 60 a second; if not, never.
    bool frame_callbacks = true;
    // xdg-output, giving the output the logical size above, as sway does.
    bool xdg_output = false;
    std::int32_t output_transform = 0;  // wl_output's
};

// The surface as a commit with a buffer left it.
struct shown {
    unsigned long long serial = 0;  // commits with a buffer so far, this one included
    int width = 0;                  // the buffer's, in pixels
    int height = 0;
    std::uint32_t format = 0;  // wl_shm's code
    int buffer_scale = 1;
    bool has_viewport = false;
    int destination_width = -1;  // the viewport's destination; -1 while none is set
    int destination_height = -1;
    int source_width = -1;  // the viewport's source, whole pixels; -1 while none is set
    int source_height = -1;
    // The buffer's pixels, row after row, 0x00RRGGBB; empty once the program destroyed the
    // buffer.
    std::vector<std::uint32_t> pixels;
};

// The objects a test can have the compositor refuse a request on.
enum class culprit { surface, wm_base };

struct refused_object {
    std::string interface;
    std::uint32_t id = 0;
};

struct server;

class compositor {
  public:
    explicit compositor(const options &settings);
    ~compositor();
    compositor(const compositor &) = delete;
    compositor &operator=(const compositor &) = delete;

    // Empty once it listens; otherwise why it could not start.
    [[nodiscard]] const std::string &problem() const;
    [[nodiscard]] const std::string &runtime_dir() const;
    [[nodiscard]] const std::string &socket_name() const;

    // The first commit with a buffer after commit number `after`, or nothing within `limit`.
    std::optional<shown> wait_for_commit(unsigned long long after, std::chrono::milliseconds limit);
    // Sends a new preferred scale to the surface's fractional-scale object.
    void set_preferred_scale(std::uint32_t scale_120ths);
    // Posts protocol error `code` on the program's object of that kind: its interface and id,
    // or nothing when the program has no such object.
    std::optional<refused_object> post_error(culprit on, std::uint32_t code);

  private:
    std::unique_ptr<server> server_;
};

}  // namespace fake_wl

// The vblanks of the benchmark's screen, as the X server's Present extension counts and stamps
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct xcb_connection_t;
struct xcb_special_event;

namespace figures {

class vblank_clock {
  public:
    // The clock keeps a small window of its own: Present requests from a second client on the
    // program's own window change how Xvfb answers the program's.
    explicit vblank_clock(const std::string &display);

    struct vblank {
        std::uint64_t msc;  // the frame counter
        std::uint64_t ust;  // when it happened: µs of CLOCK_MONOTONIC
    };

    // Waits for the screen's next vblank, which the program sees at the same moment.
    std::optional<vblank> next();

  private:
    struct disconnect {
        void operator()(xcb_connection_t *c) const;
    };
    // Holds the connection it was registered on, which outlives it.
    struct unregister {
        xcb_connection_t *connection;
        void operator()(xcb_special_event *events) const;
    };

    std::unique_ptr<xcb_connection_t, disconnect> connection_;
    std::uint32_t window_ = 0;
    std::unique_ptr<xcb_special_event, unregister> events_;
};

}  // namespace figures

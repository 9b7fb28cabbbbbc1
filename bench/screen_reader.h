// The benchmark's screen as another client sees it: the programs' full-screen windows, and the
// 640x480 picture read back where the program puts it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "display/picture_fit.h"
#include "harness.h"

struct xcb_connection_t;
struct xcb_screen_t;

namespace figures {

class screen_reader {
  public:
    explicit screen_reader(const std::string &display);

    // Where the program shows the picture on this screen.
    [[nodiscard]] const display::picture_fit &fit() const { return fit_; }

    // The mapped top-level window whose WM_CLASS instance is `instance` and that covers the
    // whole screen.
    std::optional<std::uint32_t> find_full_screen_window(const std::string &instance);

    // The picture at its scale and place, one pixel a block; nothing if the screen cannot be
    // read, the picture is not blown up by a whole number, or some block is not one colour.
    std::optional<e2e::screenshot> capture();

  private:
    bool covers_screen(std::uint32_t window);
    std::string class_instance(std::uint32_t window);

    struct disconnect {
        void operator()(xcb_connection_t *c) const;
    };

    std::unique_ptr<xcb_connection_t, disconnect> connection_;
    const xcb_screen_t *screen_;
    display::picture_fit fit_;
};

// Screenshots until one decodes as the picture; the read-back time, or nothing by `limit`.
std::optional<e2e::steady::time_point> wait_for_picture(
    screen_reader &reader, e2e::decoded (*decode)(const e2e::screenshot &),
    e2e::milliseconds limit);

// The program's window once it shows the stripes, with the time they were read back.
struct first_picture {
    std::optional<std::uint32_t> window;
    e2e::steady::time_point read_back;
};
first_picture wait_for_first_picture(screen_reader &reader, const char *window_class);

}  // namespace figures

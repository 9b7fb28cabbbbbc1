// Puts the converted picture on the program's window, one presentation per displayed frame:
// shared-memory pixmaps handed to the Present extension at the next vertical blank, where the
// server has them, or a plain copy where it has not. The picture has a window of its own inside
// the program's, exactly its size, so that the black around it is the server's to paint and no
// frame presented before a change of size can land outside it.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "display/frame_report.h"
#include "display/pixel_conversion.h"

struct xcb_special_event;

namespace x11 {

// How the screen stores pixels of the window's depth.
struct pixel_format {
    std::uint8_t depth = 24;
    display::pixel_layout layout;
    int scanline_pad_bits = 32;
};

// The pixel layout of the screen's own visual: nullopt unless it is a true-colour one of 2 or 4
// bytes a pixel.
std::optional<pixel_format> screen_pixel_format(const xcb_setup_t *setup,
                                                const xcb_screen_t *screen);

class presenter {
  public:
    // Makes the picture's window inside `parent`.
    presenter(xcb_connection_t *connection, xcb_window_t parent, const pixel_format &format);
    // Lets go of the program's side alone: the server's goes with the connection, and nothing
    // here waits on a server that may have stopped answering.
    ~presenter() = default;
    presenter(const presenter &) = delete;
    presenter &operator=(const presenter &) = delete;

    // Places the picture in an area of the window's new size; new buffers to match.
    void fit_to(int area_width, int area_height, int picture_width, int picture_height);

    // The picture's own window.
    [[nodiscard]] xcb_window_t window() const { return window_; }

    // True where the server reports vertical blanks through Present.
    [[nodiscard]] bool has_present() const { return present_events_ != nullptr; }
    [[nodiscard]] xcb_special_event *present_events() const { return present_events_.get(); }

    // Converts the picture into a buffer the server does not hold and shows it: at the next
    // vertical blank through Present, at once without. False when every buffer is held.
    bool show(const display::source_picture &source, const display::pixel_table &table);
    // Asks Present for a notification at the next vertical blank, showing nothing new.
    void notify_next_vblank();
    // The serial of the last request to Present, which its completion names.
    [[nodiscard]] std::uint32_t last_serial() const { return serial_; }

    struct completion {
        std::uint32_t serial;
        std::uint64_t msc;  // the frame counter at the vertical blank it completed at
    };
    // Takes one Present event: a completed request, if it is one.
    std::optional<completion> take_present_event(const xcb_generic_event_t *event);

    // Fills in what the server reported of the frames presented, for the program's frame
    // report: the presentations asked for, shown (each at a vertical blank of its own), skipped
    // (replaced by a later one before they could be shown) and still unanswered, and the frame
    // counter at the first and last shown.
    void fill_in(display::frame_figures &figures) const;

  private:
    struct detach_memory {
        void operator()(std::uint8_t *memory) const;
    };
    // Shared memory, mapped into the program until its owner goes.
    using mapped_memory = std::unique_ptr<std::uint8_t, detach_memory>;

    struct buffer {
        xcb_pixmap_t pixmap = 0;
        std::uint32_t segment = 0;  // MIT-SHM segment, 0 without
        mapped_memory shared;
        std::vector<std::uint8_t> local;  // the pixels where they cannot be shared
        std::uint8_t *memory = nullptr;   // one of the two
        bool held = false;                // by the server, until it says the pixmap is idle
    };

    struct unregister {
        xcb_connection_t *connection;
        void operator()(xcb_special_event *events) const;
    };

    void select_present_events();
    void check_shared_memory();
    bool share_memory(buffer &b, std::size_t size);
    bool server_attaches(std::uint32_t segment, int id);
    bool make_buffer(buffer &b);
    void free_buffers();
    void send_pixels(const buffer &b);
    [[nodiscard]] std::size_t stride() const;

    xcb_connection_t *connection_;
    xcb_window_t window_;  // the picture's own
    pixel_format format_;
    xcb_gcontext_t gc_ = 0;
    // Where Present's events come in, apart from every other event; null without Present.
    std::unique_ptr<xcb_special_event, unregister> present_events_{nullptr, {nullptr}};
    bool shared_pixmaps_ = false;
    display::picture_fit fit_;
    std::vector<buffer> buffers_;
    std::uint32_t serial_ = 0;
    // Of the presentations: asked for; shown, with the frame counter at the first and last
    // shown; skipped.
    std::uint64_t committed_ = 0;
    std::uint64_t presented_ = 0;
    std::uint64_t first_msc_ = 0;
    std::uint64_t last_msc_ = 0;
    std::uint64_t skipped_ = 0;
};

}  // namespace x11

// What a window system must offer the display driver: one implementation per window system,
// behind this one interface, so that nothing above it knows which one runs.
#pragma once

#include <cstdint>
#include <string>

#include "display/keys.h"
#include "display/pixel_conversion.h"

struct RGB;

namespace display {

class backend {
  public:
    virtual ~backend() = default;
    backend() = default;
    backend(const backend &) = delete;
    backend &operator=(const backend &) = delete;

    // Shows `picture`, full screen or in a window of its size. Empty on success, else the
    // reason, as a user would want it said.
    virtual std::string open(const source_picture &picture, bool windowed) = 0;
    // Takes the picture down. Never waits on the window system.
    virtual void close() = 0;

    // The palette the picture is shown through, all 256 entries; shown from the next frame.
    virtual void set_palette(const RGB *palette) = 0;
    // Something was drawn on the picture; shown from the next frame.
    virtual void picture_changed() = 0;
    // Shows the latest picture at the display's next frame and returns then: true for a
    // frame, false when the wait was cut short by a key, a close request or the wake-up fd.
    virtual bool wait_for_frame() = 0;
    // Handles whatever input has arrived, without waiting, and shows pending drawing.
    virtual void handle_input() = 0;
};

// What backends report to the driver.
// A key that counts was pressed; `buffer_code` as keys.h gives it.
void key_pressed(int buffer_code);
// A key was pressed: `plain` its keysym without modifiers, `typed` the one it types with them
// (0 for none). Ends the program as SIGTERM for Ctrl+Alt+End or Delete, puts any key that counts
// in the buffer, and returns its buffer code; 0 for a modifier or lock key alone.
int key_press(std::uint32_t plain, held_modifiers held, std::uint32_t typed);
// The window's close button, or the window system asking the program to end.
void close_requested();
// The fd that turns readable when the program is asked to stop; every wait watches it.
int wake_fd();

}  // namespace display

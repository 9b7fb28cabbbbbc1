// The demo's colours as a true-colour screen shows them, and screenshots to look for them in:
// what the X11 and the Wayland end-to-end harnesses both read pictures back with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace screen_colours {

// One 8-bit palette colour as the 24-bit screen shows it.
struct rgb8 {
    std::uint8_t r, g, b;
    bool operator==(const rgb8 &) const = default;
};
std::string describe(const rgb8 &c);

struct screenshot {
    int width = 0;
    int height = 0;
    std::vector<rgb8> pixels;
    [[nodiscard]] const rgb8 &at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

// What a picture read back came to.
struct decoded {
    bool ok = false;
    int offset = 0;     // rotations since the palette was built, mod 256
    std::string error;  // what did not fit, when !ok
};

// The demo's built palette, each 6-bit component widened to 8 bits as a 24-bit screen shows it.
const std::vector<rgb8> &expected_palette();
// The index in the built palette of a screen colour, or -1.
int palette_index(const rgb8 &colour);

// A binary PPM ("P6", width, height, 255, one whitespace, then RGB bytes), as grim writes
// what a compositor shows; nullopt for anything else or a short one.
std::optional<screenshot> decode_ppm(const std::string &bytes);

// "x,y", for messages.
std::string at_text(int x, int y);

}  // namespace screen_colours

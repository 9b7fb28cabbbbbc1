/*
 * Turns palette entries and screenshot bytes into one form, 8-bit RGB, so that the two can be
 * compared exactly. The palette is built once, on first use, and the reverse lookup is made from
 * it, so both keep the same order.
 */
#include "screen_colours.h"

#include <allegro/palette.h>

#include <map>
#include <sstream>

#include "colour/colour.h"

namespace screen_colours {

namespace {

std::uint8_t widen(int six_bit) {
    // Copying the top two bits into the low ones stretches 0..63 over all of 0..255: 63 gives 252
    // | 3 = 255, and 32 gives 128 | 2 = 130.
    return static_cast<std::uint8_t>((six_bit << 2) | (six_bit >> 4));
}

std::uint32_t key_of(const rgb8 &c) {
    return static_cast<std::uint32_t>(c.r << 16 | c.g << 8 | c.b);
}

}  // namespace

// Through a stream: GCC 12 at -O3 takes a chain of string additions here for an overlapping
// copy (a false -Wrestrict).
std::string describe(const rgb8 &c) {
    std::ostringstream s;
    // Without int{} the stream would write each component as a character.
    s << "(" << int{c.r} << "," << int{c.g} << "," << int{c.b} << ")";
    return s.str();
}

const std::vector<rgb8> &expected_palette() {
    static const std::vector<rgb8> palette = [] {
        PALETTE built;
        build_palette(built);
        std::vector<rgb8> out;
        for (const RGB &c : built) {
            out.push_back({widen(c.r), widen(c.g), widen(c.b)});
        }
        return out;
    }();
    return palette;
}

int palette_index(const rgb8 &colour) {
    static const std::map<std::uint32_t, int> index = [] {
        std::map<std::uint32_t, int> out;
        const std::vector<rgb8> &palette = expected_palette();
        for (std::size_t k = 0; k < palette.size(); ++k) {
            // Where a colour occurs twice in the palette, the later index replaces the earlier.
            out[key_of(palette[k])] = static_cast<int>(k);
        }
        return out;
    }();
    const auto it = index.find(key_of(colour));
    return it == index.end() ? -1 : it->second;
}

std::optional<screenshot> decode_ppm(const std::string &bytes) {
    std::istringstream in(bytes);
    std::string magic;
    int max = 0;
    screenshot shot;
    in >> magic >> shot.width >> shot.height >> max;
    // Takes exactly one whitespace byte; skipping more could swallow pixel bytes that look like
    // whitespace.
    in.get();
    if (!in || magic != "P6" || max != 255 || shot.width <= 0 || shot.height <= 0) {
        return std::nullopt;
    }
    const auto count = static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height);
    const auto start = static_cast<std::size_t>(in.tellg());
    // Bytes beyond the last pixel are ignored; a 2x1 picture needs 6 after the header.
    if (bytes.size() < start + count * 3) {
        return std::nullopt;
    }
    shot.pixels.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.data() + start + k * 3);
        shot.pixels[k] = {p[0], p[1], p[2]};
    }
    return shot;
}

std::string at_text(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

}  // namespace screen_colours

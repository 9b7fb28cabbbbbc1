// The X11 backend's start, driven by the test as the library's drivers drive it: palette loads
// onto a picture still blank wait for no vertical blank, for one refresh at most; the first
// picture drawn is shown by the first frame after it; every frame after it waits for a vertical
// blank of its own. Counted on the server's own vertical-blank counter, not timed.
#include <allegro.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "harness.h"
#include "x11/x11_backend.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr RGB black = {0, 0, 0, 0};
constexpr RGB red = {63, 0, 0, 0};
constexpr RGB blue = {0, 0, 63, 0};

// Colour 0 and colour 1 given their looks, every other entry black.
std::array<RGB, PAL_SIZE> palette_of(RGB colour_0, RGB colour_1) {
    std::array<RGB, PAL_SIZE> palette{};
    palette[0] = colour_0;
    palette[1] = colour_1;
    return palette;
}

unsigned long root_window_of(const x_server &server) {
    xcb_connection_t *c = xcb_connect(server.display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_disconnect(c);
    return root;
}

// A 640x480 picture that starts blank, all colour 0, as the library's cleared screen does. The
// server's counter is read on the root window, which shares the screen's vertical blanks, so
// that the loads can follow the opening at once, as the library's do: the blank screen is held
// for one refresh after it at most.
class X11FirstPicture : public ::testing::Test {
  protected:
    void SetUp() override {
        for (std::size_t y = 0; y < rows_.size(); ++y) {
            rows_[y] = pixels_.data() + y * 640;
        }
        backend_ = x11::make_backend(xcb_connect(server_.display().c_str(), nullptr));
    }
    void TearDown() override { backend_.reset(); }

    void open() { ASSERT_EQ(backend_->open({rows_.data(), 640, 480}, false), ""); }

    // A load as the library's set_palette makes it: the palette, then a wait for the frame.
    void load(const std::array<RGB, PAL_SIZE> &palette) {
        backend_->set_palette(palette.data());
        backend_->wait_for_frame();
    }

    void draw_in_colour_1() {
        std::fill(pixels_.begin(), pixels_.end(), 1);
        backend_->picture_changed();
    }

    std::uint64_t vblank_count() { return client_.vblank_counter(root_).value().first; }

    rgb8 shown_colour() {
        const auto window = client_.find_demo_window();
        const picture_read shown = window ? client_.read(*window) : picture_read{};
        return shown.ok ? shown.picture.at(0, 0) : rgb8{};
    }

    x_server server_{server_kind::xvfb};
    x_client client_{server_};
    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(640 * 480, 0);
    std::array<const std::uint8_t *, 480> rows_{};
    std::unique_ptr<display::backend> backend_;
    unsigned long root_ = root_window_of(server_);
};

TEST_F(X11FirstPicture, LoadsOntoTheBlankScreenWaitForNoVblankAndTheFirstDrawingIsShownAtOnce) {
    const std::uint64_t at_start = vblank_count();
    open();
    // The library's palette, black, the demo's: the start-up's three loads. Waiting, they would
    // end at three vertical blanks; the opening and the reads may span one each.
    for (int k = 0; k < 3; ++k) {
        load(palette_of(black, blue));
    }
    EXPECT_LE(vblank_count() - at_start, 2u) << "loads onto a blank screen waited for vblanks";

    draw_in_colour_1();
    load(palette_of(black, red));
    EXPECT_EQ(shown_colour(), (rgb8{255, 0, 0})) << "the first frame after the drawing";

    // From here each frame is a vertical blank of its own. A machine too busy for the server's
    // completions lets the clock give the odd frame instead, each about a refresh long too.
    const std::uint64_t at_first_picture = vblank_count();
    for (int k = 0; k < 20; ++k) {
        load(palette_of(black, k % 2 == 0 ? blue : red));
    }
    EXPECT_GE(vblank_count() - at_first_picture, 15u) << "frames that waited for no vblank";
    EXPECT_EQ(shown_colour(), (rgb8{255, 0, 0})) << "the last palette";
}

// A program that loads palettes and draws nothing gets its frames, paced, once a refresh has
// passed since the opening, and the blank screen shows colour 0 as it stands.
TEST_F(X11FirstPicture, LoadsOntoABlankScreenArePacedAfterTheFirstRefreshAndShowColour0) {
    open();
    load(palette_of(blue, red));
    // Three refreshes of the server's 60 a second.
    std::this_thread::sleep_for(50ms);
    const std::uint64_t at_start = vblank_count();
    for (int k = 0; k < 30; ++k) {
        load(palette_of(blue, red));
    }
    EXPECT_GE(vblank_count() - at_start, 20u) << "30 loads after the first refresh";
    EXPECT_EQ(shown_colour(), (rgb8{0, 0, 255})) << "colour 0 of the last palette";
}

}  // namespace
}  // namespace e2e

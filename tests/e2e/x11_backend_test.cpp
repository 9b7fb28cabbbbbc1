// The X11 backend driven by the test itself, as the library's drivers drive it, against a
// private X server: for moments that a running program only meets by chance.
#include <allegro.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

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

// Every pixel of the picture is colour 1; the palette gives colour 1 its look.
class X11BackendOnXvfb : public ::testing::Test {
  protected:
    void SetUp() override {
        xcb_connection_t *connection = xcb_connect(server_.display().c_str(), nullptr);
        rows_.fill(pixels_.data());
        backend_ = x11::make_backend(connection);
        ASSERT_EQ(backend_->open({rows_.data(), 640, 480}, false), "");
    }
    void TearDown() override { backend_.reset(); }

    static std::array<RGB, PAL_SIZE> colour_1_as(RGB colour) {
        std::array<RGB, PAL_SIZE> palette{};
        palette[1] = colour;
        return palette;
    }

    // The frames as the library runs them: wait for one, load the palette, poll the keys.
    void run_frames(int count, const std::array<RGB, PAL_SIZE> &palette) {
        for (int i = 0; i < count; ++i) {
            backend_->wait_for_frame();
            backend_->set_palette(palette.data());
            backend_->handle_input();
        }
    }

    // The colour the picture is shown in, read back as the end-to-end cases read it.
    rgb8 shown_colour() {
        const auto window = client_.find_demo_window();
        if (!window) {
            return {};
        }
        const picture_read shown = client_.read(*window);
        return shown.ok ? shown.picture.at(0, 0) : rgb8{};
    }

    x_server server_{server_kind::xvfb};
    x_client client_{server_};
    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(640, 1);
    std::array<const std::uint8_t *, 480> rows_{};
    std::unique_ptr<display::backend> backend_;
};

constexpr RGB red = {63, 0, 0, 0};
constexpr RGB blue = {0, 0, 63, 0};

TEST_F(X11BackendOnXvfb, AFrameThatCompletesWhileKeysArePolledStillEndsTheNextWait) {
    run_frames(10, colour_1_as(red));
    ASSERT_EQ(shown_colour(), (rgb8{255, 0, 0}));
    // A server too busy to complete the frame in time: the wait ends on the clock, with the
    // frame still owed.
    server_.send(SIGSTOP);
    backend_->wait_for_frame();
    backend_->set_palette(colour_1_as(blue).data());
    server_.send(SIGCONT);
    // The owed frame completes while the program is between frames, and is read there.
    std::this_thread::sleep_for(200ms);
    backend_->handle_input();
    run_frames(10, colour_1_as(blue));
    EXPECT_EQ(shown_colour(), (rgb8{0, 0, 255})) << "the new palette was never shown";
}

}  // namespace
}  // namespace e2e

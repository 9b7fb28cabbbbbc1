// `[palcycle] scale = fill` on a laptop's 1366x768 screen, where the whole-number rule leaves
// the picture at x1: the real program on Xvfb, full screen and in a window, and on headless
// sway, the picture read back from the screen by the area-coverage rule.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "filled_picture.h"
#include "harness.h"
#include "wayland_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char *fill_config = "[palcycle]\nscale = fill\n";

// On 1366x768 the largest 4k x 3k that fits has k = min(1366 div 4, 768 div 3) = 256:
// 1024x768, with (1366 - 1024) / 2 = 171 columns of black on either side.
constexpr rect filled_1366x768{171, 0, 1024, 768};

decoded wait_for_filled_stripes(const x_server &server, const rect &area, const rect &picture,
                                milliseconds limit) {
    return wait_for_filled_stripes_on_root(server.display(), area, picture, limit);
}

TEST(FillOnX11, TheStripesFillA1366x768ScreenByAreaCoverage) {
    x_server server(server_kind::xvfb, 1366, 768);
    x_client client(server);
    const scratch_home home(fill_config);
    demo_process demo(server.display(), {{{"HOME", home.path()}}, 0, 0});
    const auto window = poll_until(20s, [&] { return client.find_demo_window(); });
    ASSERT_TRUE(window) << "no window; stderr: " << demo.stderr_text();
    EXPECT_EQ(client.geometry(*window), (rect{0, 0, 1366, 768})) << "full screen";
    const decoded stripes =
        wait_for_filled_stripes(server, {0, 0, 1366, 768}, filled_1366x768, 10s);
    EXPECT_TRUE(stripes.ok) << stripes.error;
    client.send_close_request(*window);
    const exit_status status = demo.wait_for_exit(5s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(demo.stderr_text(), "");
}

// A window resized to 1366x768 on a larger screen fills the same way, inside the window.
TEST(FillOnX11, AWindowResizedTo1366x768FillsItByAreaCoverage) {
    x_server server(server_kind::xvfb, 1920, 1080);
    x_client client(server);
    const scratch_home home(std::string(fill_config) + "[graphics]\ngfx_card = XWIN\n");
    demo_process demo(server.display(), {{{"HOME", home.path()}}, 0, 0});
    const auto window = poll_until(20s, [&] { return client.find_demo_window(); });
    ASSERT_TRUE(window) << "no window; stderr: " << demo.stderr_text();
    client.resize(*window, 1366, 768);
    const auto resized = poll_until(5s, [&]() -> std::optional<rect> {
        const auto now = client.geometry(*window);
        return now && now->width == 1366 && now->height == 768 ? now : std::nullopt;
    });
    ASSERT_TRUE(resized) << "the window was not resized";
    const decoded stripes = wait_for_filled_stripes(server, *resized, filled_1366x768, 10s);
    EXPECT_TRUE(stripes.ok) << stripes.error;
    client.send_close_request(*window);
    EXPECT_EQ(demo.wait_for_exit(2s).code, 0) << demo.stderr_text();
}

TEST(FillSetting, ANameOfNeitherRuleEndsTheProgramWithOneLine) {
    x_server server;
    const scratch_home home("[palcycle]\nscale = stretch\n");
    demo_process demo(server.display(), {{{"HOME", home.path()}}, 0, 0});
    const exit_status status = demo.wait_for_exit(5s);
    ASSERT_TRUE(status.exited) << "still running after 5 s";
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(demo.stderr_text(),
              "palcycle: the configuration's [palcycle] scale is \"stretch\"; it can be whole or "
              "fill\n");
}

}  // namespace
}  // namespace e2e

namespace wl_e2e {
namespace {

using namespace std::chrono_literals;

TEST(FillOnWayland, TheStripesFillA1366x768OutputOfSwayByAreaCoverage) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    compositor sway(compositor_kind::sway, {1, 1366, 768, 1});
    ASSERT_EQ(sway.problem(), "");
    demo program(sway, {}, e2e::fill_config);
    decoded last;
    last.error = "no screenshot";
    for (const auto deadline = steady::now() + 20s; steady::now() < deadline && !last.ok;) {
        if (const std::optional<screenshot> shot = sway.capture(sway.output_name())) {
            last = e2e::check_filled_stripes(*shot, e2e::filled_1366x768);
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(last.ok) << last.error << "; stderr: " << program.stderr_text();
    program.send(SIGTERM);
    EXPECT_TRUE(program.wait_for_exit(5s).exited);
}

}  // namespace
}  // namespace wl_e2e

namespace wl_e2e {
namespace {

using namespace std::chrono_literals;

// A window on sway, made floating at 1366x768 with no border at the output's corner, fills
// the same way inside it.
TEST(FillOnWayland, AWindowOf1366x768OnSwayFillsItByAreaCoverage) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    compositor sway(compositor_kind::sway);
    ASSERT_EQ(sway.problem(), "");
    demo program(sway, {}, std::string(e2e::fill_config) + "[graphics]\ngfx_card = XWIN\n");
    const std::string criteria = "[app_id=io.github.palcycle.palcycle] ";
    decoded last;
    last.error = "no screenshot";
    for (const auto deadline = steady::now() + 20s; steady::now() < deadline && !last.ok;) {
        sway.swaymsg(criteria + "floating enable, border none, resize set 1366 768, " +
                     "move absolute position 0 0");
        if (const std::optional<screenshot> shot = sway.capture_area(0, 0, 1366, 768)) {
            last = e2e::check_filled_stripes(*shot, e2e::filled_1366x768);
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(last.ok) << last.error << "; stderr: " << program.stderr_text();
    program.send(SIGTERM);
    EXPECT_TRUE(program.wait_for_exit(5s).exited);
}

}  // namespace
}  // namespace wl_e2e

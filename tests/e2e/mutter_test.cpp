// The program on GNOME's compositor, mutter 43 headless, as nobody: natively, and as an X client
// of the Xwayland mutter starts. Keys come through mutter's remote desktop, pictures through its
// screen cast. A fresh mutter for each case, and short cases: mutter 43 on llvmpipe keeps about
// one full-screen buffer of memory for each frame a client shows (450 MB a second at 1920x1080,
// up to 8 GB), so nothing here watches the frames for long, and the pacing cases stay on sway
// and weston.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "mutter_session.h"
#include "wayland_harness.h"
#include "x_client.h"

namespace wl_e2e {
namespace {

using namespace std::chrono_literals;

enum class client_kind { native, xwayland };

struct output_case {
    const char *name;
    client_kind client;
    int width;
    int height;
    placement expected;  // from the fit rules: the largest whole-number scale, centred
};

void PrintTo(const output_case &c, std::ostream *os) { *os << c.name; }

// 1920x1080 takes the picture twice (three times would need 1440 rows); 1024x768 once, with
// black on all four sides.
constexpr placement full_hd{320, 60, 1280, 960, 2};
constexpr placement xga{192, 144, 640, 480, 1};

const output_case output_cases[] = {
    {"NativeFullHd", client_kind::native, 1920, 1080, full_hd},
    {"NativeXga", client_kind::native, 1024, 768, xga},
    {"XwaylandFullHd", client_kind::xwayland, 1920, 1080, full_hd},
    {"XwaylandXga", client_kind::xwayland, 1024, 768, xga},
};

// The program against `on`: natively, or through Xwayland alone (an empty WAYLAND_DISPLAY is
// no Wayland display to the program, and X comes first when DISPLAY names one).
std::unique_ptr<demo> start_demo(const compositor &on, client_kind client) {
    if (client == client_kind::native) {
        return std::make_unique<demo>(on);
    }
    return std::make_unique<demo>(on, e2e::environment{{"WAYLAND_DISPLAY", ""},
                                                       {"DISPLAY", on.mutter()->x_display()},
                                                       {"XAUTHORITY", on.mutter()->xauthority()}});
}

// A fresh mutter of the case's size for each case.
class OnMutter : public ::testing::TestWithParam<output_case> {
  protected:
    void SetUp() override {
        SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::mutter);
        const output_case &c = GetParam();
        mutter_ = std::make_unique<compositor>(compositor_kind::mutter,
                                               compositor_options{1, c.width, c.height, 1});
        ASSERT_EQ(mutter_->problem(), "");
    }
    [[nodiscard]] client_kind client() const { return GetParam().client; }
    [[nodiscard]] placement expected() const { return GetParam().expected; }
    // The stripes, exact, at their place with black all around.
    void wait_for_stripes(demo &program) {
        const decoded first = wait_for(*mutter_, "", expected(), picture::stripes, 15s);
        ASSERT_TRUE(first.ok) << first.error << "; stderr: " << program.stderr_text()
                              << "; mutter: " << mutter_->mutter()->log_tail();
    }
    std::unique_ptr<compositor> mutter_;
};

// What the output's size does not change, at 1920x1080: the focus and the endings.
class OnMutterFullHd : public OnMutter {};

// The tests' own X client of mutter's Xwayland, which needs its cookie: Xlib reads the file
// XAUTHORITY names as it connects.
std::unique_ptr<e2e::x_client> x_client_of(const compositor &mutter) {
    setenv("XAUTHORITY", mutter.mutter()->xauthority().c_str(), 1);
    auto client =
        std::make_unique<e2e::x_client>(mutter.mutter()->x_display(), e2e::server_kind::xwayland);
    unsetenv("XAUTHORITY");
    return client;
}

// The key presses `window` has had: a key goes from mutter's remote desktop through mutter and
// its Xwayland, and may still be on its way when the call that sent it returns.
int key_presses_within(e2e::x_client &x, unsigned long window, std::chrono::milliseconds limit) {
    int presses = x.key_presses_for(window);
    for (const auto deadline = std::chrono::steady_clock::now() + limit;
         presses == 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        presses = x.key_presses_for(window);
    }
    return presses;
}

TEST_P(OnMutter, ShowsExactPicturesFullScreenAndTwoKeysEndIt) {
    const std::unique_ptr<demo> program = start_demo(*mutter_, client());
    wait_for_stripes(*program);
    ASSERT_TRUE(mutter_->mutter()->tap(evdev::a));
    const decoded rings = wait_for(*mutter_, "", expected(), picture::rings, 5s);
    EXPECT_TRUE(rings.ok) << rings.error;
    ASSERT_TRUE(mutter_->mutter()->tap(evdev::space));
    const exit_status status = program->wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(program->stderr_text(), "");
}

// mutter's own binding for closing a window: natively a close from the compositor, under
// Xwayland WM_DELETE_WINDOW from its window manager.
// Another window, an X one, takes the focus, as a user's click or Alt+Tab would give it: a key
// then goes to that window alone, and the program, shown again once it is gone, takes the next.
TEST_P(OnMutterFullHd, KeysGoOnlyToTheWindowWithTheFocus) {
    const std::unique_ptr<demo> program = start_demo(*mutter_, client());
    wait_for_stripes(*program);
    const std::unique_ptr<e2e::x_client> x = x_client_of(*mutter_);
    const unsigned long other = x->open_window({100, 100, 320, 240}, "other");
    ASSERT_TRUE(x->give_focus(other, nullptr));
    ASSERT_TRUE(mutter_->mutter()->tap(evdev::a));
    EXPECT_EQ(key_presses_within(*x, other, 2s), 1);
    x->destroy(other);
    wait_for_stripes(*program);
    ASSERT_TRUE(mutter_->mutter()->tap(evdev::a));
    const decoded rings = wait_for(*mutter_, "", expected(), picture::rings, 5s);
    EXPECT_TRUE(rings.ok) << rings.error;
}

TEST_P(OnMutterFullHd, AltF4ClosesItLikeTheLastKey) {
    const std::unique_ptr<demo> program = start_demo(*mutter_, client());
    wait_for_stripes(*program);
    const mutter_session &keys = *mutter_->mutter();
    ASSERT_TRUE(keys.key(evdev::left_alt, true) && keys.key(evdev::f4, true) &&
                keys.key(evdev::f4, false) && keys.key(evdev::left_alt, false));
    const exit_status status = program->wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(program->stderr_text(), "");
}

TEST_P(OnMutterFullHd, LosingTheCompositorEndsItWithOneLineAndStatus1) {
    const std::unique_ptr<demo> program = start_demo(*mutter_, client());
    wait_for_stripes(*program);
    mutter_->mutter()->kill_now();
    const exit_status status = program->wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(program->stderr_text(),
              client() == client_kind::native
                  ? "palcycle: lost the connection to the Wayland compositor\n"
                  : "palcycle: lost the connection to the X server\n");
}

const auto test_name = [](const auto &test) { return std::string(test.param.name); };
INSTANTIATE_TEST_SUITE_P(Mutter, OnMutter, ::testing::ValuesIn(output_cases), test_name);
INSTANTIATE_TEST_SUITE_P(Mutter, OnMutterFullHd,
                         ::testing::Values(output_cases[0], output_cases[2]), test_name);

// Under Xwayland, the window as mutter's window manager keeps it. Natively plain mutter has no
// interface that names its windows or their app_id (gnome-shell's introspection is not part of
// it), so the native identity is checked on sway only.
TEST(OnMutterXwayland, TheWindowFillsTheScreenFullScreenAndNamesItselfPalcycle) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::mutter);
    compositor mutter(compositor_kind::mutter);
    ASSERT_EQ(mutter.problem(), "");
    const std::unique_ptr<demo> program = start_demo(mutter, client_kind::xwayland);
    const decoded first = wait_for(mutter, "", full_hd, picture::stripes, 15s);
    ASSERT_TRUE(first.ok) << first.error << "; stderr: " << program->stderr_text();
    const std::unique_ptr<e2e::x_client> client = x_client_of(mutter);
    e2e::x_client &x = *client;
    const std::optional<unsigned long> window = x.find_demo_window();
    ASSERT_TRUE(window);
    const e2e::window_properties p = x.properties(*window);
    EXPECT_EQ(p.wm_class_instance, "palcycle");
    EXPECT_EQ(p.wm_class_class, "palcycle");
    EXPECT_NE(std::find(p.wm_state.begin(), p.wm_state.end(), "_NET_WM_STATE_FULLSCREEN"),
              p.wm_state.end());
    const std::optional<e2e::rect> where = x.geometry(*window);
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, (e2e::rect{0, 0, 1920, 1080}));
    // Asked to be made active with a real server time, as EWMH asks, mutter has nothing to
    // say of it; with a time of 0 it logs the client as buggy.
    std::ifstream log_file(mutter.runtime_dir() + "/compositor.log");
    const std::string log((std::istreambuf_iterator<char>(log_file)),
                          std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("_NET_ACTIVE_WINDOW"), std::string::npos) << log;
    program->send(SIGTERM);
    EXPECT_EQ(program->wait_for_exit(2s).signal, SIGTERM);
}

}  // namespace
}  // namespace wl_e2e

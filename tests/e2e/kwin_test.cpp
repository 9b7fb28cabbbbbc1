// The program on KDE's compositor, kwin_wayland 5.27 on its virtual output, as a native Wayland
// client and as an X client of kwin's Xwayland: what it shows (through kwin's screenshots),
// which keys reach it (through kwin's fake input), and what kwin knows of its window (through
// kwin's scripting, and under Xwayland the window's own X properties).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kwin_session.h"
#include "wayland_harness.h"
#include "x_client.h"

namespace wl_e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char *output = "Virtual-0";
constexpr const char *app_id = "io.github.palcycle.palcycle";

// The output's logical size; its mode is this times the scale.
constexpr int logical_width = 1920;
constexpr int logical_height = 1080;

// What kwin says of the program's window, one line of the script below.
constexpr const char *describe_windows =
    "workspace.clientList().forEach(function (c) {\n"
    "    var g = c.frameGeometry;\n"
    "    print('window ' + c.resourceName + ' class=' + c.resourceClass + ' desktopFile='\n"
    "          + c.desktopFileName + ' fullScreen=' + c.fullScreen + ' active=' + c.active\n"
    "          + ' geometry=' + g.x + ',' + g.y + ' ' + g.width + 'x' + g.height);\n"
    "});\n";

// The program's window minimized, and so without the keyboard, or brought back and given it.
std::string set_minimized(bool minimized) {
    const std::string value = minimized ? "true" : "false";
    return "workspace.clientList().forEach(function (c) {\n"
           "    if (c.resourceName != 'palcycle') return;\n"
           "    c.minimized = " +
           value +
           ";\n"
           "    if (!c.minimized) workspace.activeClient = c;\n"
           "    print('minimized=' + c.minimized);\n"
           "});\n";
}

// The one line kwin's script says of the program's window; empty when it has none.
std::string window_line(const compositor &kwin) {
    std::string why;
    const auto lines = kwin.kwin()->script(describe_windows, &why);
    if (!lines) {
        ADD_FAILURE() << why;
        return "";
    }
    const auto found = std::find_if(lines->begin(), lines->end(), [](const std::string &line) {
        return line.rfind("window palcycle ", 0) == 0;
    });
    return found != lines->end() ? *found : "";
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The program, natively or as an X client of kwin's Xwayland as a user with DISPLAY alone would
// start it.
std::unique_ptr<demo> start_demo(const compositor &kwin, bool under_xwayland) {
    if (under_xwayland) {
        return std::make_unique<demo>(
            kwin, e2e::environment{{"DISPLAY", kwin.kwin()->x_display()}, {"WAYLAND_DISPLAY", ""}});
    }
    return std::make_unique<demo>(kwin);
}

// The X window of the program's, with what it says of itself.
std::optional<e2e::window_properties> x_window_of(const compositor &kwin) {
    e2e::x_client x(kwin.kwin()->x_display(), e2e::server_kind::xwayland);
    const std::optional<unsigned long> window = x.find_demo_window();
    if (!window) {
        return std::nullopt;
    }
    return x.properties(*window);
}

struct kwin_case {
    const char *name;
    double scale;
    bool under_xwayland;
    int device_width;  // the output's mode: its logical size times the scale
    int device_height;
    placement expected;  // in device pixels: the largest whole-number scale that fits, centred
};

// 1920x1080 holds the picture x2 (x3 would need 1440 rows); 2880x1620 x3 (x4 would need 1920);
// 3840x2160 x4 (x5 would need 2400). Under Xwayland at a scale above 1, kwin gives X the device
// pixels (kwin_session.cpp), so X's screen is the mode and the picture the same.
constexpr placement at_scale_1{320, 60, 1280, 960, 2};
constexpr placement at_scale_1_5{480, 90, 1920, 1440, 3};
constexpr placement at_scale_2{640, 120, 2560, 1920, 4};

const kwin_case kwin_cases[] = {
    {"Native", 1, false, 1920, 1080, at_scale_1},
    {"NativeAtScale1_5", 1.5, false, 2880, 1620, at_scale_1_5},
    {"NativeAtScale2", 2, false, 3840, 2160, at_scale_2},
    {"Xwayland", 1, true, 1920, 1080, at_scale_1},
    {"XwaylandAtScale1_5", 1.5, true, 2880, 1620, at_scale_1_5},
    {"XwaylandAtScale2", 2, true, 3840, 2160, at_scale_2},
};

void PrintTo(const kwin_case &c, std::ostream *os) { *os << c.name; }

class OnKwin : public ::testing::TestWithParam<kwin_case> {
  protected:
    void SetUp() override {
        SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::kwin);
        kwin_ = std::make_unique<compositor>(
            compositor_kind::kwin,
            compositor_options{1, logical_width, logical_height, GetParam().scale});
        ASSERT_EQ(kwin_->problem(), "");
    }
    std::unique_ptr<compositor> kwin_;
};

TEST_P(OnKwin, ShowsExactPicturesFullScreenNamedAsItselfAndTwoKeysEndIt) {
    const kwin_case &c = GetParam();
    const auto program = start_demo(*kwin_, c.under_xwayland);
    const decoded stripes = wait_for(*kwin_, output, c.expected, picture::stripes, 15s);
    ASSERT_TRUE(stripes.ok) << stripes.error << "; stderr: " << program->stderr_text();
    // The screenshot is the whole output in device pixels, and black all around the picture.
    const std::optional<screenshot> shot = kwin_->capture(output);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, c.device_width);
    EXPECT_EQ(shot->height, c.device_height);

    // kwin's own view of the window: full screen over the whole output, which is logical
    // 1920x1080 whatever the scale, and the one with the keyboard.
    const std::string window = window_line(*kwin_);
    EXPECT_TRUE(contains(window, " fullScreen=true active=true geometry=0,0 1920x1080")) << window;
    if (c.under_xwayland) {
        const std::optional<e2e::window_properties> x = x_window_of(*kwin_);
        ASSERT_TRUE(x) << "no X window of the program's on " << kwin_->kwin()->x_display();
        EXPECT_EQ(x->wm_class_instance, "palcycle");
        EXPECT_EQ(x->wm_class_class, "palcycle");
        EXPECT_NE(std::find(x->wm_state.begin(), x->wm_state.end(), "_NET_WM_STATE_FULLSCREEN"),
                  x->wm_state.end());
    } else {
        // The app_id is kwin's resource class and desktop file name for a Wayland window.
        EXPECT_TRUE(contains(window, std::string(" class=") + app_id + " desktopFile=" + app_id))
            << window;
    }

    ASSERT_TRUE(kwin_->kwin()->keys(tap(evdev::a)));
    const decoded rings = wait_for(*kwin_, output, c.expected, picture::rings, 5s);
    EXPECT_TRUE(rings.ok) << rings.error;
    // A tap is one key: the second picture waits for another.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(program->running()) << program->stderr_text();
    ASSERT_TRUE(kwin_->kwin()->keys(tap(evdev::b)));
    const exit_status status = program->wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(program->stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Kwin, OnKwin, ::testing::ValuesIn(kwin_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// The cases about keys and the window's end, natively and under Xwayland, at scale 1.
class OnKwinAtScale1 : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::kwin);
        kwin_ = std::make_unique<compositor>(compositor_kind::kwin);
        ASSERT_EQ(kwin_->problem(), "");
        program_ = start_demo(*kwin_, GetParam());
        const decoded stripes = wait_for(*kwin_, output, at_scale_1, picture::stripes, 15s);
        ASSERT_TRUE(stripes.ok) << stripes.error << "; stderr: " << program_->stderr_text();
    }
    // The program's window minimized or brought back; whether it has the keyboard once kwin
    // has done it, which for an X window is once Xwayland has said so.
    bool active_once_minimized(bool minimized) {
        std::string why;
        const auto lines = kwin_->kwin()->script(set_minimized(minimized), &why);
        EXPECT_TRUE(lines) << why;
        EXPECT_TRUE(lines && lines->size() == 1 &&
                    lines->front() == (minimized ? "minimized=true" : "minimized=false"))
            << (lines && !lines->empty() ? lines->front() : "no window to minimize");
        std::string window;
        for (const auto until = steady::now() + 2s; steady::now() < until;) {
            window = window_line(*kwin_);
            if (contains(window, " active=true") != minimized) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return contains(window, " active=true");
    }
    std::unique_ptr<compositor> kwin_;
    std::unique_ptr<demo> program_;
};

TEST_P(OnKwinAtScale1, KeysReachItOnlyWhileItHasTheFocus) {
    EXPECT_FALSE(active_once_minimized(true));
    ASSERT_TRUE(kwin_->kwin()->keys(tap(evdev::a)));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(active_once_minimized(false));
    // Still the first picture: the key went to no window of the program's.
    const decoded back = wait_for(*kwin_, output, at_scale_1, picture::stripes, 5s);
    EXPECT_TRUE(back.ok) << "a key reached it without the focus: " << back.error;
    ASSERT_TRUE(kwin_->kwin()->keys(tap(evdev::a)));
    const decoded rings = wait_for(*kwin_, output, at_scale_1, picture::rings, 5s);
    EXPECT_TRUE(rings.ok) << rings.error;
}

TEST_P(OnKwinAtScale1, AltF4ClosesItLikeTheLastKey) {
    // kwin's own shortcut for closing the active window, as a user presses it.
    ASSERT_TRUE(kwin_->kwin()->keys({{evdev::left_alt, true},
                                     {evdev::f4, true},
                                     {evdev::f4, false},
                                     {evdev::left_alt, false}}));
    const exit_status status = program_->wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(program_->stderr_text(), "");
}

TEST_P(OnKwinAtScale1, LosingTheCompositorEndsItWithOneLineAndStatus1) {
    kwin_->kill_now();
    const exit_status status = program_->wait_for_exit(3s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    // Under Xwayland it is the X server that goes with kwin.
    EXPECT_EQ(program_->stderr_text(),
              GetParam() ? "palcycle: lost the connection to the X server\n"
                         : "palcycle: lost the connection to the Wayland compositor\n");
}

// kwin tells its clients when the seat has been idle a while (ext_idle_notifier_v1), which is
// what a screen locker or blanker on Plasma waits for, and holds that back while a surface on
// the screen inhibits idleness. Under Xwayland nothing here could ask: kwin run alone offers no
// org.freedesktop.ScreenSaver, which comes with Plasma's screen locker.
TEST(OnKwinIdle, TheSeatIsNeverIdleWhileItIsShownAndIsSoonAfterItEnds) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::kwin);
    compositor kwin(compositor_kind::kwin);
    ASSERT_EQ(kwin.problem(), "");
    demo program(kwin);
    const decoded stripes = wait_for(kwin, output, at_scale_1, picture::stripes, 15s);
    ASSERT_TRUE(stripes.ok) << stripes.error << "; stderr: " << program.stderr_text();
    const auto watcher = kwin.kwin()->watch_idle(1s);
    ASSERT_EQ(watcher->read_line(5s), "ready");
    // Three times the timeout with no input at all.
    const std::optional<std::string> while_shown = watcher->read_line(3s);
    EXPECT_EQ(while_shown, std::nullopt) << "the seat went idle while it was shown";
    program.send(SIGTERM);
    ASSERT_EQ(program.wait_for_exit(2s).signal, SIGTERM);
    if (!while_shown) {
        EXPECT_EQ(watcher->read_line(5s), "idled") << "the watcher never saw the seat idle";
    }
}

INSTANTIATE_TEST_SUITE_P(Kwin, OnKwinAtScale1, ::testing::Values(false, true),
                         [](const auto &test) { return test.param ? "Xwayland" : "Native"; });

}  // namespace
}  // namespace wl_e2e

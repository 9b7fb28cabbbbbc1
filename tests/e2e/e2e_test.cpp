// The built program, run as a user runs it, under each kind of private X server.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "frame_report.h"
#include "harness.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int grab_success = 0;  // X11's GrabSuccess; its header clashes with the test library

std::string server_name(const ::testing::TestParamInfo<server_kind> &info) {
    return name_of(info.param);
}

// The demo on a server, showing its first picture on the monitor that held the pointer.
class RunningDemo : public ::testing::TestWithParam<server_kind> {
  protected:
    void SetUp() override {
        SKIP_UNLESS_SERVER_AVAILABLE(GetParam());
        server = std::make_unique<x_server>(GetParam());
        client = std::make_unique<x_client>(*server);
        ASSERT_EQ(client->monitors(), server->monitors()) << "the server's own layout";
        monitor = server->monitors().front();
        if (GetParam() == server_kind::sway) {
            server->focus_output(0);
        }
        // Only where there is a choice: Xwayland under weston, with no pointer, ends on a warp.
        if (server->monitors().size() > 1) {
            client->warp_pointer(monitor.x + monitor.width / 2, monitor.y + monitor.height / 2);
        }
        client->look_at(monitor);
        demo = std::make_unique<demo_process>(server->display());
        const started s = wait_for_first_picture(*client, *demo);
        ASSERT_TRUE(s.window) << s.error;
        window = *s.window;
    }

    decoded wait_for_stripes(milliseconds limit) {
        return e2e::wait_for_stripes(*client, window, limit);
    }
    decoded wait_for_rings(milliseconds limit) {
        return e2e::wait_for_rings(*client, window, limit);
    }
    // The stripes are still shown a moment after something that must not count as a key.
    ::testing::AssertionResult still_waiting(const std::string &after) {
        std::this_thread::sleep_for(300ms);
        const decoded still = wait_for_stripes(2s);
        if (!still.ok) {
            return ::testing::AssertionFailure() << "after " << after << ": " << still.error;
        }
        if (!demo->running()) {
            return ::testing::AssertionFailure() << "ended after " << after;
        }
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<x_server> server;
    std::unique_ptr<x_client> client;
    std::unique_ptr<demo_process> demo;
    rect monitor;
    unsigned long window = 0;
};

// Where each desktop shows the picture on the monitor it is started on, from the rule.
struct placement_on_server {
    server_kind kind;
    rect picture;
};
const placement_on_server placements_on_servers[] = {
    // The whole screen, x1.
    {server_kind::xvfb_640x480, {0, 0, 640, 480}},
    // x2 on 1920x1080: 1280x960, 320 each side and 60 above and below.
    {server_kind::xvfb_1920x1080, {320, 60, 1280, 960}},
    {server_kind::xorg, {320, 60, 1280, 960}},
    {server_kind::xorg_openbox, {320, 60, 1280, 960}},
    {server_kind::xwayland, {320, 60, 1280, 960}},
    {server_kind::sway, {320, 60, 1280, 960}},  // its left output
    // x4 on 3840x2160: 2560x1920, 640 each side and 120 above and below.
    {server_kind::xvfb_3840x2160, {640, 120, 2560, 1920}},
    // Smaller than the picture: all of it, halved.
    {server_kind::xvfb_320x240, {0, 0, 320, 240}},
};

std::optional<rect> expected_picture_on(server_kind kind) {
    for (const placement_on_server &p : placements_on_servers) {
        if (p.kind == kind) {
            return p.picture;
        }
    }
    return std::nullopt;
}

TEST_P(RunningDemo, BothPicturesAreExactAtTheMonitorsScaleInABlackSurround) {
    const picture_read first = client->read(window);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.area, monitor);
    EXPECT_EQ(first.layout.picture, expected_picture_on(GetParam()));
    const decoded stripes = decode_stripes(first.picture);
    ASSERT_TRUE(stripes.ok) << stripes.error;
    client->tap(XK_space);
    const decoded rings = wait_for_rings(5s);
    EXPECT_TRUE(rings.ok) << rings.error;
}

TEST_P(RunningDemo, StripesCycleDownTheScreenOncePerVblank) {
    const auto start_msc = client->vblank_counter(window);
    decoded previous = wait_for_stripes(2s);
    ASSERT_TRUE(previous.ok) << previous.error;
    ASSERT_TRUE(start_msc);
    int rotations = 0;
    const auto until = steady::now() + 3s;
    while (steady::now() < until) {
        std::this_thread::sleep_for(400ms);
        const decoded now = poll_until(2s, [&] {
                                const decoded d = client->stripes_offset(window);
                                return d.ok ? std::optional(d) : std::nullopt;
                            }).value_or(decoded{false, 0, "the stripes were not shown"});
        ASSERT_TRUE(now.ok) << now.error;
        const int step = (now.offset - previous.offset + 256) % 256;
        // 400 ms is about 24 frames; a step of more than half the palette would mean the
        // colours went up the screen, none that they stood still.
        ASSERT_GT(step, 0) << "the stripes stood still at offset " << now.offset;
        ASSERT_LT(step, 128) << "offset went from " << previous.offset << " to " << now.offset;
        rotations += step;
        previous = now;
    }
    const auto end_msc = client->vblank_counter(window);
    ASSERT_TRUE(end_msc);
    const double vblanks = static_cast<double>(end_msc->first - start_msc->first);
    ASSERT_GT(vblanks, 100);
    // The offsets read count the program's palette loads, each one rotation, whether a frame
    // was shown or the next one carried it. On no server may they exceed the vblanks. They may
    // fall short, by up to a tenth: under Xwayland the counter is Xwayland's own, and a frame
    // the compositor answers late is counted once on Xwayland's timer and again when it comes,
    // and shows one rotation; and on any server, a machine busy with other work keeps the
    // program or the server from the odd vblank (seen: 4 in 100 on 3840x2160 beside four busy
    // processes on four cores).
    const double ratio = rotations / vblanks;
    EXPECT_TRUE(ratio <= 1.02 && ratio >= 0.90) << rotations << " rotations over " << vblanks
                                                << " vblanks; stderr: " << demo->stderr_text();
}

TEST_P(RunningDemo, ModifiersAloneDoNotEndAWaitAndTwoKeysEndTheDemo) {
    // Every key the manual page says does not count alone, AltGr as the US layout has it.
    for (const unsigned long modifier : std::initializer_list<unsigned long>{
             XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_ISO_Level3_Shift,
             XK_Super_L, XK_Super_R, XK_Menu, XK_Caps_Lock, XK_Num_Lock, XK_Scroll_Lock}) {
        client->tap(modifier);
        ASSERT_TRUE(still_waiting("keysym " + std::to_string(modifier)));
    }
    client->tap(XK_space);
    const decoded rings = wait_for_rings(5s);
    ASSERT_TRUE(rings.ok) << rings.error;
    client->tap(XK_Return);
    const exit_status status = demo->wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after the last key";
    EXPECT_EQ(status.code, 0) << describe(status);
    EXPECT_FALSE(client->find_demo_window()) << "a window of the program is still shown";
}

TEST_P(RunningDemo, KeysGoToTheWindowWithTheFocusAndOnlyThenToTheDemo) {
    // On another monitor where there is one: a compositor may take a full-screen window out of
    // full screen when another window on its monitor gets the focus.
    const rect &elsewhere = server->monitors().back();
    const rect corner = {elsewhere.x + 10, elsewhere.y + 10, 200, 150};
    if (GetParam() == server_kind::sway) {
        server->focus_output(server->monitors().size() - 1);  // where sway opens new windows
    }
    const unsigned long other = client->open_window(corner, "palcycle-e2e-other");
    ASSERT_TRUE(client->give_focus(other, server.get())) << "the other window never had the focus";
    client->key_presses_for(other);
    client->tap(XK_space);
    // A compositor may hand its keyboard over a moment after the X focus moved.
    int presses = 0;
    poll_until(1s, [&] { return (presses += client->key_presses_for(other)) >= 1; });
    EXPECT_GE(presses, 1) << "the key did not reach the focused window";
    // Out of the picture's way, the other window keeps the focus.
    client->lower_window(other);
    ASSERT_TRUE(still_waiting("a key for another window"));
    ASSERT_TRUE(client->give_focus(window, server.get())) << "the demo never had the focus back";
    client->tap(XK_space);
    const decoded rings = wait_for_rings(5s);
    EXPECT_TRUE(rings.ok) << "a key with the focus back: " << rings.error;
}

TEST_P(RunningDemo, KeysSentByAnotherClientAreIgnoredAndXTestKeysCount) {
    for (int i = 0; i < 3; ++i) {
        client->send_synthetic_key(window, XK_space);
    }
    ASSERT_TRUE(still_waiting("three keys sent with XSendEvent"));
    client->tap(XK_space);
    const decoded rings = wait_for_rings(5s);
    EXPECT_TRUE(rings.ok) << "after an XTEST key: " << rings.error;
}

TEST_P(RunningDemo, AnotherClientCanGrabTheKeyboardAndThePointer) {
    EXPECT_EQ(client->grab_keyboard(), grab_success) << "the keyboard is grabbed";
    EXPECT_EQ(client->grab_pointer(), grab_success) << "the pointer is grabbed";
    EXPECT_TRUE(demo->running());
}

TEST_P(RunningDemo, WindowNamesItselfAsPalcycle) {
    const window_properties p = client->properties(window);
    EXPECT_EQ(p.wm_class_instance, "palcycle");
    EXPECT_EQ(p.wm_class_class, "palcycle");
    EXPECT_EQ(p.wm_name, "palcycle");
    EXPECT_EQ(p.net_wm_name, "palcycle") << "_NET_WM_NAME in UTF8_STRING";
    EXPECT_EQ(p.pid, demo->pid()) << "_NET_WM_PID";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(p.client_machine, host) << "WM_CLIENT_MACHINE";
    EXPECT_GT(p.icon_words, 2u) << "_NET_WM_ICON";
    EXPECT_EQ(p.icon_error, "") << "_NET_WM_ICON";
    EXPECT_NE(std::find(p.protocols.begin(), p.protocols.end(), "WM_DELETE_WINDOW"),
              p.protocols.end())
        << "WM_PROTOCOLS";
    EXPECT_EQ(p.bypass_compositor, 1) << "_NET_WM_BYPASS_COMPOSITOR";
    if (server->managed()) {
        EXPECT_NE(std::find(p.wm_state.begin(), p.wm_state.end(), "_NET_WM_STATE_FULLSCREEN"),
                  p.wm_state.end())
            << "_NET_WM_STATE under the window manager";
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, RunningDemo, all_servers, server_name);

// The monitor switched to another mode while the demo runs, as a user may with xrandr: the
// picture is placed and scaled again for the new size, with or without a window manager.
class MonitorChange : public ::testing::TestWithParam<server_kind> {};

TEST_P(MonitorChange, ThePictureFollowsTheMonitorsNewSize) {
    SKIP_UNLESS_SERVER_AVAILABLE(GetParam());
    x_server server(GetParam());
    x_client client(server);
    client.look_at(server.monitors().front());
    demo_process demo(server.display());
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    ASSERT_TRUE(server.set_mode("DUMMY0", 640, 480));
    client.look_at(rect{0, 0, 640, 480});
    const decoded small = wait_for_stripes(client, *s.window, 5s);
    EXPECT_TRUE(small.ok) << "at 640x480: " << small.error;
    ASSERT_TRUE(server.set_mode("DUMMY0", 1920, 1080));
    client.look_at(rect{0, 0, 1920, 1080});
    const decoded large = wait_for_stripes(client, *s.window, 5s);
    EXPECT_TRUE(large.ok) << "back at 1920x1080: " << large.error;
    EXPECT_TRUE(demo.running()) << demo.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(E2E, MonitorChange,
                         ::testing::Values(server_kind::xorg, server_kind::xorg_openbox),
                         server_name);

// The program's own account of its frames, from the server's completions: over more than 20 s,
// every frame it gave loaded one palette, no vertical blank had two, and it kept the beat of the
// vertical blanks from the first palette load to the last. On an idle machine every frame comes
// from a completion; a machine busy with other work makes the server's completions late now and
// then, and the program's clock gives those frames instead (with the server drawing 3840x2160 in
// software beside four busy processes on four cores, four frames in ten), and may make the
// program itself miss the odd frame: the test counts frames from either, allows a tenth short,
// asks that the completions gave 20 a second at the least, and prints the split. Under Xwayland
// the counter is Xwayland's own, driven by the compositor's frames and by a timer of its own
// when one comes late, and a headless compositor drawing in software shows the program's
// frames at its own pace: seen on sway, at every value of the counter in most runs, but in one
// whole run on an idle machine at 62% of them, with the program on its clock meanwhile. There
// the test asks only that no frame had two loads and that new frames were shown all along, and
// prints the rest.
class FrameReport : public ::testing::TestWithParam<server_kind> {};

TEST_P(FrameReport, OnePaletteLoadAtEveryVblankFor20Seconds) {
    SKIP_UNLESS_SERVER_AVAILABLE(GetParam());
    x_server server(GetParam());
    x_client client(server);
    client.look_at(server.monitors().front());
    launch_options options;
    options.environment = {{"PALCYCLE_FRAME_REPORT", "1"}};
    demo_process demo(server.display(), options);
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    std::this_thread::sleep_for(21s);
    // A signal, so that the span holds the stripes' cycling alone, with no key's frame in it.
    demo.send(SIGTERM);
    const exit_status status = demo.wait_for_exit(2s);
    ASSERT_TRUE(status.exited);
    const std::string report = demo.stderr_text();
    const frame_report r = parse_frame_report(report);
    ASSERT_TRUE(r.found) << r.problem << ": " << report;
    // The frames the vblanks gave, each loading a palette, and the vblanks from the first of
    // them to the last.
    const unsigned long long loads = r.frames_on_display;
    const unsigned long long frames = r.frames_on_display + r.frames_on_clock;
    const unsigned long long presented = r.presented;
    const unsigned long long vblanks = r.last_frame_sequence - r.first_frame_sequence + 1;
    std::printf(
        "%s: %llu palette loads over %llu vblanks, %llu more on the clock, %llu frames "
        "presented\n",
        name_of(GetParam()), loads, vblanks, r.frames_on_clock, presented);
    EXPECT_LE(loads, vblanks) << "more loads than frames: " << report;
    // No frame, from either beat, had two loads: the only loads without a frame of their own
    // are start-up's, the library's default palette, black, and the built palette, which go
    // onto the blank screen unwaited, and the last, whose wait the signal cut short.
    constexpr unsigned long long loads_without_frames = 3 + 1;
    EXPECT_LE(r.palettes, frames + loads_without_frames) << report;
    if (rootless(GetParam())) {
        // 20 new frames a second at the least: a picture that froze early shows far fewer.
        EXPECT_GE(presented, 20u * 20u) << report;
        return;
    }
    EXPECT_GE(loads, 20u * 20u) << "the completions hardly gave the beat: " << report;
    EXPECT_GE(frames * 10, vblanks * 9) << report;
}

INSTANTIATE_TEST_SUITE_P(E2E, FrameReport, all_servers, server_name);

// Two outputs side by side: the demo takes the one that holds the pointer and the focus, at
// that output's scale, and the other keeps showing what it showed.
class TwoOutputs : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TwoOutputs, TheOutputWithThePointerShowsTheDemoAndTheOtherIsLeftAlone) {
    SKIP_UNLESS_SERVER_AVAILABLE(server_kind::sway);
    x_server server(server_kind::sway);
    x_client client(server);
    const std::size_t chosen = GetParam();
    const rect target = server.monitors().at(chosen);
    const rect other = server.monitors().at(1 - chosen);
    server.focus_output(chosen);
    client.warp_pointer(target.x + target.width / 2, target.y + target.height / 2);
    const auto before = server.read_layout(other);
    ASSERT_TRUE(before) << "cannot read the other output";
    client.look_at(target);
    demo_process demo(server.display());
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    const picture_read on = client.read(*s.window);
    ASSERT_TRUE(on.ok) << on.error;
    // x2 on either: 320 each side and 60 above and below on the 1920x1080 output, 32 above and
    // below on the 1280x1024 one.
    const rect expected = chosen == 0 ? rect{320, 60, 1280, 960} : rect{0, 32, 1280, 960};
    EXPECT_EQ(on.layout.picture, expected);
    const auto during = server.read_layout(other);
    ASSERT_TRUE(during);
    EXPECT_TRUE(during->pixels == before->pixels) << "the other output changed while it ran";
    client.tap(XK_space);
    ASSERT_TRUE(wait_for_rings(client, *s.window, 5s).ok);
    client.tap(XK_space);
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after the last key";
    EXPECT_EQ(status.code, 0) << describe(status);
    const auto after = server.read_layout(other);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->pixels == before->pixels) << "the other output changed after the end";
}

INSTANTIATE_TEST_SUITE_P(E2E, TwoOutputs, ::testing::Values(std::size_t{0}, std::size_t{1}),
                         [](const auto &output) {
                             return output.param == 0 ? std::string("PointerOnTheLeft1920x1080")
                                                      : std::string("PointerOnTheRight1280x1024");
                         });

// A window for those who ask for one in the library's configuration file: 640x480 to start with
// (where no tiling window manager sizes it), resizable, the picture scaled to its size the same
// way, the mode left alone.
class WindowedByConfiguration : public ::testing::TestWithParam<server_kind> {};

TEST_P(WindowedByConfiguration, ShowsAResizableScaledWindowAndLeavesTheModeAlone) {
    SKIP_UNLESS_SERVER_AVAILABLE(GetParam());
    x_server server(GetParam());
    x_client client(server);
    const display_modes desktop = client.modes();
    client.look_at(std::nullopt);
    const scratch_home home("[graphics]\ngfx_card = XWIN\n");
    demo_process demo(server.display(), {{{"HOME", home.path()}}, 0, 0});
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    const auto size = client.geometry(*s.window);
    ASSERT_TRUE(size);
    if (GetParam() != server_kind::sway) {
        EXPECT_EQ(size->width, 640);
        EXPECT_EQ(size->height, 480);
    }
    EXPECT_EQ(client.modes(), desktop) << "while the demo runs";
    client.resize(*s.window, 1280, 1024);
    ASSERT_TRUE(poll_until(2s,
                           [&] {
                               const auto now = client.geometry(*s.window);
                               return now && now->width == 1280 && now->height == 1024;
                           }) ||
                GetParam() == server_kind::sway)
        << "the window was not resized";
    const decoded resized = wait_for_stripes(client, *s.window, 5s);
    EXPECT_TRUE(resized.ok) << "after the resize: " << resized.error;
    client.send_close_request(*s.window);
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after the close request";
    EXPECT_EQ(status.code, 0) << demo.stderr_text();
    EXPECT_EQ(client.modes(), desktop) << "after the demo";
}

// The window, resized to 1280x1024, must fit on the screen to be read back.
INSTANTIATE_TEST_SUITE_P(E2E, WindowedByConfiguration,
                         ::testing::Values(server_kind::xvfb_1920x1080, server_kind::xorg,
                                           server_kind::xorg_openbox, server_kind::xwayland,
                                           server_kind::sway),
                         server_name);

// Start-up failures that a user can meet, each with one line that names the cause.
struct start_failure_case {
    const char *name;
    bool display_set;  // false: DISPLAY unset
    bool server;       // false: DISPLAY names a display with no server behind it
    bool refuses;      // the server wants a cookie the program does not have
    launch_options options;
    const char *allegro_config;  // the library's configuration file, if any
    const char *says;            // what the message must hold
    server_kind kind = server_kind::xvfb;
};

// Names the case in test listings.
void PrintTo(const start_failure_case &c, std::ostream *os) { *os << c.name; }

class StartFailure : public ::testing::TestWithParam<start_failure_case> {};

std::string unused_display() {
    int n = 900;
    struct stat info;
    while (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &info) == 0) {
        ++n;
    }
    // Built in two steps: GCC 12 at -O3 warns falsely (-Wrestrict) on ":" + std::to_string(n).
    std::string display = ":";
    display += std::to_string(n);
    return display;
}

TEST_P(StartFailure, SaysWhyInOneLineAndExitsNonZero) {
    const start_failure_case &c = GetParam();
    std::unique_ptr<x_server> server;
    std::optional<std::string> display;
    if (c.server) {
        server = std::make_unique<x_server>(c.kind, 800, 600, c.refuses);
        display = server->display();
    } else if (c.display_set) {
        display = unused_display();
    }
    launch_options options = c.options;
    std::optional<scratch_home> home;
    if (c.allegro_config != nullptr) {
        home.emplace(c.allegro_config);
        options.environment.emplace_back("HOME", home->path());
    }
    demo_process demo(display, options);
    const exit_status status = demo.wait_for_exit(5s);
    ASSERT_TRUE(status.exited) << "still running after 5 s";
    EXPECT_EQ(status.signal, 0) << "ended by a signal";
    EXPECT_NE(status.code, 0);
    const std::string message = demo.stderr_text();
    EXPECT_EQ(message.rfind("palcycle: ", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    if (display) {
        EXPECT_EQ(message.find("Allegro"), std::string::npos) << message;
    }
}

const start_failure_case start_failures[] = {
    {"Unset",
     false,
     false,
     false,
     {},
     nullptr,
     "DISPLAY is not set; run palcycle from a graphical session"},
    {"NoServer", true, false, false, {}, nullptr, "cannot connect to the X server at DISPLAY=:"},
    {"Refused",
     true,
     true,
     true,
     {{{"XAUTHORITY", "/dev/null"}}, 0, 0},
     nullptr,
     "refused the connection: Authorization required"},
    {"TooManyOpenFiles", true, true, false, {{}, 5, 0}, nullptr, "Too many open files"},
    // A colormapped screen, whose colours the demo would have to share with every other window.
    {"PseudoColor",
     true,
     true,
     false,
     {},
     nullptr,
     "no 640x480 256-colour display mode: the X server's screen is not a true-colour display",
     server_kind::xvfb_pseudocolor},
};

// Memory runs out at a limit that depends on the libraries' sizes, so the limit is found: the
// smallest address space in which the program loads at all must leave it short at start-up.
TEST(StartFailureFor, OutOfMemorySaysSo) {
    x_server server;
    constexpr long step = 256L << 10;
    for (long limit = 8L << 20; limit <= 64L << 20; limit += step) {
        demo_process demo(server.display(), {{}, 0, limit});
        const exit_status status = demo.wait_for_exit(5s);
        ASSERT_TRUE(status.exited) << "still running after 5 s in " << limit << " bytes";
        constexpr int could_not_load = 127;
        if (status.code == could_not_load) {
            continue;
        }
        const std::string message = demo.stderr_text();
        EXPECT_EQ(status.code, 1) << message;
        EXPECT_EQ(message.rfind("palcycle: ", 0), 0u) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_NE(message.find("Cannot allocate memory"), std::string::npos)
            << "in " << limit << " bytes: " << message;
        return;
    }
    FAIL() << "the program never loaded";
}

INSTANTIATE_TEST_SUITE_P(E2E, StartFailure, ::testing::ValuesIn(start_failures),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The program as a server's only client, on a server that resets when its last client leaves:
// nothing else may connect until the program has its window up, or the server would not reset.
TEST(SoleClient, StartsEveryTimeOnAServerThatResets) {
    SKIP_UNLESS_SERVER_AVAILABLE(server_kind::xvfb);
    for (int run = 1; run <= 10; ++run) {
        x_server server(server_kind::xvfb, 640, 480, false, true);
        demo_process demo(server.display());
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(demo.running()) << "start " << run << " of 10 ended: " << demo.stderr_text();
        x_client client(server);
        const started s = wait_for_first_picture(client, demo);
        ASSERT_TRUE(s.window) << "start " << run << " of 10: " << s.error;
        demo.send(SIGTERM);
        EXPECT_TRUE(demo.wait_for_exit(1s).exited) << "start " << run;
    }
}

}  // namespace
}  // namespace e2e

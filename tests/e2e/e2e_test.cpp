// The built program, run as a user runs it, under each kind of private X server.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>

#include "harness.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string server_name(const ::testing::TestParamInfo<server_kind> &info) {
    return name_of(info.param);
}

class RunningDemo : public ::testing::TestWithParam<server_kind> {
  protected:
    void SetUp() override {
        SKIP_UNLESS_SERVER_AVAILABLE(GetParam());
        server = std::make_unique<x_server>(GetParam());
        client = std::make_unique<x_client>(*server);
        demo = std::make_unique<demo_process>(server->display());
        const started s = wait_for_first_picture(*client, *demo);
        ASSERT_TRUE(s.window) << s.error;
        window = s.window;
    }

    decoded wait_for_stripes(milliseconds limit) {
        return e2e::wait_for_stripes(*client, *window, limit);
    }
    decoded wait_for_rings(milliseconds limit) {
        return e2e::wait_for_rings(*client, *window, limit);
    }

    std::unique_ptr<x_server> server;
    std::unique_ptr<x_client> client;
    std::unique_ptr<demo_process> demo;
    std::optional<unsigned long> window;
};

TEST_P(RunningDemo, StripesCycleDownTheScreenOncePerVblank) {
    const auto start_msc = client->vblank_counter(*window);
    decoded previous = wait_for_stripes(2s);
    ASSERT_TRUE(previous.ok) << previous.error;
    ASSERT_TRUE(start_msc);
    int rotations = 0;
    const auto until = steady::now() + 3s;
    while (steady::now() < until) {
        std::this_thread::sleep_for(100ms);
        const decoded now = wait_for_stripes(2s);
        ASSERT_TRUE(now.ok) << now.error;
        const int step = (now.offset - previous.offset + 256) % 256;
        // 100 ms is about six frames; a step of more than half the palette would mean the
        // colours went up the screen.
        ASSERT_LT(step, 128) << "offset went from " << previous.offset << " to " << now.offset;
        rotations += step;
        previous = now;
    }
    const auto end_msc = client->vblank_counter(*window);
    ASSERT_TRUE(end_msc);
    const double vblanks = static_cast<double>(end_msc->first - start_msc->first);
    ASSERT_GT(vblanks, 100);
    EXPECT_NEAR(rotations / vblanks, 1.0, 0.02) << rotations << " rotations over " << vblanks
                                                << " vblanks; stderr: " << demo->stderr_text();
}

TEST_P(RunningDemo, ModifiersAloneDoNotEndAWaitAndTwoKeysEndTheDemo) {
    // Every key the manual page says does not count alone, AltGr as the US layout has it.
    for (const unsigned long modifier : std::initializer_list<unsigned long>{
             XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_ISO_Level3_Shift,
             XK_Super_L, XK_Super_R, XK_Menu, XK_Caps_Lock, XK_Num_Lock, XK_Scroll_Lock}) {
        client->tap(modifier);
        std::this_thread::sleep_for(150ms);
        const decoded still = wait_for_stripes(2s);
        ASSERT_TRUE(still.ok) << "after keysym " << std::hex << modifier << ": " << still.error;
        ASSERT_TRUE(demo->running());
    }
    client->tap(XK_space);
    const decoded rings = wait_for_rings(5s);
    ASSERT_TRUE(rings.ok) << rings.error;
    client->tap(XK_Return);
    const exit_status status = demo->wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after the last key";
    EXPECT_EQ(status.code, 0) << "signal " << status.signal;
    EXPECT_FALSE(client->find_demo_window()) << "a window of the program is still shown";
}

INSTANTIATE_TEST_SUITE_P(E2E, RunningDemo, all_servers, server_name);

class WindowedByConfiguration : public ::testing::TestWithParam<server_kind> {};

TEST_P(WindowedByConfiguration, ShowsTheDemoInAWindowAndLeavesTheModeAlone) {
    SKIP_UNLESS_SERVER_AVAILABLE(GetParam());
    x_server server(GetParam());
    x_client client(server);
    const auto desktop = client.video_mode();
    const scratch_home home("[graphics]\ngfx_card = XWIN\n");
    demo_process demo(server.display(), {{{"HOME", home.path()}}, 0, 0});
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    EXPECT_EQ(client.video_mode(), desktop) << "while the demo runs";
    client.send_close_request(*s.window);
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after the close request";
    EXPECT_EQ(status.code, 0) << demo.stderr_text();
    EXPECT_EQ(client.video_mode(), desktop) << "after the demo";
}

INSTANTIATE_TEST_SUITE_P(E2E, WindowedByConfiguration, all_servers, server_name);

// Start-up failures that a user can meet, each with one line that names the cause.
struct start_failure_case {
    const char *name;
    bool display_set;  // false: DISPLAY unset
    bool server;       // false: DISPLAY names a display with no server behind it
    bool refuses;      // the server wants a cookie the program does not have
    launch_options options;
    const char *allegro_config;  // the library's configuration file, if any
    const char *says;            // what the message must hold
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
        server = std::make_unique<x_server>(server_kind::xvfb, 800, 600, c.refuses);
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
    // The library told to use a driver this server lacks has no other way to the mode.
    {"NoMode",
     true,
     true,
     false,
     {},
     "[graphics]\ngfx_card = DGA2\n",
     "no 640x480 256-colour display mode: "},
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

}  // namespace
}  // namespace e2e

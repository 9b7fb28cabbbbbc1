// The built program, run as a user runs it, under a private X server.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class RunningDemo : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<x_server>();
        client = std::make_unique<x_client>(server->display());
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

TEST_F(RunningDemo, StripesCycleDownTheScreenOncePerVblank) {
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

TEST_F(RunningDemo, ModifiersAloneDoNotEndAWaitAndTwoKeysEndTheDemo) {
    for (const unsigned long modifier : std::initializer_list<unsigned long>{
             XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Caps_Lock, XK_Num_Lock, XK_Scroll_Lock}) {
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

struct no_display_case {
    const char *name;
    bool display_set;
};

// Names the case in test listings.
void PrintTo(const no_display_case &c, std::ostream *os) { *os << c.name; }

class NoDisplay : public ::testing::TestWithParam<no_display_case> {};

TEST_P(NoDisplay, SaysWhyAndExitsNonZero) {
    std::optional<std::string> display;
    if (GetParam().display_set) {
        // A display number with no server behind it.
        int n = 900;
        struct stat info;
        while (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &info) == 0) {
            ++n;
        }
        display = ":";
        *display += std::to_string(n);
    }
    demo_process demo(display);
    const exit_status status = demo.wait_for_exit(5s);
    ASSERT_TRUE(status.exited) << "still running after 5 s";
    EXPECT_EQ(status.signal, 0) << "ended by a signal";
    EXPECT_NE(status.code, 0);
    const std::string message = demo.stderr_text();
    EXPECT_EQ(message.rfind("palcycle: ", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find(GetParam().display_set ? *display : "DISPLAY is not set"),
              std::string::npos)
        << message;
}

INSTANTIATE_TEST_SUITE_P(E2E, NoDisplay,
                         ::testing::Values(no_display_case{"Unset", false},
                                           no_display_case{"NoServer", true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e

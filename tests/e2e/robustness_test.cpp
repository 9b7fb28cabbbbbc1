// Every way out of the program other than the last key: each must end it promptly, through the
// library's shutdown, with a status that says why, and never with a core dump.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A signal arriving while the main thread holds the X lock or sits in malloc is what used to
// crash; repeating each case catches a failure that shows once in a few runs.
constexpr int runs_per_case = 12;

struct stop_case {
    const char *name;
    int expected_signal;
    unsigned long key;  // with Ctrl+Alt, instead of a signal; the program turns it into SIGTERM
};

// Names the case in test listings.
void PrintTo(const stop_case &c, std::ostream *os) { *os << c.name; }

class StopSignal : public ::testing::TestWithParam<stop_case> {};

TEST_P(StopSignal, EndsPromptlyWithThatSignalAndNoCoreDump) {
    const stop_case c = GetParam();
    x_server server;
    x_client client(server.display());
    for (int run = 1; run <= runs_per_case; ++run) {
        demo_process demo(server.display());
        const started s = wait_for_first_picture(client, demo);
        ASSERT_TRUE(s.window) << "run " << run << ": " << s.error;
        // Vary the moment within a frame at which the signal lands.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * run));
        if (c.key != 0) {
            client.chord({XK_Control_L, XK_Alt_L, c.key});
        } else {
            kill(demo.pid(), c.expected_signal);
        }
        const exit_status status = demo.wait_for_exit(1s);
        ASSERT_TRUE(status.exited) << "run " << run << ": still running a second later";
        EXPECT_FALSE(status.core_dumped) << "run " << run;
        ASSERT_EQ(status.signal, c.expected_signal)
            << "run " << run << ": exit code " << status.code << ", stderr " << demo.stderr_text();
        EXPECT_FALSE(client.find_demo_window()) << "run " << run << ": window left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, StopSignal,
                         ::testing::Values(stop_case{"Term", SIGTERM, 0},
                                           stop_case{"Int", SIGINT, 0}, stop_case{"Hup", SIGHUP, 0},
                                           stop_case{"CtrlAltEnd", SIGTERM, XK_End},
                                           stop_case{"CtrlAltDelete", SIGTERM, XK_Delete}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(XServerLost, EndsWithinASecondWithAMessage) {
    for (int run = 1; run <= 3; ++run) {
        auto server = std::make_unique<x_server>();
        demo_process demo(server->display());
        {
            x_client client(server->display());
            const started s = wait_for_first_picture(client, demo);
            ASSERT_TRUE(s.window) << s.error;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(11 * run));
        server->kill_now();
        const exit_status status = demo.wait_for_exit(1s);
        ASSERT_TRUE(status.exited) << "run " << run << ": still running a second after";
        EXPECT_EQ(status.signal, 0) << "run " << run;
        EXPECT_NE(status.code, 0) << "run " << run;
        const std::string message = demo.stderr_text();
        EXPECT_EQ(message.rfind("palcycle: ", 0), 0u) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    }
}

TEST(CloseButton, EndsLikeTheLastKey) {
    x_server server;
    x_client client(server.display());
    demo_process demo(server.display());
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    client.send_close_request(*s.window);
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after the close request";
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.code, 0) << demo.stderr_text();
}

}  // namespace
}  // namespace e2e

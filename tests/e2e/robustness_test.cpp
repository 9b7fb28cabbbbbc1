// Every way out of the program other than the last key: each must end it promptly, through the
// library's shutdown where it can run, with a status that says why, never with a core dump or a
// hang, and with the desktop's video mode as it always was.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "harness.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A signal arriving while the main thread holds the X lock or sits in malloc is what used to
// crash; repeating each case catches a failure that shows once in a few runs.
constexpr int runs_per_case = 12;

// The mode other clients see, a second after the end at the latest, is the one from before.
::testing::AssertionResult mode_unchanged(x_client &client, const display_modes &before) {
    display_modes seen;
    poll_until(1s, [&] {
        seen = client.modes();
        return seen == before;
    });
    if (seen == before) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the mode is " << describe(seen) << ", not " << describe(before);
}

struct stop_case {
    const char *name;
    int expected_signal;
    unsigned long key;  // with Ctrl+Alt, instead of a signal; the program turns it into SIGTERM
    bool held_from_before = false;  // Ctrl and Alt already down when the program starts
};

void PrintTo(const stop_case &c, std::ostream *os) { *os << c.name; }

template <typename Case>
std::string server_and_case(const ::testing::TestParamInfo<std::tuple<server_kind, Case>> &info) {
    return std::string(name_of(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

class StopSignal : public ::testing::TestWithParam<std::tuple<server_kind, stop_case>> {};

TEST_P(StopSignal, EndsPromptlyWithThatSignalAndNoCoreDump) {
    const auto [kind, c] = GetParam();
    SKIP_UNLESS_SERVER_AVAILABLE(kind);
    x_server server(kind);
    x_client client(server);
    for (int run = 1; run <= runs_per_case; ++run) {
        if (c.held_from_before) {
            client.press(XK_Control_L, true);
            client.press(XK_Alt_L, true);
        }
        demo_process demo(server.display());
        const started s = wait_for_first_picture(client, demo);
        ASSERT_TRUE(s.window) << "run " << run << ": " << s.error;
        // Vary the moment within a frame at which the signal lands.
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * run));
        if (c.held_from_before) {
            client.tap(c.key);
            client.press(XK_Alt_L, false);
            client.press(XK_Control_L, false);
        } else if (c.key != 0) {
            client.chord({XK_Control_L, XK_Alt_L, c.key});
        } else {
            demo.send(c.expected_signal);
        }
        const exit_status status = demo.wait_for_exit(1s);
        ASSERT_TRUE(status.exited) << "run " << run << ": still running a second later";
        EXPECT_FALSE(status.core_dumped) << "run " << run;
        ASSERT_EQ(status.signal, c.expected_signal)
            << "run " << run << ": " << describe(status) << ", stderr " << demo.stderr_text();
        EXPECT_FALSE(client.find_demo_window()) << "run " << run << ": window left behind";
    }
}

const stop_case stop_cases[] = {
    {"Term", SIGTERM, 0},
    {"Int", SIGINT, 0},
    {"Hup", SIGHUP, 0},
    {"CtrlAltEnd", SIGTERM, XK_End},
    {"CtrlAltDelete", SIGTERM, XK_Delete},
    {"CtrlAltHeldFromBeforeThenEnd", SIGTERM, XK_End, true},
};

INSTANTIATE_TEST_SUITE_P(E2E, StopSignal,
                         ::testing::Combine(server_families, ::testing::ValuesIn(stop_cases)),
                         server_and_case<stop_case>);

// One way to end a running demo, and the status it must end with.
struct ending {
    const char *name;
    int signal;    // sent to the program; 0 for the keys
    int expected;  // the signal it must end by, or 0 for exit code 0
};

void PrintTo(const ending &e, std::ostream *os) { *os << e.name; }

class Ending : public ::testing::TestWithParam<std::tuple<server_kind, ending>> {};

TEST_P(Ending, TheModeNeverChangesAndNothingIsLeftRunning) {
    const auto [kind, e] = GetParam();
    SKIP_UNLESS_SERVER_AVAILABLE(kind);
    x_server server(kind);
    x_client client(server);
    const display_modes desktop = client.modes();
    demo_process demo(server.display());
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    EXPECT_EQ(client.modes(), desktop) << "while the demo runs";
    EXPECT_EQ(demo.children(), std::vector<pid_t>{}) << "the program has processes of its own";
    if (e.signal != 0) {
        demo.send(e.signal);
    } else {
        client.tap(XK_space);
        ASSERT_TRUE(wait_for_rings(client, *s.window, 5s).ok);
        client.tap(XK_space);
    }
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second later";
    if (e.expected == 0) {
        EXPECT_EQ(status.code, 0) << describe(status);
    } else {
        EXPECT_EQ(status.signal, e.expected) << describe(status);
    }
    EXPECT_EQ(demo.stderr_text(), "");
    EXPECT_TRUE(mode_unchanged(client, desktop)) << "after the end";
}

const ending endings[] = {
    {"Keys", 0, 0},
    {"Term", SIGTERM, SIGTERM},
    {"Quit", SIGQUIT, SIGQUIT},
    {"Usr1", SIGUSR1, SIGUSR1},
    {"Pipe", SIGPIPE, SIGPIPE},
    {"Alrm", SIGALRM, SIGALRM},
    {"Segv", SIGSEGV, SIGSEGV},
    {"Abrt", SIGABRT, SIGABRT},
    {"Kill", SIGKILL, SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(E2E, Ending,
                         ::testing::Combine(server_families, ::testing::ValuesIn(endings)),
                         server_and_case<ending>);

class OnServer : public ::testing::TestWithParam<server_kind> {
  protected:
    void SetUp() override { SKIP_UNLESS_SERVER_AVAILABLE(GetParam()); }
};

using XServerLost = OnServer;

TEST_P(XServerLost, EndsWithinASecondWithAMessage) {
    for (int run = 1; run <= 3; ++run) {
        auto server = std::make_unique<x_server>(GetParam());
        demo_process demo(server->display());
        {
            x_client client(*server);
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
        EXPECT_EQ(message, "palcycle: lost the connection to the X server\n") << "run " << run;
    }
}

using CloseButton = OnServer;

TEST_P(CloseButton, EndsLikeTheLastKey) {
    x_server server(GetParam());
    x_client client(server);
    demo_process demo(server.display());
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    client.send_close_request(*s.window);
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after the close request";
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.code, 0) << demo.stderr_text();
}

// Started under nohup (SIGHUP ignored) or as a background job of a shell without job control
// (SIGINT and SIGQUIT ignored), the program leaves those signals ignored, as whoever started it
// asked; the other stop signals still end it by themselves.
using IgnoredFromTheStart = OnServer;

TEST_P(IgnoredFromTheStart, StopSignalsStayIgnoredAndTheOthersStillEndIt) {
    x_server server(GetParam());
    x_client client(server);
    launch_options options;
    options.ignored_signals = {SIGHUP, SIGINT, SIGQUIT};
    demo_process demo(server.display(), options);
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    for (const int ignored : options.ignored_signals) {
        demo.send(ignored);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(demo.running()) << describe(demo.wait_for_exit(0ms)) << ", stderr "
                                << demo.stderr_text();
    demo.send(SIGTERM);
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after SIGTERM";
    EXPECT_EQ(status.signal, SIGTERM) << describe(status);
    EXPECT_EQ(demo.stderr_text(), "");
}

// Another client takes the window away, or the window inside it that shows the picture: the
// program says so in one line of its own and ends with status 1, never with Xlib's text.
enum class taken_away { window, client, picture };

struct window_loss {
    const char *name;
    taken_away how;    // `client`: XKillClient, which also closes the program's connection
    const char *line;  // the one line, where only one fits
};

void PrintTo(const window_loss &w, std::ostream *os) { *os << w.name; }

class WindowTakenAway : public ::testing::TestWithParam<std::tuple<server_kind, window_loss>> {};

TEST_P(WindowTakenAway, EndsWithOneLineOfItsOwnAndStatusOne) {
    const auto [kind, loss] = GetParam();
    SKIP_UNLESS_SERVER_AVAILABLE(kind);
    x_server server(kind);
    x_client client(server);
    demo_process demo(server.display());
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    switch (loss.how) {
        case taken_away::window:
            client.destroy(*s.window);
            break;
        case taken_away::client:
            client.kill_client_of(*s.window);
            break;
        case taken_away::picture:
            client.destroy_subwindows(*s.window);
            break;
    }
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after";
    EXPECT_EQ(status.code, 1) << describe(status);
    const std::string message = demo.stderr_text();
    EXPECT_EQ(message.rfind("palcycle: ", 0), 0u) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    for (const char *xlib : {"X Error", "BadDrawable", "BadWindow", "XIO"}) {
        EXPECT_EQ(message.find(xlib), std::string::npos) << message;
    }
    if (loss.line != nullptr) {
        EXPECT_EQ(message, std::string("palcycle: ") + loss.line + "\n");
    }
}

const window_loss window_losses[] = {
    {"Destroyed", taken_away::window, "the window was destroyed by another program"},
    {"ClientKilled", taken_away::client, nullptr},
    {"PictureDestroyed", taken_away::picture,
     "the window's picture was destroyed by another program"}};

INSTANTIATE_TEST_SUITE_P(E2E, WindowTakenAway,
                         ::testing::Combine(server_families, ::testing::ValuesIn(window_losses)),
                         server_and_case<window_loss>);

// A server that stops answering must not hold a stop signal: the program ends by that signal
// within a second. The server is stopped with SIGSTOP and let go again afterwards.
struct hang_case {
    const char *name;
    int signal;
};

void PrintTo(const hang_case &h, std::ostream *os) { *os << h.name; }

class HungServer : public ::testing::TestWithParam<std::tuple<server_kind, hang_case>> {};

// Lets a stopped server go on again whatever the test's outcome.
class stopped_process {
  public:
    explicit stopped_process(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~stopped_process() { kill(pid_, SIGCONT); }
    stopped_process(const stopped_process &) = delete;
    stopped_process &operator=(const stopped_process &) = delete;

  private:
    pid_t pid_;
};

TEST_P(HungServer, AStopSignalEndsItWithinASecond) {
    const auto [kind, h] = GetParam();
    SKIP_UNLESS_SERVER_AVAILABLE(kind);
    x_server server(kind);
    x_client client(server);
    demo_process demo(server.display());
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    const pid_t x = client.server_pid();
    ASSERT_GT(x, 0) << "cannot tell the X server's process";
    exit_status status;
    {
        const stopped_process hung(x);
        // Long enough for the program to be waiting on the server for a frame.
        std::this_thread::sleep_for(300ms);
        demo.send(h.signal);
        status = demo.wait_for_exit(1s);
    }
    ASSERT_TRUE(status.exited) << "still running a second after the signal, server hung";
    EXPECT_EQ(status.signal, h.signal) << describe(status);
    EXPECT_FALSE(status.core_dumped);
}

const hang_case hang_cases[] = {{"Term", SIGTERM}, {"Int", SIGINT}, {"Hup", SIGHUP}};

INSTANTIATE_TEST_SUITE_P(E2E, HungServer,
                         ::testing::Combine(server_families, ::testing::ValuesIn(hang_cases)),
                         server_and_case<hang_case>);

// Faults at any moment from exec on, the library's start-up included: the moments are spread
// evenly on a log scale from 1 ms to 1.5 s, in a shuffled order from a seed that is printed, so
// that a failure can be replayed with PALCYCLE_FAULT_SEED.
class FaultLoop : public OnServer {
  protected:
    void SetUp() override {
        OnServer::SetUp();
        const char *given = std::getenv("PALCYCLE_FAULT_SEED");
        seed = given != nullptr ? std::strtoul(given, nullptr, 10) : std::random_device{}();
        std::cout << "fault seed " << seed << " (replay with PALCYCLE_FAULT_SEED=" << seed << ")\n";
        RecordProperty("fault_seed", std::to_string(seed));
    }

    std::vector<milliseconds> spread_moments(int count) const {
        std::vector<milliseconds> moments;
        for (int i = 0; i < count; ++i) {
            const double ms = std::pow(1500.0, static_cast<double>(i) / (count - 1));
            moments.emplace_back(static_cast<long>(ms));
        }
        std::mt19937 order(seed);
        std::shuffle(moments.begin(), moments.end(), order);
        return moments;
    }

    unsigned long seed = 0;
};

constexpr int stop_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE,
                                SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,
                                SIGSYS,  SIGSEGV,   SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGKILL};

TEST_P(FaultLoop, EverySignalAtAnyMomentEndsByThatSignal) {
    x_server server(GetParam());
    x_client client(server);
    const display_modes desktop = client.modes();
    constexpr int rounds = 2;
    const int runs = rounds * static_cast<int>(std::size(stop_signals));
    const auto moments = spread_moments(runs);
    for (int run = 0; run < runs; ++run) {
        const int signal_number =
            stop_signals[static_cast<std::size_t>(run) % std::size(stop_signals)];
        const milliseconds moment = moments[static_cast<std::size_t>(run)];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", signal " + std::to_string(signal_number) +
                     " at " + std::to_string(moment.count()) + " ms");
        demo_process demo(server.display());
        std::this_thread::sleep_for(moment);
        demo.send(signal_number);
        const exit_status status = demo.wait_for_exit(1s);
        ASSERT_TRUE(status.exited) << "still running a second after the signal";
        ASSERT_EQ(status.signal, signal_number) << describe(status);
        EXPECT_EQ(demo.stderr_text(), "");
        ASSERT_TRUE(mode_unchanged(client, desktop));
    }
}

TEST_P(FaultLoop, TheServerDyingAtAnyMomentEndsItWithOneMessage) {
    constexpr int runs = 24;
    const auto moments = spread_moments(runs);
    for (int run = 0; run < runs; ++run) {
        const milliseconds moment = moments[static_cast<std::size_t>(run)];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", server killed at " +
                     std::to_string(moment.count()) + " ms");
        x_server server(GetParam());
        demo_process demo(server.display());
        std::this_thread::sleep_for(moment);
        server.kill_now();
        const exit_status status = demo.wait_for_exit(1s);
        ASSERT_TRUE(status.exited) << "still running a second after the server died";
        ASSERT_EQ(status.code, 1) << describe(status);
        const std::string message = demo.stderr_text();
        EXPECT_EQ(message.rfind("palcycle: ", 0), 0u) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    }
}

std::string server_name(const ::testing::TestParamInfo<server_kind> &info) {
    return name_of(info.param);
}

INSTANTIATE_TEST_SUITE_P(E2E, XServerLost, server_families, server_name);
INSTANTIATE_TEST_SUITE_P(E2E, CloseButton, server_families, server_name);
INSTANTIATE_TEST_SUITE_P(E2E, IgnoredFromTheStart, server_families, server_name);
INSTANTIATE_TEST_SUITE_P(E2E, FaultLoop, server_families, server_name);

}  // namespace
}  // namespace e2e

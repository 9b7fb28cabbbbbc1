// What a user meets when the Wayland compositor around the program is silent or the program is
// short of file descriptors: one line on stderr, within the bound the README gives, and the
// status it gives; a stop signal still ends it at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "servers.h"
#include "wayland_harness.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// How long the program waits at start-up for a compositor that does not answer, as the README
// says; and what a busy machine may add to it.
constexpr auto start_up_bound = 5s;
constexpr auto load_margin = 5s;

// A Wayland socket in a runtime directory of its own that takes every connection and never
// says a word on any of them, as a compositor that hangs would.
class mute_compositor {
  public:
    mute_compositor() : dir_("palcycle-mute") {
        const std::string path = dir_.path() + "/" + socket_name();
        listening_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (!listening_.open() || !stop_.open() ||
            bind(listening_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
                0 ||
            listen(listening_.get(), 8) != 0) {
            problem_ = "cannot listen on " + path + ": " + std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { take_connections(); });
    }
    ~mute_compositor() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
    }
    mute_compositor(const mute_compositor &) = delete;
    mute_compositor &operator=(const mute_compositor &) = delete;

    [[nodiscard]] const std::string &problem() const { return problem_; }
    [[nodiscard]] const std::string &runtime_dir() const { return dir_.path(); }
    [[nodiscard]] static const char *socket_name() { return "mute-0"; }
    // Connections taken so far.
    [[nodiscard]] int taken() const { return taken_; }

  private:
    // Each connection is held open, unread, until the end.
    void take_connections() {
        std::vector<std::unique_ptr<e2e::descriptor>> held;
        pollfd ready[2] = {{listening_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        while (poll(ready, 2, -1) >= 0 && (ready[1].revents & POLLIN) == 0) {
            const int client = accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                held.push_back(std::make_unique<e2e::descriptor>(client));
                ++taken_;
            }
        }
    }

    e2e::scratch_dir dir_;
    e2e::descriptor listening_;
    e2e::descriptor stop_;
    std::string problem_;
    std::atomic<int> taken_{0};
    std::thread thread_;
};

// The program with the mute compositor named in WAYLAND_DISPLAY and DISPLAY naming the X
// server `x` (unset for nullptr), its home `home`, which holds the configuration file.
std::unique_ptr<e2e::demo_process> start_on(const mute_compositor &mute, const e2e::x_server *x,
                                            const e2e::scratch_home &home) {
    e2e::launch_options options;
    options.environment = {{"XDG_RUNTIME_DIR", mute.runtime_dir()},
                           {"WAYLAND_DISPLAY", mute_compositor::socket_name()},
                           {"HOME", home.path()}};
    return std::make_unique<e2e::demo_process>(
        x != nullptr ? std::optional<std::string>(x->display()) : std::nullopt, options);
}

constexpr const char *silence =
    "palcycle: the Wayland compositor at WAYLAND_DISPLAY=mute-0 did not answer within 5 seconds";

struct mute_case {
    const char *name;
    bool with_x_server;
    const char *config;
    std::string expected;  // the whole of stderr
    bool shown_on_x11;     // shown there and running, rather than ended with status 1
};

const mute_case mute_cases[] = {
    {"AloneBothAttemptsInOneLine", false, "",
     std::string(silence) +
         "; tried X11 instead: DISPLAY is not set; run palcycle from a graphical session\n",
     false},
    {"WithAnXServerShownOnX11", true, "", std::string(silence) + "; shown on X11 instead\n", true},
    {"ForcedWaylandDoesNotFallBack", true, "[palcycle]\nbackend = wayland\n",
     std::string(silence) + "\n", false},
};

void PrintTo(const mute_case &c, std::ostream *os) { *os << c.name; }

class MuteCompositor : public ::testing::TestWithParam<mute_case> {};

TEST_P(MuteCompositor, GivesUpOnItWithinTheBoundInOneLine) {
    const mute_case &c = GetParam();
    std::optional<e2e::x_server> x;
    if (c.with_x_server) {
        SKIP_UNLESS_AVAILABLE(e2e::why_unavailable(e2e::server_kind::xvfb));
        x.emplace(e2e::server_kind::xvfb, 800, 600);
        ASSERT_FALSE(x->display().empty());
    }
    mute_compositor mute;
    ASSERT_EQ(mute.problem(), "");
    const e2e::scratch_home home(c.config);
    const auto program = start_on(mute, x ? &*x : nullptr, home);
    const auto start = steady::now();
    if (c.shown_on_x11) {
        e2e::x_client client(*x);
        const e2e::started shown = e2e::wait_for_first_picture(client, *program);
        ASSERT_TRUE(shown.window) << shown.error;
        EXPECT_GE(steady::now() - start, start_up_bound - 1s) << "it did not wait for Wayland";
        EXPECT_EQ(program->stderr_text(), c.expected);
        EXPECT_EQ(mute.taken(), 1);
        program->send(SIGTERM);
        const e2e::exit_status status = program->wait_for_exit(2s);
        EXPECT_EQ(status.signal, SIGTERM) << e2e::describe(status);
        return;
    }
    const e2e::exit_status status = program->wait_for_exit(start_up_bound + load_margin);
    ASSERT_TRUE(status.exited) << "still waiting; stderr: " << program->stderr_text();
    EXPECT_GE(steady::now() - start, start_up_bound - 1s);
    EXPECT_EQ(status.code, 1) << e2e::describe(status);
    EXPECT_EQ(program->stderr_text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Wayland, MuteCompositor, ::testing::ValuesIn(mute_cases),
                         [](const auto &test) { return std::string(test.param.name); });

class StopWhileTheCompositorIsMute : public ::testing::TestWithParam<int> {};

TEST_P(StopWhileTheCompositorIsMute, EndsItAtOnceByThatSignalWithNothingSaid) {
    SKIP_UNLESS_AVAILABLE(e2e::why_unavailable(e2e::server_kind::xvfb));
    // A working X server beside it, which it must not go on to.
    const e2e::x_server x(e2e::server_kind::xvfb, 800, 600);
    mute_compositor mute;
    ASSERT_EQ(mute.problem(), "");
    const e2e::scratch_home home("");
    const auto program = start_on(mute, &x, home);
    ASSERT_TRUE(e2e::poll_until(5s, [&] { return mute.taken() == 1; }));
    std::this_thread::sleep_for(500ms);
    const auto sent = steady::now();
    program->send(GetParam());
    const e2e::exit_status status = program->wait_for_exit(1s);
    EXPECT_TRUE(status.exited) << "still running a second after the signal";
    EXPECT_EQ(status.signal, GetParam()) << e2e::describe(status);
    // Not through the half second a shutdown is allowed before the program ends regardless.
    EXPECT_LT(steady::now() - sent, 400ms);
    EXPECT_EQ(program->stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Wayland, StopWhileTheCompositorIsMute,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &test) { return std::string(strsignal(test.param)); });

// Under each limit on open files that lets the program start but not show the picture: the
// connection, the keymap the compositor passes, the picture's shared buffers and the copies of
// them the connection holds until they are sent. (Lower limits, where the dynamic loader or the
// wake-up pipe fail, move with whatever descriptors the test runner leaves open.)
class FewFileDescriptors : public ::testing::TestWithParam<int> {};

TEST_P(FewFileDescriptors, NamesThemInOneLineAndExitsWith1) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(wl_e2e::compositor_kind::sway);
    wl_e2e::compositor sway(wl_e2e::compositor_kind::sway);
    ASSERT_EQ(sway.problem(), "");
    e2e::launch_plan plan;
    plan.argv = {PALCYCLE_BINARY};
    plan.env = {{"XDG_RUNTIME_DIR", sway.runtime_dir()},
                {"WAYLAND_DISPLAY", sway.socket()},
                {"HOME", sway.runtime_dir()},
                {"PATH", "/usr/bin:/bin"}};
    plan.err = e2e::stream::capture();
    plan.open_files_limit = GetParam();
    e2e::process program(plan);
    const e2e::exit_status status = program.wait(start_up_bound + load_margin);
    const std::string said = program.stderr_text();
    ASSERT_TRUE(status.exited) << "still running; stderr: " << said;
    EXPECT_EQ(status.code, 1) << e2e::describe(status);
    EXPECT_EQ(said.rfind("palcycle: ", 0), 0u) << said;
    EXPECT_NE(said.find("Too many open files"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "not one line: " << said;
}

INSTANTIATE_TEST_SUITE_P(Wayland, FewFileDescriptors, ::testing::Range(6, 10),
                         [](const auto &test) { return std::to_string(test.param) + "Files"; });

}  // namespace

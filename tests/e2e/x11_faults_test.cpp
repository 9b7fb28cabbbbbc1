// What a user meets when something around the program is short or silent on X11: a peer at
// DISPLAY that never answers or is no X server, too few file descriptors, the picture's own
// window destroyed by another client, a screen number the server does not have. Each ends with
// exactly one line and status 1, within the start-up's five seconds where the peer is silent.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "displayfd.h"
#include "harness.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// How long the program waits for a silent server while it starts, and the slack a busy machine
// may add to it.
constexpr auto start_up_patience = 5s;
constexpr auto slack = 3s;

// Exactly one line, beginning as the program's own do.
::testing::AssertionResult one_palcycle_line(const std::string &text) {
    if (text.rfind("palcycle: ", 0) != 0 || std::count(text.begin(), text.end(), '\n') != 1 ||
        text.back() != '\n') {
        return ::testing::AssertionFailure() << "not one palcycle: line: \"" << text << "\"";
    }
    return ::testing::AssertionSuccess();
}

// What the peer at DISPLAY does with each connection.
enum class peer_manner {
    mute,            // accepts and never answers
    short_junk,      // a line of HTTP, then silence: less than the X setup it claims to be
    flood,           // 300 kB of 0xff: a "setup" of garbage, long enough to be read whole
    junk_and_gone,   // a few bytes, then closes
    setup_then_mute  // a true X setup of one screen, then silence: no request is answered
};

// A setup as an X server of one 640x480 true-colour screen sends it, in this machine's byte
// order, which is the one xcb asks for.
std::string one_screen_setup() {
    xcb_setup_t setup{};
    xcb_format_t format{};
    xcb_screen_t screen{};
    xcb_depth_t depth{};
    xcb_visualtype_t visual{};
    setup.status = 1;
    setup.protocol_major_version = 11;
    setup.resource_id_base = 0x00200000;
    setup.resource_id_mask = 0x001fffff;
    setup.maximum_request_length = 0xffff;
    setup.roots_len = 1;
    setup.pixmap_formats_len = 1;
    setup.bitmap_format_scanline_unit = 32;
    setup.bitmap_format_scanline_pad = 32;
    setup.min_keycode = 8;
    setup.max_keycode = 255;
    format.depth = 24;
    format.bits_per_pixel = 32;
    format.scanline_pad = 32;
    screen.root = 0x100;
    screen.width_in_pixels = 640;
    screen.height_in_pixels = 480;
    screen.root_visual = 0x21;
    screen.root_depth = 24;
    screen.allowed_depths_len = 1;
    depth.depth = 24;
    depth.visuals_len = 1;
    visual.visual_id = 0x21;
    visual._class = XCB_VISUAL_CLASS_TRUE_COLOR;
    visual.bits_per_rgb_value = 8;
    visual.colormap_entries = 256;
    visual.red_mask = 0xff0000;
    visual.green_mask = 0x00ff00;
    visual.blue_mask = 0x0000ff;
    std::string bytes;
    const auto append = [&bytes](const auto &part) {
        bytes.append(reinterpret_cast<const char *>(&part), sizeof part);
    };
    append(setup);
    append(format);
    append(screen);
    append(depth);
    append(visual);
    // The length counts the 4-byte units after the first 8 bytes.
    const auto length = static_cast<std::uint16_t>((bytes.size() - 8) / 4);
    std::memcpy(bytes.data() + offsetof(xcb_setup_t, length), &length, sizeof length);
    return bytes;
}

// A peer of the test's own at DISPLAY=:N, on the abstract socket xcb tries first for that
// number. Numbers from 5000 on, far above any that an X server picking its own reaches.
class fake_x_peer {
  public:
    explicit fake_x_peer(peer_manner manner) : manner_(manner), stop_(eventfd(0, EFD_CLOEXEC)) {
        for (int number = 5000 + getpid() % 500; number < 6000 && display_.empty(); ++number) {
            listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            std::copy(name.begin(), name.end(), address.sun_path + 1);
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), length) == 0 &&
                listen(listener_.get(), 8) == 0) {
                display_ = ":" + std::to_string(number);
            }
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_x_peer() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    fake_x_peer(const fake_x_peer &) = delete;
    fake_x_peer &operator=(const fake_x_peer &) = delete;

    [[nodiscard]] const std::string &display() const { return display_; }

  private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            auto connection = std::make_unique<descriptor>(
                accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            answer(connection->get());
            if (manner_ != peer_manner::junk_and_gone) {
                kept_.push_back(std::move(connection));
            }
        }
    }
    // The client's first request, its byte order and the authorisation it offers, as a
    // server reads it before it answers: an answer sent before it would reach xcb as a reply.
    static void read_setup_request(int fd) {
        std::uint8_t header[12];
        if (!read_all(fd, header, sizeof header)) {
            return;
        }
        std::uint16_t name_length = 0;
        std::uint16_t data_length = 0;
        std::memcpy(&name_length, header + 6, sizeof name_length);
        std::memcpy(&data_length, header + 8, sizeof data_length);
        std::vector<std::uint8_t> rest((name_length + 3u) / 4u * 4u + (data_length + 3u) / 4u * 4u);
        read_all(fd, rest.data(), rest.size());
    }
    static bool read_all(int fd, std::uint8_t *into, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                return false;
            }
            const ssize_t n = read(fd, into + got, size - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    void answer(int fd) const {
        std::string junk;
        if (manner_ == peer_manner::mute) {
            return;
        }
        read_setup_request(fd);
        switch (manner_) {
            case peer_manner::mute:
                return;
            case peer_manner::short_junk:
                junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
                break;
            case peer_manner::flood:
                junk.assign(300'000, '\xff');
                break;
            case peer_manner::junk_and_gone:
                junk = "hello";
                break;
            case peer_manner::setup_then_mute:
                junk = one_screen_setup();
                break;
        }
        [[maybe_unused]] const ssize_t sent = send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    }

    peer_manner manner_;
    descriptor stop_;
    descriptor listener_;
    std::string display_;
    std::vector<std::unique_ptr<descriptor>> kept_;
    std::thread thread_;
};

struct peer_case {
    const char *name;
    peer_manner manner;
    const char *says;  // after "the X server at DISPLAY=:N"
    bool waits_out_the_patience;
};

void PrintTo(const peer_case &c, std::ostream *os) { *os << c.name; }

class PeerAtDisplay : public ::testing::TestWithParam<peer_case> {};

TEST_P(PeerAtDisplay, OneLineNamingItAndStatusOneWithinTheBound) {
    const peer_case &c = GetParam();
    fake_x_peer peer(c.manner);
    ASSERT_FALSE(peer.display().empty()) << "no free abstract X socket from :5000 on";
    const auto start = std::chrono::steady_clock::now();
    demo_process demo(peer.display());
    const exit_status status = demo.wait_for_exit(start_up_patience + slack);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status.exited) << "still waiting on the peer after "
                               << (start_up_patience + slack).count() << " s";
    EXPECT_EQ(status.code, 1) << describe(status);
    const std::string text = demo.stderr_text();
    EXPECT_TRUE(one_palcycle_line(text));
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find("DISPLAY=" + peer.display()), std::string::npos) << text;
    if (c.waits_out_the_patience) {
        EXPECT_GE(took, start_up_patience - 100ms) << "gave up before the patience ran out";
    } else {
        EXPECT_LT(took, start_up_patience) << "waited although the peer had ended it";
    }
}

const peer_case peer_cases[] = {
    {"Mute", peer_manner::mute, "did not answer within 5 seconds", true},
    {"ShortJunk", peer_manner::short_junk, "did not answer within 5 seconds", true},
    {"Flood", peer_manner::flood, "answered with something other than X11", false},
    {"JunkAndGone", peer_manner::junk_and_gone, "cannot connect to the X server at", false},
    // Connected, and the first answer the program waits for never comes.
    {"SetupThenMute", peer_manner::setup_then_mute, "did not answer within 5 seconds", true},
};

INSTANTIATE_TEST_SUITE_P(X11Faults, PeerAtDisplay, ::testing::ValuesIn(peer_cases),
                         [](const auto &each) { return std::string(each.param.name); });

// Waiting on a silent peer holds no stop signal up: neither for the connection nor for an
// answer once connected. Where X11 is the fallback after Wayland failed, the stop says nothing
// of that failure either: nothing was shown instead.
class SilentPeer : public ::testing::TestWithParam<peer_case> {};

TEST_P(SilentPeer, AStopSignalEndsTheWaitAtOnceByThatSignal) {
    for (const bool after_wayland_failed : {false, true}) {
        for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            fake_x_peer peer(GetParam().manner);
            ASSERT_FALSE(peer.display().empty());
            launch_options options;
            if (after_wayland_failed) {
                options.environment = {{"WAYLAND_DISPLAY", "/nonexistent/wayland-gone"}};
            }
            demo_process demo(peer.display(), options);
            std::this_thread::sleep_for(1s);
            ASSERT_TRUE(demo.running()) << demo.stderr_text();
            demo.send(signal_number);
            const exit_status status = demo.wait_for_exit(1s);
            ASSERT_TRUE(status.exited) << "signal " << signal_number << " did not end the wait";
            EXPECT_EQ(status.signal, signal_number) << describe(status);
            EXPECT_EQ(demo.stderr_text(), "") << "after Wayland failed: " << after_wayland_failed;
        }
    }
}

const peer_case silent_peers[] = {
    {"Mute", peer_manner::mute, "", true},
    {"SetupThenMute", peer_manner::setup_then_mute, "", true},
};

INSTANTIATE_TEST_SUITE_P(X11Faults, SilentPeer, ::testing::ValuesIn(silent_peers),
                         [](const auto &each) { return std::string(each.param.name); });

// Built as the program is: with the sanitizers or without.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Too few file descriptors: at every limit the program either runs, or ends with one line
// naming the shortage; and some limit reaches the X connection itself.
TEST(OpenFilesLimit, EveryLimitRunsOrSaysTooManyOpenFiles) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers need descriptors of their own, which the limit takes away";
    }
    SKIP_UNLESS_SERVER_AVAILABLE(server_kind::xvfb_640x480);
    x_server server(server_kind::xvfb_640x480);
    bool connection_refused_for_want_of_descriptors = false;
    for (long limit = 4; limit <= 16; ++limit) {
        launch_options options;
        options.open_files_limit = limit;
        demo_process demo(server.display(), options);
        const exit_status status = demo.wait_for_exit(2s);
        const std::string text = demo.stderr_text();
        if (!status.exited) {
            continue;  // running: the limit is enough
        }
        if (text.find("error while loading shared libraries") != std::string::npos) {
            continue;  // too few for the dynamic loader, before the program's first instruction
        }
        EXPECT_EQ(status.code, 1) << "limit " << limit << ": " << describe(status);
        EXPECT_TRUE(one_palcycle_line(text)) << "limit " << limit;
        EXPECT_NE(text.find("Too many open files"), std::string::npos)
            << "limit " << limit << ": " << text;
        if (text.find("cannot connect to the X server at DISPLAY=" + server.display()) !=
            std::string::npos) {
            connection_refused_for_want_of_descriptors = true;
        }
    }
    EXPECT_TRUE(connection_refused_for_want_of_descriptors);
}

// A DISPLAY that names nothing, said back in one printable line of sensible length.
struct display_name_case {
    const char *name;
    std::string display;
    std::string line;
};

void PrintTo(const display_name_case &c, std::ostream *os) { *os << c.name; }

class UnusableDisplayName : public ::testing::TestWithParam<display_name_case> {};

TEST_P(UnusableDisplayName, IsSaidBackInOnePrintableLine) {
    const display_name_case &c = GetParam();
    demo_process demo(c.display);
    const exit_status status = demo.wait_for_exit(start_up_patience);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1) << describe(status);
    EXPECT_EQ(demo.stderr_text(), "palcycle: " + c.line + "\n");
}

const display_name_case display_names[] = {
    {"NotADisplayName", "garbage",
     "cannot connect to the X server at DISPLAY=garbage: that is not a display name"},
    // The first 100 characters, then an ellipsis.
    {"Long", ":" + std::string(300, 'x'),
     "cannot connect to the X server at DISPLAY=:" + std::string(99, 'x') +
         "...: that is not a display name"},
    // A terminal's control characters are not passed on.
    {"ControlCharacters", ":1\x1b[31m",
     "cannot connect to the X server at DISPLAY=:1?[31m: that is not a display name"},
};

INSTANTIATE_TEST_SUITE_P(X11Faults, UnusableDisplayName, ::testing::ValuesIn(display_names),
                         [](const auto &each) { return std::string(each.param.name); });

// The screen a DISPLAY names, on a server with two.
class two_screen_xvfb {
  public:
    two_screen_xvfb() {
        display_ =
            start_with_displayfd(x_client_plan({"Xvfb", "-screen", "0", "800x600x24", "-screen",
                                                "1", "640x480x24", "-nolisten", "tcp", "-noreset"},
                                               std::nullopt),
                                 server_);
    }
    [[nodiscard]] const std::string &display() const { return display_; }

  private:
    std::unique_ptr<process> server_;
    std::string display_;
};

// The top-level windows named palcycle on screen `screen` of `display`.
int palcycle_windows_on(const std::string &display, int screen) {
    xcb_connection_t *c = xcb_connect((display + "." + std::to_string(screen)).c_str(), nullptr);
    int found = 0;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int k = 0; k < screen && roots.rem != 0; ++k) {
        xcb_screen_next(&roots);
    }
    if (xcb_connection_has_error(c) == 0 && roots.rem != 0) {
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(c, xcb_query_tree(c, roots.data->root), nullptr);
        for (int i = 0; tree != nullptr && i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t w = xcb_query_tree_children(tree)[i];
            xcb_get_property_reply_t *name = xcb_get_property_reply(
                c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 16), nullptr);
            if (name != nullptr &&
                std::string(static_cast<const char *>(xcb_get_property_value(name)),
                            static_cast<std::size_t>(xcb_get_property_value_length(name))) ==
                    "palcycle") {
                ++found;
            }
            std::free(name);
        }
        std::free(tree);
    }
    xcb_disconnect(c);
    return found;
}

TEST(ScreenNumber, TheScreenDisplayNamesIsTheOneUsed) {
    two_screen_xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb with two screens did not start";
    demo_process demo(server.display() + ".1");
    bool shown = false;
    poll_until(10s, [&] { return shown = palcycle_windows_on(server.display(), 1) == 1; });
    EXPECT_TRUE(shown) << demo.stderr_text();
    EXPECT_EQ(palcycle_windows_on(server.display(), 0), 0);
}

TEST(ScreenNumber, OneTheServerDoesNotHaveIsSaidInOneLine) {
    SKIP_UNLESS_SERVER_AVAILABLE(server_kind::xvfb_640x480);
    x_server server(server_kind::xvfb_640x480);
    demo_process demo(server.display() + ".3");
    const exit_status status = demo.wait_for_exit(start_up_patience);
    ASSERT_TRUE(status.exited) << "runs on a screen the server does not have";
    EXPECT_EQ(status.code, 1) << describe(status);
    EXPECT_EQ(demo.stderr_text(),
              "palcycle: the X server at DISPLAY=" + server.display() + ".3 has no screen 3\n");
}

}  // namespace
}  // namespace e2e

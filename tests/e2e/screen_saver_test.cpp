// The session's screen saver asked to stay away while the demo is shown, over a private session
// bus: a screen saver of the tests' own owns org.freedesktop.ScreenSaver there, as a desktop's
// does, and writes down every Inhibit, every UnInhibit and every client that leaves the bus.
// On X11 (Xvfb) the program always asks it; natively on Wayland it asks it where the compositor
// has no idle-inhibit protocol of its own (weston 10, as mutter 43).
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "servers.h"
#include "session_bus.h"
#include "wayland_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char *screen_saver_name = "org.freedesktop.ScreenSaver";
constexpr const char *freedesktop_path = "/org/freedesktop/ScreenSaver";
// Where KDE's older versions serve it, and only there.
constexpr const char *kde_path = "/ScreenSaver";

// What a screen saver on the bus does when asked.
enum class answering { cookie, never };

// The tests' own screen saver: owns the name, serves the interface at `paths`, and answers
// Inhibit with a cookie of its own (or holds the call unanswered). Served only while a wait of
// the test's runs: a client's call waits meanwhile, as on a busy desktop.
class screen_saver_service {
  public:
    struct inhibition {
        std::string sender;
        std::string path;
        std::string application;
        std::uint32_t cookie = 0;
    };
    struct uninhibition {
        std::string sender;
        std::uint32_t cookie = 0;
    };

    screen_saver_service(const session_bus &bus, const std::vector<std::string> &paths,
                         answering how)
        : how_(how) {
        connection_ = bus.connect(&problem_);
        if (!connection_) {
            return;
        }
        for (const std::string &path : paths) {
            if (sd_bus_add_object_vtable(connection_.get(), nullptr, path.c_str(),
                                         screen_saver_name, vtable, this) < 0) {
                problem_ = "cannot serve " + path;
                return;
            }
        }
        if (sd_bus_match_signal(connection_.get(), nullptr, "org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                on_name_owner_changed, this) < 0) {
            problem_ = "cannot follow NameOwnerChanged";
            return;
        }
        if (!paths.empty() && sd_bus_request_name(connection_.get(), screen_saver_name, 0) < 0) {
            problem_ = std::string("cannot own ") + screen_saver_name;
        }
    }
    ~screen_saver_service() {
        for (sd_bus_message *call : held_) {
            sd_bus_message_unref(call);
        }
    }
    screen_saver_service(const screen_saver_service &) = delete;
    screen_saver_service &operator=(const screen_saver_service &) = delete;

    [[nodiscard]] const std::string &problem() const { return problem_; }

    // Serves the bus until `done` holds or `limit` has passed; whether it held.
    bool serve_until(const std::function<bool()> &done, milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (sd_bus_process(connection_.get(), nullptr) > 0) {
            }
            if (done()) {
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
            sd_bus_wait(connection_.get(), static_cast<std::uint64_t>(left.count()));
        }
    }
    void serve_for(milliseconds time) {
        serve_until([] { return false; }, time);
    }

    [[nodiscard]] const std::vector<inhibition> &inhibitions() const { return inhibitions_; }
    [[nodiscard]] const std::vector<uninhibition> &uninhibitions() const { return uninhibitions_; }
    [[nodiscard]] bool has_left(const std::string &sender) const {
        return std::find(left_.begin(), left_.end(), sender) != left_.end();
    }
    [[nodiscard]] bool uninhibited(const inhibition &by) const {
        return std::any_of(uninhibitions_.begin(), uninhibitions_.end(), [&by](const auto &u) {
            return u.sender == by.sender && u.cookie == by.cookie;
        });
    }

  private:
    static int on_inhibit(sd_bus_message *call, void *data, sd_bus_error *) {
        auto &self = *static_cast<screen_saver_service *>(data);
        const char *application = nullptr;
        const char *reason = nullptr;
        if (sd_bus_message_read(call, "ss", &application, &reason) < 0) {
            return -EINVAL;
        }
        if (self.how_ == answering::never) {
            self.held_.push_back(sd_bus_message_ref(call));
            self.inhibitions_.push_back(
                {sd_bus_message_get_sender(call), sd_bus_message_get_path(call), application, 0});
            return 1;
        }
        const std::uint32_t cookie = self.next_cookie_++;
        self.inhibitions_.push_back(
            {sd_bus_message_get_sender(call), sd_bus_message_get_path(call), application, cookie});
        return sd_bus_reply_method_return(call, "u", cookie);
    }
    static int on_uninhibit(sd_bus_message *call, void *data, sd_bus_error *) {
        auto &self = *static_cast<screen_saver_service *>(data);
        std::uint32_t cookie = 0;
        if (sd_bus_message_read(call, "u", &cookie) < 0) {
            return -EINVAL;
        }
        self.uninhibitions_.push_back({sd_bus_message_get_sender(call), cookie});
        return sd_bus_reply_method_return(call, "");
    }
    // A unique name whose owner went: a client left the bus, and what it held with it.
    static int on_name_owner_changed(sd_bus_message *signal, void *data, sd_bus_error *) {
        auto &self = *static_cast<screen_saver_service *>(data);
        const char *name = nullptr;
        const char *old_owner = nullptr;
        const char *new_owner = nullptr;
        if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) >= 0 &&
            name[0] == ':' && new_owner[0] == '\0') {
            self.left_.emplace_back(name);
        }
        return 0;
    }

    static const sd_bus_vtable vtable[];

    answering how_;
    std::string problem_;
    bus_connection connection_;
    std::uint32_t next_cookie_ = 7001;
    std::vector<inhibition> inhibitions_;
    std::vector<uninhibition> uninhibitions_;
    std::vector<std::string> left_;
    std::vector<sd_bus_message *> held_;
};

const sd_bus_vtable screen_saver_service::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", on_uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// The desktop's runtime directory, for its session bus; the bus runs as nobody, as the
// compositor tests' do, and lets the tests (root) and the program in.
class bus_home {
  public:
    bus_home() : dir_("palcycle-saver") {
        if (getuid() == 0) {
            nobody_ = account_named("nobody");
            if (nobody_ && chown(dir_.path().c_str(), nobody_->uid, nobody_->gid) != 0) {
                nobody_.reset();
            }
        }
        chmod(dir_.path().c_str(), 0700);
    }
    [[nodiscard]] const std::string &path() const { return dir_.path(); }
    [[nodiscard]] const std::optional<account> &user() const { return nobody_; }

  private:
    scratch_dir dir_;
    std::optional<account> nobody_;
};

// How the demo is ended.
enum class ending { keys, sigterm, close_request, sigkill };

const char *ending_name(ending how) {
    switch (how) {
        case ending::keys:
            return "Keys";
        case ending::sigterm:
            return "Sigterm";
        case ending::close_request:
            return "CloseRequest";
        case ending::sigkill:
            return "Sigkill";
    }
    return "?";
}

void PrintTo(ending how, std::ostream *os) { *os << ending_name(how); }

struct x11_case {
    ending how;
    std::vector<std::string> served_at;  // empty: nobody owns the name
    answering answers = answering::cookie;
};

std::string case_name(const ::testing::TestParamInfo<x11_case> &info) {
    const x11_case &c = info.param;
    std::string name = ending_name(c.how);
    if (c.served_at.empty()) {
        name += "NobodyServesIt";
    } else if (c.answers == answering::never) {
        name += "ServiceNeverAnswers";
    } else if (c.served_at.front() == kde_path) {
        name += "ServedAtKdesOlderPathOnly";
    }
    return name;
}

void PrintTo(const x11_case &c, std::ostream *os) {
    *os << case_name(::testing::TestParamInfo<x11_case>(c, 0));
}

class ScreenSaverOnX11 : public ::testing::TestWithParam<x11_case> {};

// The demo asks once, as palcycle, and lets go at every ending: with UnInhibit of its own cookie
// wherever it ends itself, and by leaving the bus where it cannot (SIGKILL). A service that is
// missing, or never answers, neither delays the picture nor holds up the end.
TEST_P(ScreenSaverOnX11, AskedOnceWhileShownAndLetGoAtTheEnd) {
    SKIP_UNLESS_SERVER_AVAILABLE(server_kind::xvfb_640x480);
    const x11_case &c = GetParam();
    const bus_home home;
    session_bus bus(home.user(), home.path());
    ASSERT_EQ(bus.problem(), "");
    screen_saver_service saver(bus, c.served_at, c.answers);
    ASSERT_EQ(saver.problem(), "");

    x_server server(server_kind::xvfb_640x480);
    x_client client(server);
    client.look_at(server.monitors().front());
    launch_options options;
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    demo_process demo(server.display(), options);
    // Nothing serves the bus yet: the program's call waits, and the picture must not.
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;

    if (c.served_at.empty()) {
        saver.serve_for(500ms);
        EXPECT_TRUE(saver.inhibitions().empty());
    } else {
        ASSERT_TRUE(saver.serve_until([&saver] { return !saver.inhibitions().empty(); }, 5s))
            << "no Inhibit came";
        saver.serve_for(300ms);
        ASSERT_EQ(saver.inhibitions().size(), 1u) << "asked more than once";
        EXPECT_EQ(saver.inhibitions().front().application, "palcycle");
        // The usual path, where every desktop serves it, wherever it is served there.
        EXPECT_EQ(saver.inhibitions().front().path, c.served_at.front());
    }

    switch (c.how) {
        case ending::keys: {
            client.tap(XK_space);
            const decoded rings = wait_for_rings(client, *s.window, 5s);
            ASSERT_TRUE(rings.ok) << rings.error;
            client.tap(XK_Return);
            break;
        }
        case ending::sigterm:
            demo.send(SIGTERM);
            break;
        case ending::close_request:
            client.send_close_request(*s.window);
            break;
        case ending::sigkill:
            demo.send(SIGKILL);
            break;
    }
    const exit_status status = demo.wait_for_exit(1s);
    ASSERT_TRUE(status.exited) << "still running a second after the end";
    if (c.how == ending::sigterm || c.how == ending::sigkill) {
        EXPECT_EQ(status.signal, c.how == ending::sigterm ? SIGTERM : SIGKILL) << describe(status);
    } else {
        EXPECT_EQ(status.code, 0) << describe(status);
    }
    if (c.how != ending::sigkill) {
        EXPECT_EQ(demo.stderr_text(), "");
    }
    if (c.served_at.empty()) {
        return;
    }
    const auto &asked = saver.inhibitions().front();
    const bool answered = c.answers == answering::cookie;
    if (c.how == ending::sigkill || !answered) {
        // Nothing to let go of by name: the service drops the call's inhibition with its client.
        EXPECT_TRUE(saver.serve_until([&] { return saver.has_left(asked.sender); }, 2s))
            << "the program's connection outlived it";
        EXPECT_TRUE(saver.uninhibitions().empty());
    } else {
        EXPECT_TRUE(saver.serve_until([&] { return saver.uninhibited(asked); }, 2s))
            << "no UnInhibit of cookie " << asked.cookie;
        EXPECT_EQ(saver.uninhibitions().size(), 1u);
        EXPECT_TRUE(saver.serve_until([&] { return saver.has_left(asked.sender); }, 2s));
    }
}

const std::vector<std::string> everywhere = {freedesktop_path, kde_path};

INSTANTIATE_TEST_SUITE_P(E2E, ScreenSaverOnX11,
                         ::testing::Values(x11_case{ending::keys, everywhere},
                                           x11_case{ending::sigterm, everywhere},
                                           x11_case{ending::close_request, everywhere},
                                           x11_case{ending::sigkill, everywhere},
                                           x11_case{ending::keys, {kde_path}},
                                           x11_case{ending::keys, {}},
                                           x11_case{ending::keys, everywhere, answering::never},
                                           x11_case{ending::sigterm, everywhere, answering::never}),
                         case_name);

// A bus that has stopped answering altogether (its daemon stopped): the program's connection is
// taken by the kernel and never greeted. The picture comes, and the end is not held up.
TEST(ScreenSaverOnX11Bus, ABusThatHasStoppedAnsweringHoldsUpNeitherStartNorEnd) {
    SKIP_UNLESS_SERVER_AVAILABLE(server_kind::xvfb_640x480);
    const bus_home home;
    session_bus bus(home.user(), home.path());
    ASSERT_EQ(bus.problem(), "");
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    x_server server(server_kind::xvfb_640x480);
    x_client client(server);
    client.look_at(server.monitors().front());
    launch_options options;
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    for (const ending how : {ending::keys, ending::sigterm}) {
        SCOPED_TRACE(ending_name(how));
        demo_process demo(server.display(), options);
        const started s = wait_for_first_picture(client, demo);
        ASSERT_TRUE(s.window) << s.error;
        if (how == ending::keys) {
            client.tap(XK_space);
            ASSERT_TRUE(wait_for_rings(client, *s.window, 5s).ok);
            client.tap(XK_Return);
        } else {
            demo.send(SIGTERM);
        }
        const exit_status status = demo.wait_for_exit(1s);
        EXPECT_TRUE(status.exited) << "still running a second after the end";
        EXPECT_EQ(demo.stderr_text(), "");
    }
    kill(bus.pid(), SIGCONT);
}

}  // namespace
}  // namespace e2e

namespace wl_e2e {
namespace {

using namespace std::chrono_literals;
using e2e::answering;
using e2e::ending;

// Natively on a compositor without the idle-inhibit protocol, the session's screen saver is
// the one left to ask; on weston, whose headless session has no keys to type, the demo is ended
// by the signals.
class ScreenSaverOnWayland : public ::testing::TestWithParam<ending> {};

TEST_P(ScreenSaverOnWayland, AskedWhereTheCompositorHasNoIdleInhibitAndLetGoAtTheEnd) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::weston);
    compositor weston(compositor_kind::weston);
    ASSERT_EQ(weston.problem(), "");
    // The bus in the compositor's own runtime directory, as a desktop's is.
    e2e::session_bus bus(e2e::account_named("nobody"), weston.runtime_dir());
    ASSERT_EQ(bus.problem(), "");
    e2e::screen_saver_service saver(bus, {e2e::freedesktop_path}, answering::cookie);
    ASSERT_EQ(saver.problem(), "");
    demo program(weston, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(saver.serve_until([&saver] { return !saver.inhibitions().empty(); }, 10s))
        << "no Inhibit came; stderr: " << program.stderr_text();
    saver.serve_for(300ms);
    ASSERT_EQ(saver.inhibitions().size(), 1u);
    const auto asked = saver.inhibitions().front();
    EXPECT_EQ(asked.application, "palcycle");
    ASSERT_TRUE(program.running()) << program.stderr_text();

    const int signal_number = GetParam() == ending::sigterm ? SIGTERM : SIGKILL;
    program.send(signal_number);
    const exit_status status = program.wait_for_exit(1s);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.signal, signal_number);
    if (GetParam() == ending::sigterm) {
        EXPECT_EQ(program.stderr_text(), "");
        EXPECT_TRUE(saver.serve_until([&] { return saver.uninhibited(asked); }, 2s))
            << "no UnInhibit of cookie " << asked.cookie;
    }
    EXPECT_TRUE(saver.serve_until([&] { return saver.has_left(asked.sender); }, 2s))
        << "the program's connection outlived it";
}

INSTANTIATE_TEST_SUITE_P(Wayland, ScreenSaverOnWayland,
                         ::testing::Values(ending::sigterm, ending::sigkill), [](const auto &test) {
                             return std::string(e2e::ending_name(test.param));
                         });

}  // namespace
}  // namespace wl_e2e

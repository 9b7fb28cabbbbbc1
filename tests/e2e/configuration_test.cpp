// The library's configuration file as a user writes it: a key naming a driver the program does
// not have ends it before anything is shown, with one line; one naming a driver it has is
// followed.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

struct refused_case {
    const char *name;
    const char *allegro_config;
    const char *line;  // the whole of stderr
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class ConfiguredDriverRefused : public ::testing::TestWithParam<refused_case> {};

TEST_P(ConfiguredDriverRefused, EndsAtOnceWithOneLine) {
    const refused_case &c = GetParam();
    x_server server;
    const scratch_home home(c.allegro_config);
    demo_process demo(server.display(), {{{"HOME", home.path()}}, 0, 0});
    const exit_status status = demo.wait_for_exit(5s);
    ASSERT_TRUE(status.exited) << "still running after 5 s";
    EXPECT_EQ(status.signal, 0) << "ended by a signal";
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(demo.stderr_text(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ConfiguredDriverRefused,
    ::testing::Values(
        refused_case{"SystemOfAnotherPlatform", "[system]\nsystem = XWIN\n",
                     "palcycle: the configuration's [system] system is \"XWIN\"; it can be PSYS\n"},
        refused_case{"UnknownGraphicsCard", "[graphics]\ngfx_card = NOSUCHDRV\n",
                     "palcycle: the configuration's [graphics] gfx_card is \"NOSUCHDRV\"; it can "
                     "be XWFS, XWIN or AUTO\n"}),
    [](const auto &test) { return std::string(test.param.name); });

// The window the configuration asks for, named as the library reads a name: in any case, by
// its first four characters. A window starts at 640x480 on a larger screen where the full
// screen would cover all of it.
TEST(ConfiguredDriverFollowed, WindowNamedInLowerCaseAtLength) {
    x_server server(server_kind::xvfb_1920x1080);
    x_client client(server);
    client.look_at(std::nullopt);
    const scratch_home home("[graphics]\ngfx_card = xwindow\n");
    demo_process demo(server.display(), {{{"HOME", home.path()}}, 0, 0});
    const started s = wait_for_first_picture(client, demo);
    ASSERT_TRUE(s.window) << s.error;
    const auto size = client.geometry(*s.window);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 640);
    EXPECT_EQ(size->height, 480);
    EXPECT_TRUE(demo.running()) << demo.stderr_text();
    demo.send(SIGTERM);
    const exit_status status = demo.wait_for_exit(2s);
    ASSERT_TRUE(status.exited) << "still running 2 s after SIGTERM";
    EXPECT_EQ(status.signal, SIGTERM) << demo.stderr_text();
    EXPECT_EQ(demo.stderr_text(), "");
}

}  // namespace
}  // namespace e2e

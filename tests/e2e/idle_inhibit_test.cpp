// The screen kept on natively on sway: swayidle, as a user's session runs it, never finds the
// seat idle while the demo is shown full screen and focused, and does once it has ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "process.h"
#include "wayland_harness.h"

namespace wl_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 1920x1080: the largest whole-number scale that fits is 2.
constexpr placement full_hd{320, 60, 1280, 960, 2};
// swayidle's timeout, and how long the demo is watched with it: twice over.
constexpr int idle_seconds = 3;
constexpr auto watched = 6s;

std::string why_no_swayidle() {
    for (const char *dir : {"/usr/bin", "/bin"}) {
        if (access((std::string(dir) + "/swayidle").c_str(), X_OK) == 0) {
            return "";
        }
    }
    return "swayidle is not installed";
}

// swayidle in the compositor's session, as nobody, touching `mark` once the seat has been idle
// for the timeout.
class idle_watch {
  public:
    idle_watch(const compositor &on, const std::string &mark) : mark_(mark) {
        e2e::launch_plan plan;
        plan.argv = {"/usr/bin/swayidle", "-w", "timeout", std::to_string(idle_seconds),
                     "touch " + mark};
        plan.env = {{"XDG_RUNTIME_DIR", on.runtime_dir()},
                    {"WAYLAND_DISPLAY", on.socket()},
                    {"HOME", on.runtime_dir()},
                    {"PATH", "/usr/bin:/bin"}};
        plan.as = e2e::account_named("nobody");
        swayidle_ = std::make_unique<e2e::process>(plan);
    }
    [[nodiscard]] bool fired() const { return fs::exists(mark_); }
    [[nodiscard]] bool running() { return swayidle_->running(); }
    bool wait_until_fired(milliseconds limit) {
        for (const auto deadline = steady::now() + limit; steady::now() < deadline;
             std::this_thread::sleep_for(50ms)) {
            if (fired()) {
                return true;
            }
        }
        return fired();
    }

  private:
    std::string mark_;
    std::unique_ptr<e2e::process> swayidle_;
};

TEST(IdleOnSway, NeverIdleWhileShownFullScreenAndFocusedAndIdleOnceEnded) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    SKIP_UNLESS_AVAILABLE(why_no_swayidle());
    compositor sway(compositor_kind::sway);
    ASSERT_EQ(sway.problem(), "");
    demo program(sway);
    const decoded first = wait_for(sway, "HEADLESS-1", full_hd, picture::stripes, 15s);
    ASSERT_TRUE(first.ok) << first.error << "; stderr: " << program.stderr_text();
    ASSERT_EQ(sway.swaymsg(R"([app_id="io.github.palcycle.palcycle" con_id=__focused__] )"
                           R"(fullscreen enable)")
                  .status,
              0)
        << "the demo is not the focused full-screen window";

    const std::string mark = sway.runtime_dir() + "/idle";
    idle_watch idle(sway, mark);
    std::this_thread::sleep_for(watched);
    ASSERT_TRUE(idle.running()) << "swayidle ended";
    EXPECT_FALSE(idle.fired()) << "the seat went idle while the demo was shown";
    ASSERT_TRUE(program.running()) << program.stderr_text();

    ASSERT_TRUE(sway.type({"a"}));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(sway.type({"b"}));
    const exit_status status = program.wait_for_exit(2s);
    ASSERT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0) << program.stderr_text();
    // The last key's moment starts the idle time again.
    EXPECT_TRUE(idle.wait_until_fired(std::chrono::seconds(idle_seconds) + 4s))
        << "the seat never went idle after the demo ended";
}

}  // namespace
}  // namespace wl_e2e

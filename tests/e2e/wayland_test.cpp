// The program as a native Wayland client: headless sway (screenshots through grim, keys through
// wtype's virtual keyboard), headless weston (presentation feedback) and sway on a private Xvfb
// (presentation feedback with refresh counts), all run as nobody.

#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frame_report.h"
#include "wayland_harness.h"

namespace wl_e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char *first_output = "HEADLESS-1";

// 1920x1080: the largest whole-number scale that fits is 2 (3 would need 1440 rows).
constexpr placement full_hd{320, 60, 1280, 960, 2};

constexpr const char *app_id_field = R"("app_id": "io.github.palcycle.palcycle")";

// The JSON object of sway's tree that holds the program's app_id; empty when there is none.
std::string view_of(const compositor &sway) {
    const std::string tree = sway.run({"swaymsg", "-t", "get_tree"}).out;
    const auto at = tree.find(app_id_field);
    if (at == std::string::npos) {
        return "";
    }
    std::size_t start = at;
    for (int depth = 0; start > 0; --start) {
        depth += tree[start - 1] == '}' ? 1 : tree[start - 1] == '{' ? -1 : 0;
        if (depth < 0) {
            break;
        }
    }
    std::size_t end = at;
    for (int depth = 0; end < tree.size() && depth >= 0; ++end) {
        depth += tree[end] == '{' ? 1 : tree[end] == '}' ? -1 : 0;
    }
    return start == 0 ? "" : tree.substr(start - 1, end - start + 1);
}

void start_and_wait_for_stripes(const compositor &sway, demo &program, const placement &where,
                                const std::string &output = first_output) {
    const decoded first = wait_for(sway, output, where, picture::stripes, 15s);
    ASSERT_TRUE(first.ok) << first.error << "; stderr: " << program.stderr_text();
}

struct output_case {
    const char *name;
    int width;
    int height;
    double scale;
    placement expected;  // in device pixels, from the fit rules
};

// The picture at the largest whole-number scale in device pixels: a HiDPI output's logical size
// would give a smaller one (2560x1440 at scale 2 is 1280x720 logical, where 640x480 fits once).
const output_case output_cases[] = {
    {"FullHd", 1920, 1080, 1, full_hd},
    {"Svga", 800, 600, 1, {80, 60, 640, 480, 1}},
    {"QhdAtScale2", 2560, 1440, 2, {320, 0, 1920, 1440, 3}},
    {"SmallerThanThePicture", 320, 240, 1, {0, 0, 320, 240, 0}},
};

void PrintTo(const output_case &c, std::ostream *os) { *os << c.name; }

class OnSwayOutput : public ::testing::TestWithParam<output_case> {};

TEST_P(OnSwayOutput, ShowsExactPicturesFullScreenAndTwoKeysEndIt) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    const output_case &c = GetParam();
    compositor sway(compositor_kind::sway, {1, c.width, c.height, c.scale});
    ASSERT_EQ(sway.problem(), "");
    demo program(sway);
    start_and_wait_for_stripes(sway, program, c.expected);

    const std::string view = view_of(sway);
    EXPECT_NE(view.find(R"("name": "palcycle")"), std::string::npos) << view;
    EXPECT_NE(view.find(R"("fullscreen_mode": 1)"), std::string::npos) << view;

    ASSERT_TRUE(sway.type({"a"}));
    if (c.expected.scale >= 1) {
        const decoded rings = wait_for(sway, first_output, c.expected, picture::rings, 5s);
        EXPECT_TRUE(rings.ok) << rings.error;
    }
    // A tap is one key: the second picture waits for another.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(program.running()) << program.stderr_text();
    ASSERT_TRUE(sway.type({"b"}));
    const exit_status status = program.wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(program.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Wayland, OnSwayOutput, ::testing::ValuesIn(output_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(OnSwayOutputChange, ANewOutputScaleKeepsTheDevicePixelScale) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    // 2560x1440 holds the picture x3 at (320,0) at either output scale; at scale 2 a program
    // that kept its buffer's scale would have it shown at half or twice the size.
    constexpr placement qhd{320, 0, 1920, 1440, 3};
    compositor sway(compositor_kind::sway, {1, 2560, 1440, 1});
    ASSERT_EQ(sway.problem(), "");
    demo program(sway);
    start_and_wait_for_stripes(sway, program, qhd);
    ASSERT_EQ(sway.swaymsg("output HEADLESS-1 scale 2").status, 0);
    std::this_thread::sleep_for(300ms);
    const decoded after = wait_for(sway, first_output, qhd, picture::stripes, 5s);
    EXPECT_TRUE(after.ok) << after.error;
    ASSERT_EQ(sway.swaymsg("output HEADLESS-1 scale 1").status, 0);
    std::this_thread::sleep_for(300ms);
    const decoded back = wait_for(sway, first_output, qhd, picture::stripes, 5s);
    EXPECT_TRUE(back.ok) << back.error;
}

TEST(OnSwayWindowed, AWindowByConfigurationIsNotFullScreenAndEndsTheSameWay) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    compositor sway(compositor_kind::sway);
    ASSERT_EQ(sway.problem(), "");
    demo program(sway, {}, "[graphics]\ngfx_card = XWIN\n");
    // sway tiles it over the output, less its border and title: no fixed place to read back.
    const auto shown = steady::now() + 10s;
    std::string view;
    while (steady::now() < shown &&
           (view = view_of(sway)).find(R"("focused": true)") == std::string::npos) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(view, "") << "no window with palcycle's app_id";
    EXPECT_NE(view.find(R"("fullscreen_mode": 0)"), std::string::npos) << view;
    ASSERT_TRUE(sway.type({"a"}));
    // Keys are read once a frame: the second must come once the rings are up.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(sway.type({"b"}));
    const exit_status status = program.wait_for_exit(2s);
    EXPECT_EQ(status.code, 0) << program.stderr_text();
}

// Each case on both of sway's backends: the headless one, and outputs that are windows on
// a private Xvfb.
class OnSway : public ::testing::TestWithParam<compositor_kind> {
  protected:
    void SetUp() override {
        SKIP_UNLESS_COMPOSITOR_AVAILABLE(GetParam());
        sway_ = std::make_unique<compositor>(GetParam());
        ASSERT_EQ(sway_->problem(), "");
        first_output_ = sway_->output_name();
    }
    std::unique_ptr<compositor> sway_;
    std::string first_output_;
};

TEST_P(OnSway, ModifiersAndLocksAloneAreNoKey) {
    demo program(*sway_);
    start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
    const std::vector<std::vector<std::string>> alone = {
        {"-M", "shift", "-m", "shift"},
        {"-M", "ctrl", "-m", "ctrl"},
        {"-M", "alt", "-m", "alt"},
        {"-M", "logo", "-m", "logo"},
        {"-M", "altgr", "-m", "altgr"},
        {"-k", "Caps_Lock", "-k", "Caps_Lock"},
        {"-k", "Num_Lock", "-k", "Num_Lock"},
        {"-k", "Scroll_Lock"},
        {"-M", "ctrl", "-M", "alt", "-m", "alt", "-m", "ctrl"}};
    for (const auto &keys : alone) {
        ASSERT_TRUE(sway_->type(keys));
    }
    std::this_thread::sleep_for(500ms);
    const decoded still = wait_for(*sway_, first_output_, full_hd, picture::stripes, 2s);
    EXPECT_TRUE(still.ok) << "a modifier ended the first picture: " << still.error;
    // With a modifier held, an ordinary key counts.
    ASSERT_TRUE(sway_->type({"-M", "shift", "a", "-m", "shift"}));
    const decoded rings = wait_for(*sway_, first_output_, full_hd, picture::rings, 5s);
    EXPECT_TRUE(rings.ok) << rings.error;
}

TEST_P(OnSway, CtrlAltEndOrDeleteEndsItAsSigtermDoes) {
    for (const char *key : {"End", "Delete", "KP_End", "KP_Delete"}) {
        SCOPED_TRACE(key);
        demo program(*sway_);
        start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
        ASSERT_TRUE(sway_->type({"-M", "ctrl", "-M", "alt", "-k", key, "-m", "alt", "-m", "ctrl"}));
        const exit_status status = program.wait_for_exit(2s);
        EXPECT_TRUE(status.exited);
        EXPECT_EQ(status.signal, SIGTERM);
    }
}

TEST_P(OnSway, AHeldKeyRepeatsAtTheCompositorsRateAndEndsBothPictures) {
    // sway's default repeat: 25 a second after 600 ms. Held for 1.5 s, the key ends the first
    // picture at once and the second with its repeats.
    demo program(*sway_);
    start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
    ASSERT_TRUE(sway_->type({"-P", "a", "-s", "1500", "-p", "a"}));
    const exit_status status = program.wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
}

TEST_P(OnSway, AKeyHeldAsTheFocusGoesRepeatsNoMore) {
    // The compositor sends no release to a surface that has lost the keyboard: the repeat is
    // the program's to stop. Held for 1.5 s, the key ends the first picture at once; the
    // focus goes before its repeats would begin and would end the second.
    demo program(*sway_);
    start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
    bool typed = false;
    std::thread hold([&] { typed = sway_->type({"-P", "a", "-s", "1500", "-p", "a"}); });
    std::this_thread::sleep_for(250ms);
    const int moved = sway_->swaymsg("workspace 2").status;
    hold.join();
    ASSERT_TRUE(typed);
    ASSERT_EQ(moved, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(program.running()) << "the held key went on repeating without the focus";
    ASSERT_EQ(sway_->swaymsg("workspace 1").status, 0);
    const decoded rings = wait_for(*sway_, first_output_, full_hd, picture::rings, 5s);
    EXPECT_TRUE(rings.ok) << rings.error;
}

TEST_P(OnSway, ShownItTakesEveryFrameTheCompositorGives) {
    // sway's outputs on Xvfb draw 60 frames a second, its headless ones a frame every 16 ms
    // (their 60 Hz in whole milliseconds, the timer a little late: about 61.9 a second); shown,
    // the demo's frames are the ones its frame callbacks give, never more than the output's, and
    // the clock stands in only for a callback that comes late. On an idle machine that is none
    // or one or two; on a busy one more (seen: 21 beside 172 from callbacks, sway drawing each
    // frame in software beside four busy processes and a build on four cores), and the
    // program's frames, from either, keep the beat. A program that left the callbacks for the
    // clock would have a clock frame for every one or two of theirs.
    const auto started = steady::now();
    demo program(*sway_, {{"PALCYCLE_FRAME_REPORT", "1"}});
    start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
    const auto shown = steady::now();
    std::this_thread::sleep_for(3s);
    program.send(SIGTERM);
    const auto ended = steady::now();
    ASSERT_EQ(program.wait_for_exit(1s).signal, SIGTERM);
    const e2e::frame_report r = e2e::parse_frame_report(program.stderr_text());
    ASSERT_TRUE(r.found) << r.problem << ": " << program.stderr_text();
    const double seconds = std::chrono::duration<double>(ended - started).count();
    const double shown_s = std::chrono::duration<double>(ended - shown).count();
    const auto frames = static_cast<double>(r.frames_on_display + r.frames_on_clock);
    const double most_a_second = GetParam() == compositor_kind::sway ? 1000.0 / 16 : 60;
    EXPECT_LE(frames, most_a_second * seconds + 2) << program.stderr_text();
    EXPECT_GE(frames, 0.9 * 60 * shown_s) << program.stderr_text();
    EXPECT_LE(static_cast<double>(r.frames_on_clock),
              0.25 * static_cast<double>(r.frames_on_display) + 3)
        << program.stderr_text();
    // Headless sway answers no presentation feedback: the program stops asking, rather than
    // holding an object for every frame.
    EXPECT_LE(r.unanswered, 30u) << program.stderr_text();
}

TEST_P(OnSway, CloseEndsItLikeTheLastKey) {
    demo program(*sway_);
    start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
    ASSERT_EQ(sway_->swaymsg("kill").status, 0);
    const exit_status status = program.wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(program.stderr_text(), "");
}

TEST_P(OnSway, EveryStopSignalEndsItByThatSignalWithinASecond) {
    for (const int signal_number :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF,
          SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSYS}) {
        SCOPED_TRACE(strsignal(signal_number));
        demo program(*sway_);
        start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
        program.send(signal_number);
        const exit_status status = program.wait_for_exit(1s);
        EXPECT_TRUE(status.exited);
        EXPECT_EQ(status.signal, signal_number);
    }
}

TEST_P(OnSway, AStopSignalAtAnyMomentOfStartUpEndsItBySignal) {
    for (const auto delay : {0ms, 2ms, 10ms, 30ms, 100ms}) {
        SCOPED_TRACE(delay.count());
        demo program(*sway_);
        std::this_thread::sleep_for(delay);
        program.send(SIGTERM);
        const exit_status status = program.wait_for_exit(1s);
        EXPECT_TRUE(status.exited);
        EXPECT_EQ(status.signal, SIGTERM);
    }
}

TEST_P(OnSway, AStopSignalEndsItWithinASecondWhenTheCompositorStopsAnswering) {
    demo program(*sway_);
    start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
    sway_->pause();
    std::this_thread::sleep_for(200ms);
    program.send(SIGINT);
    const exit_status status = program.wait_for_exit(1s);
    sway_->resume();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.signal, SIGINT);
}

TEST_P(OnSway, LosingTheCompositorEndsItWithOneLineAndStatus1) {
    demo program(*sway_);
    start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
    sway_->kill_now();
    const exit_status status = program.wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(program.stderr_text(), "palcycle: lost the connection to the Wayland compositor\n");
}

TEST_P(OnSway, HiddenItKeepsTheBeatOnTheClockAndTakesNoKeys) {
    demo program(*sway_, {{"PALCYCLE_FRAME_REPORT", "1"}});
    start_and_wait_for_stripes(*sway_, program, full_hd, first_output_);
    // Another workspace: no frame callbacks and no keyboard focus.
    ASSERT_EQ(sway_->swaymsg("workspace 2").status, 0);
    const auto hidden_from = steady::now();
    ASSERT_TRUE(sway_->type({"a"}));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(program.running()) << "a key reached it without the focus";
    ASSERT_EQ(sway_->swaymsg("workspace 1").status, 0);
    const auto hidden_for = steady::now() - hidden_from;
    const decoded back = wait_for(*sway_, first_output_, full_hd, picture::stripes, 5s);
    EXPECT_TRUE(back.ok) << back.error;
    ASSERT_TRUE(sway_->type({"a"}));
    // Keys are read once a frame: the second must come once the rings are up.
    EXPECT_TRUE(wait_for(*sway_, first_output_, full_hd, picture::rings, 5s).ok);
    ASSERT_TRUE(sway_->type({"b"}));
    const exit_status status = program.wait_for_exit(2s);
    EXPECT_EQ(status.code, 0);
    // While hidden, the clock gave the frames, 60 a second as the output's mode says.
    const e2e::frame_report report = e2e::parse_frame_report(program.stderr_text());
    ASSERT_TRUE(report.found) << report.problem << ": " << program.stderr_text();
    const double hidden_s = std::chrono::duration<double>(hidden_for).count();
    EXPECT_GE(static_cast<double>(report.frames_on_clock), hidden_s * 60 * 0.8)
        << program.stderr_text();
    EXPECT_LE(static_cast<double>(report.frames_on_clock), hidden_s * 60 * 1.2 + 5)
        << program.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Wayland, OnSway,
                         ::testing::Values(compositor_kind::sway, compositor_kind::sway_on_x11),
                         [](const auto &test) {
                             return test.param == compositor_kind::sway ? "Headless" : "OnXvfb";
                         });

class OnTwoSwayOutputs : public ::testing::TestWithParam<const char *> {};

TEST_P(OnTwoSwayOutputs, FillsTheOutputWithTheFocus) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    compositor sway(compositor_kind::sway, {2, 1920, 1080, 1});
    ASSERT_EQ(sway.problem(), "");
    const std::string focused = GetParam();
    const std::string other = focused == "HEADLESS-1" ? "HEADLESS-2" : "HEADLESS-1";
    ASSERT_EQ(sway.swaymsg("focus output " + focused).status, 0);
    demo program(sway);
    start_and_wait_for_stripes(sway, program, full_hd, focused);
    const std::optional<screenshot> elsewhere = sway.capture(other);
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(decode(*elsewhere, full_hd, picture::stripes).ok) << "shown on both outputs";
}

INSTANTIATE_TEST_SUITE_P(Wayland, OnTwoSwayOutputs, ::testing::Values("HEADLESS-1", "HEADLESS-2"),
                         [](const auto &test) {
                             std::string name = test.param;
                             name.erase(name.find('-'), 1);
                             return name;
                         });

struct start_case {
    const char *name;
    const char *wayland_display;  // nullptr: the compositor's
    const char *display;          // nullptr: unset
    const char *config;
    const char *expected;  // the whole of stderr
};

const start_case start_cases[] = {
    {"NoCompositorThereFallsBackToX11", "nowhere", nullptr, "",
     "palcycle: cannot connect to the Wayland compositor at WAYLAND_DISPLAY=nowhere: No such file "
     "or directory; tried X11 instead: DISPLAY is not set; run palcycle from a graphical "
     "session\n"},
    {"ForcedX11IgnoresTheCompositor", nullptr, nullptr, "[palcycle]\nbackend = x11\n",
     "palcycle: DISPLAY is not set; run palcycle from a graphical session\n"},
    {"ForcedWaylandDoesNotFallBack", "nowhere", ":12345", "[palcycle]\nbackend = Wayland\n",
     "palcycle: cannot connect to the Wayland compositor at WAYLAND_DISPLAY=nowhere: No such file "
     "or directory\n"},
    {"ForcedNeither", nullptr, nullptr, "[palcycle]\nbackend = gtk  # no such\n",
     "palcycle: the configuration's [palcycle] backend is \"gtk\"; it can be wayland or x11\n"},
};

void PrintTo(const start_case &c, std::ostream *os) { *os << c.name; }

class StartOnWayland : public ::testing::TestWithParam<start_case> {};

TEST_P(StartOnWayland, SaysWhyInOneLineForEachBackendTriedAndExitsWith1) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway);
    const start_case &c = GetParam();
    compositor sway(compositor_kind::sway);
    ASSERT_EQ(sway.problem(), "");
    std::vector<std::pair<std::string, std::string>> environment;
    if (c.wayland_display != nullptr) {
        environment.emplace_back("WAYLAND_DISPLAY", c.wayland_display);
    }
    if (c.display != nullptr) {
        environment.emplace_back("DISPLAY", c.display);
    }
    demo program(sway, environment, c.config);
    const exit_status status = program.wait_for_exit(5s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(program.stderr_text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Wayland, StartOnWayland, ::testing::ValuesIn(start_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(OnWeston, LosingTheCompositorEndsItWithOneLineAndStatus1) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::weston);
    compositor weston(compositor_kind::weston);
    ASSERT_EQ(weston.problem(), "");
    demo program(weston);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(program.running()) << program.stderr_text();
    weston.kill_now();
    const exit_status status = program.wait_for_exit(2s);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(program.stderr_text(), "palcycle: lost the connection to the Wayland compositor\n");
}

// Weston's headless output reports each frame presented, with its time, but has no refresh
// counter, and repaints once it has finished the last frame rather than at its nominal 60 Hz.
// Over 20 s and more, every frame the compositor's frame callbacks gave the demo is one
// rotation, committed once and presented once: none lost, none shown twice. The clock gives
// frames only while weston holds its first repaints back for its shell to start.
TEST(OnWestonPacing, EveryFrameCallbackGivesOneRotationPresentedOnce) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::weston);
    compositor weston(compositor_kind::weston);
    ASSERT_EQ(weston.problem(), "");
    demo program(weston, {{"PALCYCLE_FRAME_REPORT", "1"}});
    std::this_thread::sleep_for(23s);
    ASSERT_TRUE(program.running()) << program.stderr_text();
    program.send(SIGTERM);
    const exit_status status = program.wait_for_exit(2s);
    EXPECT_EQ(status.signal, SIGTERM);
    const std::string text = program.stderr_text();
    const e2e::frame_report r = e2e::parse_frame_report(text);
    ASSERT_TRUE(r.found) << r.problem << ": " << text;
    RecordProperty("frame_report", text);
    ASSERT_GE(r.presented_span_ns, 20'000'000'000ull) << text;
    // At least 20 frames a second came from the compositor.
    EXPECT_GE(r.frames_on_display, 400u) << text;
    EXPECT_LE(r.frames_on_clock, 120u) << text;
    // Every frame a callback gave was committed, but the last frame or two, still in flight at
    // the end; and no frame twice, the clock's included, but the first commit, of the blank
    // screen, a frame without a rotation of its own. A machine busy with other work has weston
    // answer late now and then, and the clock's frames among the commits.
    EXPECT_GE(r.committed + 3, r.frames_on_display) << text;
    EXPECT_LE(r.committed, r.frames_on_display + r.frames_on_clock + 1) << text;
    EXPECT_LE(r.committed - r.presented - r.skipped, 2u) << text;
    // None discarded but that first commit, which the first picture may replace before it is
    // shown.
    EXPECT_LE(r.skipped, 1u) << text;
    if (r.last_sequence > r.first_sequence) {
        // A compositor with a refresh counter: no refresh between the first and the last went
        // without a new frame.
        EXPECT_EQ(r.presented, r.last_sequence - r.first_sequence + 1) << text;
    }
}

// sway on its X11 backend shows each frame through Xvfb's Present, which numbers every refresh:
// over 20 s and more, every frame of the demo's that was shown had a refresh of its own, no frame
// had two rotations, every commit was shown, discarded, or still awaited at the end, and every
// step between the frames shown was one refresh and one rotation on, or is accounted for by a
// refresh that showed no new frame of the demo's or a rotation that was never shown: never a
// rotation shown twice, nor one gone back. On an idle machine all but start-up's steps, or all
// but one or two, are one refresh and one rotation on; a machine busy with other work has sway
// late for refreshes (seen: a new frame on 1,210 of 1,331, beside four busy processes on four
// cores), so the test asks for a frame on half the refreshes at the least rather than for an
// unbroken run. The benchmark (`wayland_figures`) prints the last unbroken stretch of its run.
TEST(OnSwayOnXvfbPacing, EachFrameForTwentySecondsShowsOneRotationOnARefreshOfItsOwn) {
    SKIP_UNLESS_COMPOSITOR_AVAILABLE(compositor_kind::sway_on_x11);
    compositor sway(compositor_kind::sway_on_x11);
    ASSERT_EQ(sway.problem(), "");
    demo program(sway, {{"PALCYCLE_FRAME_REPORT", "1"}});
    start_and_wait_for_stripes(sway, program, full_hd, sway.output_name());
    std::this_thread::sleep_for(22s);
    ASSERT_TRUE(program.running()) << program.stderr_text();
    program.send(SIGTERM);
    ASSERT_EQ(program.wait_for_exit(2s).signal, SIGTERM);
    const std::string text = program.stderr_text();
    const e2e::frame_report r = e2e::parse_frame_report(text);
    ASSERT_TRUE(r.found) << r.problem << ": " << text;
    RecordProperty("frame_report", text);
    ASSERT_GT(r.last_sequence, r.first_sequence) << "no refresh counter: " << text;
    ASSERT_GE(r.presented_span_ns, 20'000'000'000ull) << text;
    const unsigned long long refreshes = r.last_sequence - r.first_sequence + 1;
    EXPECT_LE(r.presented, refreshes) << "two frames on one refresh: " << text;
    // No frame had two rotations: the only loads without a frame of their own are start-up's,
    // the library's default palette, black, and the built palette.
    constexpr unsigned long long start_up_loads = 5;
    EXPECT_LE(r.palettes, r.frames_on_display + r.frames_on_clock + start_up_loads) << text;
    EXPECT_EQ(r.committed, r.presented + r.skipped + r.unanswered) << text;
    // Signed: the first commit, of the blank screen, is shown but is no frame of its own.
    const auto count = [](unsigned long long n) { return static_cast<long long>(n); };
    const long long refreshes_without_one = count(refreshes) - count(r.presented);
    const long long rotations_not_shown =
        count(r.frames_on_display + r.frames_on_clock) - count(r.presented) - count(r.unanswered);
    // The picture's drawing at start-up is a step of its own.
    constexpr long long start_up_steps = 3;
    EXPECT_LE(count(r.irregular_steps),
              refreshes_without_one + rotations_not_shown + start_up_steps)
        << "a rotation shown twice or gone back: " << text;
    EXPECT_GE(r.presented * 2, refreshes) << text;
    EXPECT_EQ(r.steady_palettes, r.steady_refreshes) << text;
}

}  // namespace
}  // namespace wl_e2e

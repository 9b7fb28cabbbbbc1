// Which window system the program speaks to, from the environment and the library's
// configuration file.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "display/backend_choice.h"
#include "display/config_file.h"

namespace {

using display::window_system;
// Short names at namespace scope let each row of the table below fit on one line.
constexpr window_system wayland = window_system::wayland;
constexpr window_system x11 = window_system::x11;

struct choice_case {
    const char *name;
    bool wayland_display_set;
    bool runtime_has_wayland_0;
    bool display_set;
    const char *forced;
    // The order counts as well as the contents: vectors compare element by element, so {wayland,
    // x11} does not equal {x11, wayland}.
    std::vector<window_system> expected;
};

// WAYLAND_DISPLAY set, $XDG_RUNTIME_DIR/wayland-0 there, DISPLAY set, the forced value.
const choice_case choice_cases[] = {
    {"WaylandDisplayNamed", true, false, false, "", {wayland, x11}},
    {"WaylandDisplayNamedBesideAnXServer", true, false, true, "", {wayland, x11}},
    {"OnlyWayland0", false, true, false, "", {wayland, x11}},
    // Xwayland's DISPLAY with a compositor's default socket but no WAYLAND_DISPLAY: the
    // session is an X one.
    {"Wayland0AndDisplay", false, true, true, "", {x11, wayland}},
    {"OnlyDisplay", false, false, true, "", {x11}},
    {"Nothing", false, false, false, "", {x11}},
    {"ForcedX11", true, true, false, "x11", {x11}},
    {"ForcedWaylandInAnyCase", false, false, true, "WAYLAND", {wayland}},
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside choice_case. A
// failure then shows the row's name instead of the struct's raw bytes.
void PrintTo(const choice_case &c, std::ostream *os) { *os << c.name; }

class BackendChoice : public ::testing::TestWithParam<choice_case> {};

TEST_P(BackendChoice, TriesTheSessionsWindowSystemFirstOrOnlyTheForcedOne) {
    const choice_case &c = GetParam();
    // The braces fill the argument by position. The first three values are all bools, so swapping
    // two of them would still compile and only show up as wrong results.
    const display::backend_order order = display::choose_backends(
        {c.wayland_display_set, c.runtime_has_wayland_0, c.display_set, c.forced});
    EXPECT_EQ(order.to_try, c.expected);
    EXPECT_EQ(order.problem, "");
}

// The row's name becomes the end of the test's name, so names must be unique and made of letters,
// digits and underscores, or GoogleTest refuses them.
INSTANTIATE_TEST_SUITE_P(Sessions, BackendChoice, ::testing::ValuesIn(choice_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(BackendChoiceForced, ByAnUnknownNameTriesNothingAndSaysWhy) {
    // All three signs of a session are set, so an empty list can only come from the forced name
    // and not from having nothing to connect to.
    const display::backend_order order = display::choose_backends({true, true, true, "gtk"});
    EXPECT_TRUE(order.to_try.empty());
    EXPECT_EQ(order.problem,
              "the configuration's [palcycle] backend is \"gtk\"; it can be wayland or x11");
}

// A value is shown cut short and with nothing a terminal would act on.
TEST(BackendChoiceForced, ShowsTheValueCutShortAndPrintable) {
    struct {
        // A std::string, because the second value holds a zero byte in its middle. Its length, 10,
        // is passed explicitly: from the bare literal the string would end after "gt".
        std::string forced;
        // Bytes outside printable ASCII are expected as \x and two hex digits, one byte at a time,
        // so the two bytes of one UTF-8 letter come out as \xc3\xa9.
        const char *shown;
    } const cases[] = {
        {std::string(1 << 20, 'g'), "gggggggggggggggggggggggggggggggggggggggg..."},
        {std::string("gt\0k\x1b[2J\xc3\xa9", 10), "gt\\x00k\\x1b[2J\\xc3\\xa9"},
    };
    for (const auto &c : cases) {
        const display::backend_order order = display::choose_backends({true, true, true, c.forced});
        EXPECT_TRUE(order.to_try.empty());
        EXPECT_EQ(order.problem, std::string("the configuration's [palcycle] backend is \"") +
                                     c.shown + "\"; it can be wayland or x11");
    }
}

struct config_case {
    const char *name;
    // The whole contents of a configuration file, handed over as text, so these tests touch no
    // file on disk.
    const char *text;
    const char *expected;
};

const config_case config_cases[] = {
    {"Plain", "[palcycle]\nbackend = wayland\n", "wayland"},
    {"NoSpacesNoNewline", "[palcycle]\nbackend=x11", "x11"},
    {"AnyCaseOfNames", "[PalCycle]\nBACKEND = x11\n", "x11"},
    {"CommentAfterTheValue", "[palcycle]\nbackend = x11 # not wayland\n", "x11"},
    {"CarriageReturns", "[palcycle]\r\nbackend = x11\r\n", "x11"},
    {"CommentedOut", "[palcycle]\n# backend = x11\n", ""},
    {"OtherSection", "[system]\nbackend = x11\n[palcycle]\nother = 1\n", ""},
    {"BeforeAnySection", "backend = x11\n[palcycle]\n", ""},
    {"SectionAfterOthers", "[gfx]\ngfx_card = XWIN\n[palcycle]\nbackend = wayland\n", "wayland"},
    {"LastOneCounts", "[palcycle]\nbackend = x11\nbackend = wayland\n", "wayland"},
    {"Empty", "", ""},
};

void PrintTo(const config_case &c, std::ostream *os) { *os << c.name; }

class ConfigValue : public ::testing::TestWithParam<config_case> {};

TEST_P(ConfigValue, ReadsTheKeyOfTheSectionAsTheLibraryWritesIt) {
    // Section and key are asked for in lower case, while the AnyCaseOfNames row spells them
    // [PalCycle] and BACKEND; that row fails if the comparison becomes case-sensitive.
    EXPECT_EQ(display::config_value(GetParam().text, "palcycle", "backend"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigValue, ::testing::ValuesIn(config_cases),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace

// The library's configuration file as the library reads the keys that pick its drivers: every
// value it would read that names no driver of the program's must be caught before the program
// starts, and every value that names one, or leaves the pick to the library, must pass.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "display/config_file.h"
#include "display/driver.h"

namespace {

struct setting_case {
    const char *name;
    std::string text;      // the configuration file
    std::string expected;  // the line that ends the program; empty for a normal start
};

void PrintTo(const setting_case &c, std::ostream *os) { *os << c.name; }

const std::string system_choices = "; it can be PSYS";
const std::string graphics_choices = "; it can be XWFS, XWIN or AUTO";

std::string bad_system(const std::string &shown) {
    return "the configuration's [system] system is \"" + shown + "\"" + system_choices;
}

std::string bad_graphics(const std::string &key, const std::string &shown) {
    return "the configuration's [graphics] " + key + " is \"" + shown + "\"" + graphics_choices;
}

using namespace std::string_literals;

const setting_case setting_cases[] = {
    {"NoFile", "", ""},
    // [system] system: the program's own system driver, or the library's default pick.
    {"SystemOfAnotherPlatform", "[system]\nsystem = XWIN\n", bad_system("XWIN")},
    {"SystemNone", "[system]\nsystem = NONE\n", bad_system("NONE")},
    {"SystemAutoIsNoDriver", "[system]\nsystem = AUTO\n", bad_system("AUTO")},
    {"SystemOwnInLowerCase", "[system]\nsystem = psys\n", ""},
    {"SystemOnlyFourCharactersCount", "[system]\nsystem = PSYSTEM\n", ""},
    {"SystemOwnAsANumber", "[system]\nsystem = 0x50535953\n", ""},
    {"SystemZeroLeavesThePick", "[system]\nsystem = 0\n", ""},
    {"SystemEmpty", "[system]\nsystem =\n", ""},
    {"SystemHashIsPartOfTheValue", "[system]\nsystem = 0 # the default\n",
     bad_system("0 # the default")},
    // The keyboard key names a layout for the library's console drivers; no driver reads it.
    {"KeyboardLayoutIsNoDriverSetting", "[system]\nkeyboard = NOSU\n", ""},
    // [graphics] gfx_card: either screen, or a pick left to the library.
    {"UnknownCard", "[graphics]\ngfx_card = NOSUCHDRV\n", bad_graphics("gfx_card", "NOSUCHDRV")},
    {"CardWindow", "[graphics]\ngfx_card = XWIN\n", ""},
    {"CardFullScreenInLowerCase", "[graphics]\ngfx_card = xwfs\n", ""},
    {"CardOnlyFourCharactersCount", "[graphics]\ngfx_card = XWindows\n", ""},
    {"CardCommentAfterTheName", "[graphics]\ngfx_card = XWIN   # a window\n", ""},
    {"CardAuto", "[graphics]\ngfx_card = auto\n", ""},
    {"CardAutodetect", "[graphics]\ngfx_card = Autodetect\n", ""},
    {"CardZero", "[graphics]\ngfx_card = 0\n", ""},
    {"CardEmpty", "[graphics]\ngfx_card =\n", ""},
    {"CardWindowAsANumber", "[graphics]\ngfx_card = 0x5857494e\n", ""},
    {"CardNumberOfNoDriver", "[graphics]\ngfx_card = 1\n", bad_graphics("gfx_card", "1")},
    {"CardSafeIsNoDriverOfOurs", "[graphics]\ngfx_card = SAFE\n", bad_graphics("gfx_card", "SAFE")},
    {"NamesInAnyCase", "[GRAPHICS]\nGFX_Card = NOSU\n", bad_graphics("gfx_card", "NOSU")},
    {"NameAndValueApartByBlanksAlone", "[graphics]\ngfx_card NOSU\n",
     bad_graphics("gfx_card", "NOSU")},
    {"SeveralEqualSigns", "[graphics]\ngfx_card = = NOSU\n", bad_graphics("gfx_card", "NOSU")},
    {"CarriageReturns", "[graphics]\r\ngfx_card = NOSU\r\n", bad_graphics("gfx_card", "NOSU")},
    {"CommentedOut", "[graphics]\n  # gfx_card = NOSU\n", ""},
    {"BeforeAnySection", "gfx_card = NOSU\n[graphics]\n", ""},
    {"SectionNameWithBlanks", "[ graphics ]\ngfx_card = NOSU\n", ""},
    {"OtherSection", "[sound]\ngfx_card = NOSU\n", ""},
    {"SectionStartedAgain", "[graphics]\ngfx_card = XWIN\n[sound]\n[graphics]\ngfx_card1 = NOSU\n",
     bad_graphics("gfx_card1", "NOSU")},
    // The first of a repeated key is the one read, even an empty one.
    {"FirstOfTwoCounts", "[graphics]\ngfx_card = XWIN\ngfx_card = NOSU\n", ""},
    {"FirstOfTwoCountsWhenBad", "[graphics]\ngfx_card = NOSU\ngfx_card = XWIN\n",
     bad_graphics("gfx_card", "NOSU")},
    {"FirstOfTwoCountsWhenEmpty", "[graphics]\ngfx_card =\ngfx_card = NOSU\n", ""},
    // The other keys read for the 640x480 8-bit screen, in the library's order.
    {"ModeKey", "[graphics]\ngfx_card_640x480x8 = VGA\n",
     bad_graphics("gfx_card_640x480x8", "VGA")},
    {"DepthKey", "[graphics]\ngfx_card_8bpp = VBE1\n", bad_graphics("gfx_card_8bpp", "VBE1")},
    {"ModeKeyFirst", "[graphics]\ngfx_card = NOSU\ngfx_card_640x480x8 = VGA\n",
     bad_graphics("gfx_card_640x480x8", "VGA")},
    {"ModeWithoutDepthIsNotRead", "[graphics]\ngfx_card_640x480 = VGA\n", ""},
    {"OtherDepthIsNotRead", "[graphics]\ngfx_card_640x480x16 = VGA\ngfx_card_16bpp = VGA\n", ""},
    {"OtherModeIsNotRead", "[graphics]\ngfx_card_320x200x8 = VGA\n", ""},
    {"FirstNumbered", "[graphics]\ngfx_card1 = NOSU\n", bad_graphics("gfx_card1", "NOSU")},
    {"SecondNumberedWithoutTheFirst", "[graphics]\ngfx_card2 = NOSU\n",
     bad_graphics("gfx_card2", "NOSU")},
    {"NumberedAfterAGap", "[graphics]\ngfx_card3 = NOSU\n", ""},
    {"NumberedAfterAZero", "[graphics]\ngfx_card2 = 0\ngfx_card3 = NOSU\n", ""},
    {"NumberedRun", "[graphics]\ngfx_card2 = XWIN\ngfx_card3 = XWFS\ngfx_card4 = NOSU\n",
     bad_graphics("gfx_card4", "NOSU")},
    {"Windowed", "[graphics]\ngfx_cardw = NOSU\n", bad_graphics("gfx_cardw", "NOSU")},
    {"WindowedDepthKey", "[graphics]\ngfx_cardw_8bpp = NOSU\n",
     bad_graphics("gfx_cardw_8bpp", "NOSU")},
    {"WindowedNumbered", "[graphics]\ngfx_cardw1 = NOSU\n", bad_graphics("gfx_cardw1", "NOSU")},
    {"WindowedGood", "[graphics]\ngfx_cardw = xwin\ngfx_cardw1 = XWFS\n", ""},
    {"SystemBeforeGraphics", "[graphics]\ngfx_card = NOSU\n[system]\nsystem = XWIN\n",
     bad_system("XWIN")},
    // What is shown of a value: where the library's reading of it ends, cut short, printable.
    {"NulEndsTheValue", "[graphics]\ngfx_card = XWIN\0junk\n"s, ""},
    {"NulEndsABadValue", "[graphics]\ngfx_card = NO\0SUCHDRV\n"s, bad_graphics("gfx_card", "NO")},
    {"LongValue", "[graphics]\ngfx_card = " + std::string(1 << 20, 'q') + "\n",
     bad_graphics("gfx_card", std::string(40, 'q') + "...")},
    {"ControlCharacters", "[system]\nsystem = X\x1b[2J\xc3\xa9\n",
     bad_system("X\\x1b[2J\\xc3\\xa9")},
};

class DriverSetting : public ::testing::TestWithParam<setting_case> {};

TEST_P(DriverSetting, NamesADriverOfOursOrEndsTheProgramWithOneLine) {
    const display::offered_drivers ours{display::system_drivers_named,
                                        display::graphics_drivers_named};
    EXPECT_EQ(display::driver_setting_problem(GetParam().text, ours), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, DriverSetting, ::testing::ValuesIn(setting_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// The IDs the configuration file names are the ones the drivers are listed under, written as
// the library writes them: four characters.
TEST(DriverIds, AreTheFourCharacterNames) {
    EXPECT_EQ(display::driver_id_of("XWFS"), display::full_screen_driver_id);
    EXPECT_EQ(display::driver_id_of("XWIN"), display::window_driver_id);
    EXPECT_EQ(display::driver_id_of("PSYS"), display::system_driver_id);
    EXPECT_EQ(display::driver_id_of("AUTO"), display::library_picks_id);
    EXPECT_EQ(display::driver_id_of("ab"), display::driver_id_of("AB  "));
    EXPECT_EQ(display::driver_id_of(""), 0);
    EXPECT_EQ(display::driver_id_of("010"), 8);
}

// The file is read as far as its size says, as the library reads it: one that is a device
// without end or a pipe with no writer gives nothing, at once.
class ConfigFileText : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *home = std::getenv("HOME");
        if (home != nullptr) {
            saved_home_ = home;
        }
        char pattern[] = "/tmp/palcycle-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) {
            setenv("HOME", saved_home_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::filesystem::remove_all(dir_);
    }
    [[nodiscard]] std::string file() const { return dir_ + "/.allegrorc"; }

  private:
    std::optional<std::string> saved_home_;
    std::string dir_;
};

TEST_F(ConfigFileText, IsTheWholeOfARegularFile) {
    const std::string text = "[graphics]\ngfx_card = XWIN\0 and after\n"s;
    std::ofstream(file(), std::ios::binary) << text;
    EXPECT_EQ(display::config_file_text(), text);
}

TEST_F(ConfigFileText, IsNothingFromADeviceWithoutEnd) {
    std::filesystem::create_symlink("/dev/zero", file());
    EXPECT_EQ(display::config_file_text(), "");
}

TEST_F(ConfigFileText, IsNothingFromAPipeWithNoWriter) {
    ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(display::config_file_text(), "");
}

}  // namespace

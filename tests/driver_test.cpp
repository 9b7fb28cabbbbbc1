// The program's own drivers, as the library finds and uses them, over a backend that only
// records what it is asked.
#include <allegro.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "display/driver.h"

namespace {

// The tests talk to the backend only through this record: they drive the library, the library
// calls the backend, and the backend notes each call here. Setting refuse works the other way,
// making the next opening fail with that text. The picture holds the row pointers it was given
// rather than a copy of the pixels, so later drawing can be read through it.
struct recorded {
    int opened = 0;
    bool windowed = false;
    display::source_picture picture{nullptr, 0, 0};
    int closed = 0;
    int changes = 0;
    int palettes = 0;
    RGB last_entry_5{};
    int frames = 0;
    int input_checks = 0;
    std::string refuse;  // a reason to refuse opening, if set
};

// Global because the backend itself is handed over to install_drivers, leaving the tests no
// pointer to ask.
recorded seen;

class recording_backend final : public display::backend {
  public:
    std::string open(const display::source_picture &picture, bool windowed) override {
        // A non-empty string is the failure reason. Returning before the counter moves means a
        // refused opening leaves opened at 0.
        if (!seen.refuse.empty()) {
            return seen.refuse;
        }
        ++seen.opened;
        seen.windowed = windowed;
        seen.picture = picture;
        return "";
    }
    void close() override { ++seen.closed; }
    void set_palette(const RGB *palette) override {
        ++seen.palettes;
        seen.last_entry_5 = palette[5];
    }
    void picture_changed() override { ++seen.changes; }
    bool wait_for_frame() override {
        ++seen.frames;
        return true;
    }
    void handle_input() override { ++seen.input_checks; }
};

// The library is started once for the whole suite, so settings a test changes in it last into the
// next test unless put back.
class Drivers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The library's configuration file asks for a window, as a user's would.
        home_ = std::filesystem::temp_directory_path() /
                ("palcycle-driver-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
        // The file, HOME and the drivers must all be in place before allegro_init, which picks the
        // system driver and looks for the configuration.
        std::ofstream(home_ / ".allegrorc") << "[graphics]\ngfx_card = XWIN\n";
        setenv("HOME", home_.c_str(), 1);
        display::install_drivers(std::make_unique<recording_backend>());
        ASSERT_EQ(allegro_init(), 0) << allegro_error;
        ASSERT_EQ(install_keyboard(), 0) << allegro_error;
    }
    static void TearDownTestSuite() {
        allegro_exit();
        std::filesystem::remove_all(home_);
    }
    // Runs after the previous test's TearDown has left its mode, so that closing is not counted
    // against the next test.
    void SetUp() override { seen = {}; }
    void TearDown() override { set_gfx_mode(GFX_TEXT, 0, 0, 0, 0); }

    static std::filesystem::path home_;
};

std::filesystem::path Drivers::home_;

TEST_F(Drivers, TheLibraryRunsOnTheProgramsOwnSystemAndKeyboardDrivers) {
    ASSERT_NE(system_driver, nullptr);
    EXPECT_STREQ(system_driver->ascii_name, "palcycle");
    ASSERT_NE(keyboard_driver, nullptr);
    EXPECT_STREQ(keyboard_driver->ascii_name, "palcycle keyboard");
}

TEST_F(Drivers, TheConfigurationFileChoosesAWindowAndTheDefaultIsFullScreen) {
    ASSERT_EQ(set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0), 0) << allegro_error;
    EXPECT_EQ(gfx_driver->id, display::window_driver_id);
    EXPECT_TRUE(seen.windowed);
    // A null value removes the key, which leaves the choice to the default.
    set_config_string("graphics", "gfx_card", nullptr);
    ASSERT_EQ(set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0), 0) << allegro_error;
    EXPECT_EQ(gfx_driver->id, display::full_screen_driver_id);
    EXPECT_FALSE(seen.windowed);
    // Puts the window setting back for the tests that follow.
    set_config_string("graphics", "gfx_card", "XWIN");
}

TEST_F(Drivers, TheScreenIsAn8BitMemoryPictureThatTheBackendShows) {
    ASSERT_EQ(set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0), 0) << allegro_error;
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(SCREEN_W, 640);
    EXPECT_EQ(SCREEN_H, 480);
    EXPECT_EQ(bitmap_color_depth(screen), 8);
    EXPECT_EQ(seen.picture.width, 640);
    EXPECT_EQ(seen.picture.height, 480);
    // Comparing the pointers shows that the backend looks at the screen bitmap's own rows.
    EXPECT_EQ(seen.picture.rows, screen->line);

    seen.changes = 0;
    hline(screen, 0, 7, 639, 42);
    EXPECT_GT(seen.changes, 0) << "drawing must tell the backend";
    EXPECT_EQ(seen.picture.rows[7][0], 42);
    EXPECT_EQ(seen.picture.rows[7][639], 42);
    seen.changes = 0;
    // With radius 255 around y = 240, the circle runs from -15 to 495 and so is clipped at top and
    // bottom.
    circlefill(screen, 320, 240, 255, 9);
    EXPECT_GT(seen.changes, 0);
    EXPECT_EQ(seen.picture.rows[240][320], 9);
}

TEST_F(Drivers, ALoadedPaletteWaitsForTheNextFrame) {
    ASSERT_EQ(set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0), 0) << allegro_error;
    // Cleared after the mode is set, so that only the loads below are counted.
    seen.frames = 0;
    seen.palettes = 0;
    PALETTE palette{};
    palette[5] = {1, 2, 3, 0};
    set_palette(palette);
    EXPECT_EQ(seen.palettes, 1);
    EXPECT_EQ(seen.frames, 1);
    EXPECT_EQ(seen.last_entry_5.r, 1);
    EXPECT_EQ(seen.last_entry_5.g, 2);
    EXPECT_EQ(seen.last_entry_5.b, 3);
    // Without the wait, the load shows as soon as it can.
    set_palette_range(palette, 0, PAL_SIZE - 1, FALSE);
    // The FALSE argument asks for no wait: the palette count goes to 2 while the frame count stays
    // at 1.
    EXPECT_EQ(seen.frames, 1);
    EXPECT_EQ(seen.palettes, 2);
}

TEST_F(Drivers, TheKeyBufferIsFedByTheBackendAndPolledThroughIt) {
    ASSERT_EQ(set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0), 0) << allegro_error;
    clear_keybuf();
    seen.input_checks = 0;
    EXPECT_FALSE(keypressed());
    EXPECT_GT(seen.input_checks, 0) << "an empty buffer asks the backend for input";
    // The scancode sits above the low eight bits and the character within them, and readkey gives
    // back the same value.
    display::key_pressed(KEY_A << 8 | 'a');
    EXPECT_TRUE(keypressed());
    EXPECT_EQ(readkey(), KEY_A << 8 | 'a');
    display::key_pressed(KEY_B << 8 | 'b');
    clear_keybuf();
    EXPECT_FALSE(keypressed());
}

TEST_F(Drivers, ABackendThatCannotShowTheScreenFailsTheModeWithItsReason) {
    seen.refuse = "no screen here";
    EXPECT_NE(set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0), 0);
    EXPECT_STREQ(allegro_error, "no screen here");
    EXPECT_EQ(screen, nullptr);
}

TEST_F(Drivers, OnlyThe256ColourScreenIsOffered) {
    set_color_depth(32);
    EXPECT_NE(set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0), 0);
    // Restored at once, since the colour depth is library-wide and the other tests need 8 bits.
    set_color_depth(8);
    EXPECT_EQ(seen.opened, 0);
}

TEST_F(Drivers, LeavingTheModeClosesTheBackend) {
    ASSERT_EQ(set_gfx_mode(GFX_AUTODETECT, 640, 480, 0, 0), 0) << allegro_error;
    set_gfx_mode(GFX_TEXT, 0, 0, 0, 0);
    // Checked before TearDown asks for text mode a second time.
    EXPECT_EQ(seen.closed, 1);
}

}  // namespace

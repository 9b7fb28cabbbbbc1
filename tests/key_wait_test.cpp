#include <gtest/gtest.h>

#include "allegro_fixture.h"
#include "colour/colour.h"
#include "demo/key_wait.h"

namespace {

// Counts palette loads and presses a key once a set number of frames have been shown.
int loads = 0;
int press_after = 0;

void count_and_maybe_press(const RGB * /*palette*/) {
    if (++loads == press_after) {
        simulate_keypress('a');
    }
}

class KeyWait : public AllegroWithoutDisplay {
  protected:
    void SetUp() override {
        clear_keybuf();
        loads = 0;
        palette_loader = count_and_maybe_press;
    }
    void TearDown() override { palette_loader = nullptr; }
};

TEST_F(KeyWait, RotatesOncePerFrameUntilAKeyArrives) {
    press_after = 5;
    cycle_until_key();
    EXPECT_EQ(loads, 5);
}

TEST_F(KeyWait, KeyPressedBeforeTheWaitIsDiscarded) {
    simulate_keypress('a');
    press_after = 3;
    cycle_until_key();
    EXPECT_EQ(loads, 3);
}

TEST_F(KeyWait, KeyThatEndsTheWaitStaysInTheBuffer) {
    press_after = 1;
    cycle_until_key();
    EXPECT_TRUE(keypressed());
    // ...and is not carried into the next wait.
    loads = 0;
    press_after = 3;
    cycle_until_key();
    EXPECT_EQ(loads, 3);
}

}  // namespace

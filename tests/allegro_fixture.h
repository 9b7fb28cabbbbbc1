// Starts the library without any display, for tests on memory bitmaps and the key buffer.
#pragma once

#include <allegro.h>
#include <gtest/gtest.h>

class AllegroWithoutDisplay : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static const bool started = install_allegro(SYSTEM_NONE, &errno, atexit) == 0;
        ASSERT_TRUE(started) << allegro_error;
    }
};

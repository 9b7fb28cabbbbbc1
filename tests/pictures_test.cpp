/*
 * Draws the demo's pictures into an 8-bit 640x480 memory bitmap and reads the palette indices
 * back. Each test gets a freshly cleared canvas, and the rings are checked on top of the stripes,
 * which therefore have to be drawn first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "allegro_fixture.h"
#include "demo/pictures.h"

namespace {

struct bitmap_deleter {
    void operator()(BITMAP *b) const { destroy_bitmap(b); }
};
using bitmap_ptr = std::unique_ptr<BITMAP, bitmap_deleter>;

class Pictures : public AllegroWithoutDisplay {
  protected:
    void SetUp() override {
        canvas.reset(create_bitmap_ex(8, 640, 480));
        ASSERT_NE(canvas, nullptr);
        // Anything the pictures fail to cover stands out.
        clear_to_color(canvas.get(), 77);
    }
    [[nodiscard]] int at(int x, int y) const { return getpixel(canvas.get(), x, y); }
    bitmap_ptr canvas;
};

TEST_F(Pictures, StripesFillEveryRowWithRowModulo256) {
    draw_stripes(canvas.get());
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            ASSERT_EQ(at(x, y), y % 256) << "at " << x << "," << y;
        }
    }
    EXPECT_EQ(at(0, 256), 0);
    // Row 479 is 223 rows past the restart at 256.
    EXPECT_EQ(at(639, 479), 223);
}

TEST_F(Pictures, RingsIndexIsDistanceFromCentreOverStripes) {
    draw_stripes(canvas.get());
    draw_rings(canvas.get());
    EXPECT_EQ(at(320, 240), 1);
    for (int x = 0; x < 640; ++x) {
        const int distance = std::abs(x - 320);
        // Beyond 255 pixels row 240 shows its stripe, index 240; the centre's distance of 0 is
        // expected as 1.
        const int expected = distance > 255 ? 240 : std::max(distance, 1);
        ASSERT_EQ(at(x, 240), expected) << "centre row, x=" << x;
    }
    for (int y = 0; y < 480; ++y) {
        // No stripe shows in this column: its farthest row is 240 from the centre, within the
        // disc.
        ASSERT_EQ(at(320, y), std::max(std::abs(y - 240), 1)) << "centre column, y=" << y;
    }
    // Outside the largest disc the stripes remain.
    EXPECT_EQ(at(64, 240), 240);
    EXPECT_EQ(at(576, 240), 240);
    EXPECT_EQ(at(65, 240), 255);
    EXPECT_EQ(at(575, 240), 255);
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(639, 0), 0);
    EXPECT_EQ(at(0, 479), 223);
    EXPECT_EQ(at(639, 479), 223);
}

}  // namespace

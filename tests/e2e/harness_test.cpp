// The harness's own reading of pictures, held to placements and pictures made by hand, so that a
// fault in the program's cases is the program's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// The picture's place on a monitor, as the scaling rule gives it.
struct layout_case {
    int width, height;
    int scale;
    rect picture;
};

// Each stated placement, written by hand, against what the rule asks of it: the largest whole
// scale that fits, centred to the pixel, the odd one after; smaller than the picture, all of it
// with its aspect, touching two sides. And the harness reads pictures at the placements these
// cases give.
TEST(PictureLayout, FollowsTheScalingRule) {
    for (const stated_placement &p : stated_placements()) {
        const std::string area = std::to_string(p.width) + "x" + std::to_string(p.height);
        const int s = p.layout.scale;
        const rect &r = p.layout.picture;
        EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= p.width && r.y + r.height <= p.height)
            << area << ": " << describe(r) << " is not inside";
        const int left = r.x;
        const int right = p.width - r.x - r.width;
        const int top = r.y;
        const int bottom = p.height - r.y - r.height;
        EXPECT_TRUE(right - left == 0 || right - left == 1) << area << ": not centred across";
        EXPECT_TRUE(bottom - top == 0 || bottom - top == 1) << area << ": not centred down";
        if (s >= 1) {
            EXPECT_EQ(r.width, 640 * s) << area;
            EXPECT_EQ(r.height, 480 * s) << area;
            EXPECT_TRUE(640 * (s + 1) > p.width || 480 * (s + 1) > p.height)
                << area << ": x" << s + 1 << " fits too";
        } else {
            EXPECT_EQ(s, 0) << area;
            EXPECT_TRUE(p.width < 640 || p.height < 480) << area << ": the picture fits";
            EXPECT_EQ(r.width * 3, r.height * 4) << area << ": the aspect is not kept";
            EXPECT_TRUE(r.width == p.width || r.height == p.height) << area << ": not as large";
        }
    }
    const layout_case cases[] = {
        {640, 480, 1, {0, 0, 640, 480}},
        {800, 600, 1, {80, 60, 640, 480}},
        {1280, 1024, 2, {0, 32, 1280, 960}},
        {1920, 1080, 2, {320, 60, 1280, 960}},
        {2560, 1440, 3, {320, 0, 1920, 1440}},
        {3840, 2160, 4, {640, 120, 2560, 1920}},
        // Too small for the picture: all of it, scaled down with its aspect.
        {320, 240, 0, {0, 0, 320, 240}},
        {400, 240, 0, {40, 0, 320, 240}},
        {320, 400, 0, {0, 80, 320, 240}},
    };
    for (const layout_case &c : cases) {
        const std::optional<picture_layout> stated = stated_layout(c.width, c.height);
        ASSERT_TRUE(stated) << c.width << "x" << c.height << " has no stated placement";
        const picture_layout l = *stated;
        EXPECT_EQ(l.scale, c.scale) << c.width << "x" << c.height;
        EXPECT_EQ(l.picture, c.picture)
            << c.width << "x" << c.height << ": " << describe(l.picture);
    }
}

// The picture's place on a 1920x1080 monitor (x2, 320 and 60 of black around) and on one of
// its own size.
const picture_layout x2_on_1920x1080 = {2, {320, 60, 1280, 960}};
const picture_layout x1_on_640x480 = {1, {0, 0, 640, 480}};
const picture_layout all_on_320x240 = {0, {0, 0, 320, 240}};

// The stripes as the program draws them, at rotation 0, placed on a monitor of that size.
screenshot stripes_on(int width, int height, const picture_layout &l) {
    screenshot area{width, height, std::vector<rgb8>(static_cast<std::size_t>(width * height))};
    for (int y = 0; y < l.picture.height; ++y) {
        const rgb8 c = expected_palette()[static_cast<std::size_t>(y / l.scale % 256)];
        for (int x = 0; x < l.picture.width; ++x) {
            area.pixels[static_cast<std::size_t>((l.picture.y + y) * width + l.picture.x + x)] = c;
        }
    }
    return area;
}

TEST(ReadPicture, DecodesAScaledPictureAndNamesTheFirstWrongPixel) {
    screenshot area = stripes_on(1920, 1080, x2_on_1920x1080);
    const picture_read good = read_picture(area, x2_on_1920x1080);
    ASSERT_TRUE(good.ok) << good.error;
    EXPECT_TRUE(decode_stripes(good.picture).ok);

    // One pixel off in the lower right of a 2x2 block.
    screenshot broken_block = area;
    broken_block.pixels[static_cast<std::size_t>(61 * 1920 + 321)] = {1, 2, 3};
    const picture_read block = read_picture(broken_block, x2_on_1920x1080);
    EXPECT_FALSE(block.ok);
    EXPECT_NE(block.error.find("pixel 321,61 is (1,2,3)"), std::string::npos) << block.error;

    // One pixel lit in the bar on the right.
    screenshot lit_bar = area;
    lit_bar.pixels[static_cast<std::size_t>(500 * 1920 + 1700)] = {9, 9, 9};
    const picture_read bar = read_picture(lit_bar, x2_on_1920x1080);
    EXPECT_FALSE(bar.ok);
    EXPECT_NE(bar.error.find("pixel 1700,500 outside the picture"), std::string::npos) << bar.error;

    // The picture at x1 in the middle, where x2 belongs: the message says where it is instead.
    const picture_read small = read_picture(stripes_on(640, 480, x1_on_640x480), x1_on_640x480);
    ASSERT_TRUE(small.ok);
    screenshot island{1920, 1080, std::vector<rgb8>(1920 * 1080)};
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            island.pixels[static_cast<std::size_t>((300 + y) * 1920 + 640 + x)] =
                small.picture.at(x, y);
        }
    }
    const picture_read misplaced = read_picture(island, x2_on_1920x1080);
    EXPECT_FALSE(misplaced.ok);
    // Row 0 of the stripes at rotation 0 is black, so the lit part starts a row lower.
    EXPECT_NE(misplaced.error.find("spans 640x479 at (640,301)"), std::string::npos)
        << misplaced.error;
}

// The rings drawn by the rule the decoder checks: the distance from the centre, over stripes.
int ring_index(int x, int y) {
    const double d = std::hypot(x - 320, y - 240);
    return d > 255 ? y % 256 : std::max(static_cast<int>(d + 0.5), 1);
}

TEST(ReadPicture, ASmallerScreenShowsTheWholePictureSampled) {
    // Either sampling phase of a halving, as any nearest-neighbour scaler might pick.
    for (const int phase : {0, 1}) {
        screenshot stripes{320, 240, {}};
        screenshot rings{320, 240, {}};
        screenshot middle{320, 240, {}};  // the middle quarter, as a crop would show
        for (int y = 0; y < 240; ++y) {
            for (int x = 0; x < 320; ++x) {
                const int sx = 2 * x + phase;
                const int sy = 2 * y + phase;
                const auto &palette = expected_palette();
                stripes.pixels.push_back(palette[static_cast<std::size_t>(sy % 256)]);
                rings.pixels.push_back(palette[static_cast<std::size_t>(ring_index(sx, sy))]);
                middle.pixels.push_back(palette[static_cast<std::size_t>((120 + y) % 256)]);
            }
        }
        const picture_read read = read_picture(stripes, all_on_320x240);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_TRUE(decode_stripes(read.picture).ok) << "phase " << phase;
        const decoded r = decode_rings(rings);
        EXPECT_TRUE(r.ok) << "phase " << phase << ": " << r.error;
        EXPECT_FALSE(decode_stripes(rings).ok) << "phase " << phase;
        EXPECT_FALSE(decode_rings(stripes).ok) << "phase " << phase;
        EXPECT_FALSE(decode_stripes(middle).ok) << "phase " << phase;
    }
}

}  // namespace
}  // namespace e2e

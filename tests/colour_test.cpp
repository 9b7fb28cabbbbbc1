// Expected values below are the published palette tables, not the code's own output.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "colour/colour.h"

namespace {

// Expected components as plain ints without the filler, so a table row is just three numbers.
struct rgb3 {
    int r, g, b;
};

// The colour starts zeroed because hls_to_rgb fills in the components through the pointer and
// leaves the filler as it was.
RGB convert(float h, float l, float s) {
    RGB rgb = {0, 0, 0, 0};
    hls_to_rgb(h, l, s, &rgb);
    return rgb;
}

// These are EXPECTs, not ASSERTs, so a wrong entry reports each component that differs, with
// `where` telling which entry of a loop it was.
void expect_rgb(const RGB &actual, rgb3 expected, const std::string &where) {
    EXPECT_EQ(actual.r, expected.r) << where;
    EXPECT_EQ(actual.g, expected.g) << where;
    EXPECT_EQ(actual.b, expected.b) << where;
}

TEST(HlsToRgb, EdgeCases) {
    struct row {
        float h, l, s;
        rgb3 expected;
    };
    // Full intensity is 63, and fractions are cut off rather than rounded. Lightness 1/3 without
    // saturation gives 63/3 = 21, which survives the cut only because the float lies slightly
    // above a third.
    const row rows[] = {
        {0, 0.5f, 1, {63, 0, 0}},        // l = 0.5 takes the l + l*s branch
        {2, 0.5f, 1, {0, 63, 0}},        //
        {4, 0.5f, 1, {0, 0, 63}},        //
        {6, 0.5f, 1, {63, 0, 0}},        // hue 6 is not wrapped, and is red like hue 0
        {3, 0.5f, 1, {0, 63, 63}},       // hue 3 starts the falling segment at its top
        {1, 0.5f, 1, {63, 63, 0}},       // hue 1 already gives m2
        {0, 1, 0, {63, 63, 63}},         //
        {3.7f, 1, 0, {63, 63, 63}},      //
        {0, 0, 0, {0, 0, 0}},            //
        {5.2f, 0, 0, {0, 0, 0}},         //
        {0, 1.0f / 3, 0, {21, 21, 21}},  // float 1/3 lies just above 1/3
    };
    for (const row &r : rows) {
        expect_rgb(convert(r.h, r.l, r.s), r.expected,
                   "h=" + std::to_string(r.h) + " l=" + std::to_string(r.l));
    }
}

TEST(HlsToRgb, WritesOnlyTheThreeComponents) {
    // The filler starts at a nonzero value, so clearing it would be noticed as well as overwriting
    // it with a component.
    RGB rgb = {1, 2, 3, 0xAB};
    hls_to_rgb(0, 0.5f, 1, &rgb);
    EXPECT_EQ(rgb.filler, 0xAB);
}

// The arguments are the low value, the high value and a hue. The result climbs from low to high
// over hues 0 to 1, stays high up to 3, falls until 4 and stays low up to 6.
TEST(HlsValue, SegmentsAndBoundaries) {
    // A hue a hair below 1 gives 63 * 0.99999976 = 62.99998, cut to 62. Band 10's hue, 2.99999976,
    // has the same fraction, and the light half of that band has blue 62.
    EXPECT_EQ(static_cast<int>(63 * hls_value(0, 1, 0.99999976f)), 62);
    EXPECT_EQ(hls_value(0, 1, 1), 1.0);
    EXPECT_EQ(hls_value(0, 1, 3), 1.0);
    EXPECT_EQ(hls_value(0.25f, 1, 4), 0.25);
    EXPECT_EQ(hls_value(0.25f, 1, 6), 0.25);
    EXPECT_EQ(hls_value(0.25f, 1, 0), 0.25);
    EXPECT_EQ(hls_value(0, 1, 0.5f), 0.5);
    EXPECT_EQ(hls_value(0, 1, 3.5f), 0.5);
    // One wrap either way brings -6..12 into range.
    EXPECT_EQ(hls_value(0, 1, 6.5f), 0.5);
    EXPECT_EQ(hls_value(0, 1, -5.5f), 0.5);
    EXPECT_EQ(hls_value(0, 1, 8), 1.0);
}

// NaN has no nearest end; the expected result for it is black, even where lightness and saturation
// would give a bright colour.
TEST(HlsToRgb, OutOfRangeInputsAreHeldAtTheNearestEnd) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    expect_rgb(convert(0, 2, 0), {63, 63, 63}, "lightness 2");
    expect_rgb(convert(0, -1, 0), {0, 0, 0}, "lightness -1");
    expect_rgb(convert(0, nan, 0), {0, 0, 0}, "lightness NaN");
    expect_rgb(convert(nan, 0.5f, 1), {0, 0, 0}, "hue NaN");
}

TEST(HlsToRgb, AnyFloatGivesComponentsInRange) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float huge = std::numeric_limits<float>::max();
    // Tried in every position, these eleven values make 1331 combinations. 40 and -40 stay out of
    // the hue's range even after one wrap, and doubling the largest float overflows to infinity.
    // Converting a float to an integer type that cannot hold it is undefined in C++, so values
    // must be bounded before the conversion.
    const float odd[] = {nan, inf, -inf, huge, -huge, 1e-45f, -1e-45f, 40, -40, 2, -0.0f};
    for (float h : odd) {
        for (float l : odd) {
            for (float s : odd) {
                const RGB rgb = convert(h, l, s);
                EXPECT_LE(rgb.r, 63);
                EXPECT_LE(rgb.g, 63);
                EXPECT_LE(rgb.b, 63);
            }
        }
    }
}

// Hues step down by 0.4 around a circle of 6: 0.6, 0.2, then 5.8. The comparison is exact on
// purpose: were the last hue 1 instead of 0.999999821, band 15's green would be 63 and not 62.
TEST(BandHue, MatchesTable) {
    const std::array<float, 16> hues = {
        0,           0.599999905f, 0.199999899f, 5.79999971f, 5.4000001f,  5,
        4.5999999f,  4.19999981f,  3.79999995f,  3.39999986f, 2.99999976f, 2.5999999f,
        2.19999981f, 1.79999983f,  1.39999986f,  0.999999821f};
    // Band 0 is the grey one and has no hue to check, so the first element of the table only keeps
    // the indices aligned.
    for (int band = 1; band < 16; ++band) {
        EXPECT_EQ(band_hue(band), hues[static_cast<std::size_t>(band)]) << "band " << band;
    }
}

// Sixteen shades run from 0.15 to 0.85 in fifteen equal steps of about 0.0467. Shade 7 is the last
// one below one half, which is where the hue bands change character.
TEST(BandLightness, MatchesTable) {
    const std::array<float, 16> lightness = {
        0.150000006f, 0.196666673f, 0.24333334f,  0.289999992f, 0.336666673f, 0.383333325f,
        0.430000007f, 0.476666659f, 0.523333311f, 0.569999993f, 0.616666675f, 0.663333356f,
        0.709999979f, 0.75666666f,  0.803333342f, 0.849999964f};
    for (int shade = 0; shade < 16; ++shade) {
        EXPECT_EQ(band_lightness(shade), lightness[static_cast<std::size_t>(shade)])
            << "shade " << shade;
    }
}

// pal is shared by the whole program and rotations change it in place, so it is rebuilt before
// each test. Clearing it first also gives the fillers a known value, which a test below checks.
class DemoPalette : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(pal, 0, sizeof(PALETTE));
        build_palette(pal);
    }
    static void expect_band(int band, const std::array<rgb3, 16> &expected) {
        for (int shade = 0; shade < 16; ++shade) {
            // Sixteen entries to a band: band 5, shade 3 is entry 83.
            const int index = band * 16 + shade;
            expect_rgb(pal[index], expected[static_cast<std::size_t>(shade)],
                       "entry " + std::to_string(index));
        }
    }
};

// Whole bands, entry by entry: the grey band, and one band of each kind of hue.
struct band_case {
    const char *name;
    int band;
    std::array<rgb3, 16> shades;
};

// Orange, hue 0.6, shows the arithmetic. Shade 0 has lightness 0.15, so red is 0.3 * 63 = 18.9,
// cut to 18, and green is 0.6 of that, 11.34, cut to 11. At shade 8, lightness 0.5233, red is full
// and blue has risen to 0.0467 * 63 = 2.94, cut to 2.
const band_case band_cases[] = {
    {"Grey",
     0,
     {{{0, 0, 0},
       {4, 4, 4},
       {8, 8, 8},
       {12, 12, 12},
       {16, 16, 16},
       {21, 21, 21},
       {25, 25, 25},
       {29, 29, 29},
       {33, 33, 33},
       {37, 37, 37},
       {42, 42, 42},
       {46, 46, 46},
       {50, 50, 50},
       {54, 54, 54},
       {58, 58, 58},
       {63, 63, 63}}}},
    {"Orange",
     1,
     {{{18, 11, 0},
       {24, 14, 0},
       {30, 18, 0},
       {36, 21, 0},
       {42, 25, 0},
       {48, 28, 0},
       {54, 32, 0},
       {60, 36, 0},
       {63, 38, 2},
       {63, 41, 8},
       {63, 43, 14},
       {63, 46, 20},
       {63, 48, 26},
       {63, 50, 32},
       {63, 53, 38},
       {63, 55, 44}}}},
    {"Magenta",
     5,
     {{{18, 0, 18},
       {24, 0, 24},
       {30, 0, 30},
       {36, 0, 36},
       {42, 0, 42},
       {48, 0, 48},
       {54, 0, 54},
       {60, 0, 60},
       {63, 2, 63},
       {63, 8, 63},
       {63, 14, 63},
       {63, 20, 63},
       {63, 26, 63},
       {63, 32, 63},
       {63, 38, 63},
       {63, 44, 63}}}},
    {"CyanWithBlue62",
     10,
     {{{0, 18, 18},
       {0, 24, 24},
       {0, 30, 30},
       {0, 36, 36},
       {0, 42, 42},
       {0, 48, 48},
       {0, 54, 54},
       {0, 60, 60},
       {2, 63, 62},
       {8, 63, 62},
       {14, 63, 62},
       {20, 63, 62},
       {26, 63, 62},
       {32, 63, 62},
       {38, 63, 62},
       {44, 63, 62}}}},
    {"YellowWithGreen62",
     15,
     {{{18, 18, 0},
       {24, 24, 0},
       {30, 30, 0},
       {36, 36, 0},
       {42, 42, 0},
       {48, 48, 0},
       {54, 54, 0},
       {60, 60, 0},
       {63, 62, 2},
       {63, 62, 8},
       {63, 62, 14},
       {63, 62, 20},
       {63, 62, 26},
       {63, 62, 32},
       {63, 62, 38},
       {63, 62, 44}}}},
};

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class DemoPaletteBand : public DemoPalette, public ::testing::WithParamInterface<band_case> {};

TEST_P(DemoPaletteBand, MatchesTable) { expect_band(GetParam().band, GetParam().shades); }

INSTANTIATE_TEST_SUITE_P(Bands, DemoPaletteBand, ::testing::ValuesIn(band_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// Every hue band: dark shades have a zero component, light ones a full one; nothing exceeds 63,
// and the only 62s of the palette are the sixteen in bands 10 and 15.
TEST_F(DemoPalette, HueBandsDarkHaveZeroLightHaveFull) {
    int sixty_twos = 0;
    for (int band = 1; band < 16; ++band) {
        for (int shade = 0; shade < 16; ++shade) {
            const RGB &e = pal[band * 16 + shade];
            const int components[3] = {e.r, e.g, e.b};
            bool has_zero = false;
            bool has_full = false;
            for (int c : components) {
                EXPECT_LE(c, 63);
                has_zero = has_zero || c == 0;
                has_full = has_full || c == 63;
                sixty_twos += c == 62 ? 1 : 0;
            }
            const std::string where =
                "band " + std::to_string(band) + " shade " + std::to_string(shade);
            // Shade 7 has lightness 0.4767 and shade 8 has 0.5233. Below one half the lowest
            // component is zero; above it the highest is full and the lowest has left zero.
            EXPECT_EQ(has_zero, shade < 8) << where;
            EXPECT_EQ(has_full, shade >= 8) << where;
            EXPECT_EQ(e.filler, 0) << where;
        }
    }
    // Eight light shades in each of the two bands make the sixteen.
    EXPECT_EQ(sixty_twos, 16);
}

TEST_F(DemoPalette, OneRotationCarriesTopEntryToZero) {
    PALETTE built;
    // The rotation works in place, so the palette has to be copied before it to have something to
    // compare with.
    std::memcpy(built, pal, sizeof(PALETTE));
    rotate_palette();
    // Entry 255, the last shade of band 15, has come round to the front.
    expect_rgb(pal[0], {63, 62, 44}, "entry 0");
    expect_rgb(pal[1], {0, 0, 0}, "entry 1");
    // Each other entry must equal its lower neighbour from before; memcmp compares the filler too.
    for (int k = 1; k < PAL_SIZE; ++k) {
        EXPECT_EQ(std::memcmp(&pal[k], &built[k - 1], sizeof(RGB)), 0) << "entry " << k;
    }
}

TEST_F(DemoPalette, RotationLoadsThePaletteEachTime) {
    // Static, because a lambda without captures can use only such variables of the enclosing
    // function. They outlive the test, so the count is set back to zero below in case the test is
    // repeated in one process.
    static int loads;
    static const RGB *loaded;
    loads = 0;
    palette_loader = [](const RGB *p) {
        ++loads;
        loaded = p;
    };
    rotate_palette();
    rotate_palette();
    // The loader is shared by the whole program; left in place, it would go on being called by
    // rotations in later tests.
    palette_loader = nullptr;
    EXPECT_EQ(loads, 2);
    // The loader is handed the palette itself and not a copy of it.
    EXPECT_EQ(loaded, pal);
}

TEST_F(DemoPalette, FullCycleRestoresPalette) {
    PALETTE built;
    std::memcpy(built, pal, sizeof(PALETTE));
    for (int i = 0; i < 255; ++i) {
        rotate_palette();
    }
    // After 255 steps the palette must still differ; without this check, a rotation that did
    // nothing would pass the comparison after step 256.
    EXPECT_NE(std::memcmp(pal, built, sizeof(PALETTE)), 0);
    rotate_palette();
    EXPECT_EQ(std::memcmp(pal, built, sizeof(PALETTE)), 0);
}

}  // namespace

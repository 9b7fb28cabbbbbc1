// The colour model's two costs: building the palette once, and one rotation per frame; and
// a frame's conversion on a 1366x768 screen, the whole-number picture beside `scale = fill`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "display/picture_fit.h"
#include "display/pixel_conversion.h"

namespace {

void BuildPalette(benchmark::State &state) {
    for (auto _ : state) {
        build_palette(pal);
        benchmark::DoNotOptimize(pal);
    }
}
BENCHMARK(BuildPalette);

void RotateWithoutLoad(benchmark::State &state) {
    palette_loader = nullptr;
    for (auto _ : state) {
        rotate_palette();
        benchmark::DoNotOptimize(pal);
    }
}
BENCHMARK(RotateWithoutLoad);

// One frame converted for a 1366x768 XRGB8888 screen under a scale rule: the palette rotated
// and its table made anew, as each frame of the demo does, then a picture of diagonal bands,
// every pixel unlike its neighbours across and down, so that every seam mixes two colours.
void ConvertFrame1366x768(benchmark::State &state, display::scale_rule rule) {
    constexpr int width = 640;
    constexpr int height = 480;
    constexpr display::pixel_layout xrgb8888{0xff0000, 0x00ff00, 0x0000ff, 4};
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height));
    std::vector<const std::uint8_t *> rows;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels[static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>(x + y);
        }
        rows.push_back(pixels.data() + y * width);
    }
    const display::picture_fit fit = display::fit_picture(1366, 768, width, height, rule);
    const std::size_t stride = 1366 * 4;
    std::vector<std::uint8_t> screen(stride * 768);
    std::uint8_t *corner = screen.data() + static_cast<std::size_t>(fit.y) * stride +
                           static_cast<std::size_t>(fit.x) * 4;
    palette_loader = nullptr;
    build_palette(pal);
    for (auto _ : state) {
        rotate_palette();
        const display::pixel_table table = display::make_pixel_table(pal, xrgb8888);
        display::convert_picture({rows.data(), width, height}, table, fit,
                                 {corner, stride, 4, xrgb8888});
        benchmark::DoNotOptimize(screen.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(fit.width) + "x" + std::to_string(fit.height));
}
BENCHMARK_CAPTURE(ConvertFrame1366x768, whole, display::scale_rule::whole)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ConvertFrame1366x768, fill, display::scale_rule::fill)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

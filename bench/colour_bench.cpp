// The colour model's two costs: building the palette once, and one rotation per frame.
#include <benchmark/benchmark.h>

#include "colour/colour.h"

namespace {

void BuildPalette(benchmark::State &state) {
    for (auto _ : state) {
        for (int band = 0; band < 16; ++band) {
            for (int shade = 0; shade < 16; ++shade) {
                make_palette_entry(&pal[band * 16 + shade], band, shade);
            }
        }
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

}  // namespace

BENCHMARK_MAIN();

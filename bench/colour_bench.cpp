// The colour model's two costs: building the palette once, and one rotation per frame.
#include <benchmark/benchmark.h>

#include "colour/colour.h"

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

}  // namespace

BENCHMARK_MAIN();

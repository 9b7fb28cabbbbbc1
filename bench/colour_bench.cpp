// The colour model's two costs: building the palette once, and one rotation per frame; and
// the conversion of each frame to the screen's pixels at every whole-number scale, the
// program's own beside the floor's plain one, in bytes of screen written a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "colour/colour.h"
#include "display/picture_fit.h"
#include "display/pixel_conversion.h"
#include "plain_conversion.h"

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

// The 640x480 picture, its pixels scattered over the palette, and screen buffers used in turn,
// enough of them that none is still in the cache from its last frame, as in the program, whose
// frames are 16 ms apart with the server and everything else running between them.
constexpr std::size_t out_of_cache = std::size_t{96} << 20;

class frame_setup {
  public:
    frame_setup(int scale, int bytes_per_pixel)
        : scale_(scale), bytes_per_pixel_(bytes_per_pixel), indices_(std::size_t{640} * 480) {
        std::uint32_t state = 1;
        for (std::uint8_t &index : indices_) {
            state = state * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>(state >> 16);
        }
        for (int y = 0; y < 480; ++y) {
            rows_.push_back(indices_.data() + static_cast<std::size_t>(y) * 640);
        }
        for (std::size_t k = 0; k < table_.size(); ++k) {
            table_[k] = static_cast<std::uint32_t>(k * 0x010101u);
        }
        const std::size_t count = std::max<std::size_t>(3, out_of_cache / frame_bytes() + 1);
        buffers_.resize(count, std::vector<std::uint8_t>(frame_bytes(), 0));
    }
    [[nodiscard]] std::size_t stride() const {
        return std::size_t{640} * static_cast<std::size_t>(scale_ * bytes_per_pixel_);
    }
    [[nodiscard]] std::size_t frame_bytes() const {
        return stride() * 480 * static_cast<std::size_t>(scale_);
    }
    [[nodiscard]] display::source_picture source() const { return {rows_.data(), 640, 480}; }
    [[nodiscard]] display::picture_fit fit() const {
        return {0, 0, 640 * scale_, 480 * scale_, scale_};
    }
    [[nodiscard]] const display::pixel_table &table() const { return table_; }
    display::target_picture next_target() {
        next_ = (next_ + 1) % buffers_.size();
        return {buffers_[next_].data(), stride(), bytes_per_pixel_};
    }
    [[nodiscard]] int scale() const { return scale_; }

  private:
    int scale_;
    int bytes_per_pixel_;
    std::vector<std::uint8_t> indices_;
    std::vector<const std::uint8_t *> rows_;
    display::pixel_table table_{};
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::size_t next_ = 0;
};

// Arguments: the scale, and the screen's bytes a pixel.
void ConvertFrame(benchmark::State &state) {
    frame_setup frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        const display::target_picture target = frame.next_target();
        display::convert_picture(frame.source(), frame.table(), frame.fit(), target);
        benchmark::DoNotOptimize(target.pixels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.frame_bytes()));
}
BENCHMARK(ConvertFrame)
    ->ArgNames({"scale", "bytes"})
    ->ArgsProduct({{1, 2, 3, 4, 5}, {4}})
    ->ArgsProduct({{1, 2, 4}, {2}})
    ->Unit(benchmark::kMicrosecond);

void ConvertFramePlainly(benchmark::State &state) {
    frame_setup frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        const display::target_picture target = frame.next_target();
        plain::convert(frame.source(), frame.table(), frame.scale(), target);
        benchmark::DoNotOptimize(target.pixels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.frame_bytes()));
}
BENCHMARK(ConvertFramePlainly)
    ->ArgNames({"scale", "bytes"})
    ->ArgsProduct({{1, 2, 3, 4, 5}, {4}})
    ->ArgsProduct({{1, 2, 4}, {2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

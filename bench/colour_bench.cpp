// The colour model's two costs: building the palette once, and one rotation per frame; and
// the conversion of each frame to the screen's pixels at every whole-number scale, the
// program's own beside the floor's plain one, in bytes of screen written a second; and a
// frame's conversion on a 1366x768 screen, the whole-number picture beside `scale = fill`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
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

// What the benchmark's preloaded tracer records from inside the real program, in a file that
// both map: every palette load and the moment a key is first seen. The program is not changed
// for it; the tracer stands between it and the library.
#pragma once

#include <atomic>
#include <cstdint>

namespace trace {

// Where the tracer finds the file, which the benchmark creates at full size.
inline constexpr const char *file_variable = "PALCYCLE_TRACE";

struct log {
    static constexpr std::uint64_t capacity = 1 << 16;  // 18 minutes at 60 Hz

    std::atomic<std::uint64_t> palette_loads;  // calls of set_palette_range
    std::atomic<std::uint64_t> screen_puts;    // calls of XShmPutImage, by the library
    std::atomic<std::int64_t> key_seen_ns;     // CLOCK_MONOTONIC when keypressed() turned true
    // CLOCK_MONOTONIC of each palette load, in ns, by load number modulo the capacity.
    std::atomic<std::int64_t> load_ns[capacity];
};

}  // namespace trace

// What the benchmark's preloaded tracer records from inside a program it runs, in a file that
// both map: every palette load and every presentation with its time, the first picture the
// server reports shown, and the moment the latest key reached the program. The programs are not
// changed for it; the tracer stands between them and their libraries.
#pragma once

#include <atomic>
#include <cstdint>

namespace trace {

// Where the tracer finds the file, which the benchmark creates at full size.
inline constexpr const char *file_variable = "PALCYCLE_TRACE";

// Times of events, by number modulo the capacity.
struct timeline {
    static constexpr std::uint64_t capacity = 1 << 16;  // 18 minutes at 60 Hz

    std::atomic<std::uint64_t> count;
    std::atomic<std::int64_t> ns[capacity];  // CLOCK_MONOTONIC

    void add(std::int64_t at) {
        const std::uint64_t n = count.fetch_add(1);
        ns[n % capacity] = at;
    }
};

struct log {
    timeline palette_loads;  // returns from set_palette_range: the load's frame has come
    timeline presentations;  // calls of xcb_present_pixmap
    // Calls of xcb_present_notify_msc: vblanks waited for with nothing new to show.
    std::atomic<std::uint64_t> notifications;
    // CLOCK_MONOTONIC, in µs, of the vblank at which the server reports the first presented
    // picture shown: the program's first CompleteNotify for a pixmap. 0 until then.
    std::atomic<std::uint64_t> first_shown_ust;
    // CLOCK_MONOTONIC, in ns, when the latest key reached the library's key buffer.
    std::atomic<std::int64_t> key_seen_ns;
};

}  // namespace trace

// Figures for the real program under private Xvfb servers: how fast the palette turns against
// the display's vblank rate in the same run, what cycling costs in processor time, and how long
// a person waits at each step. Each figure is the median of several runs, with min and max.
// Prints figures; it passes no judgement.  Usage: demo_figures [RUNS]
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr auto cycling_span = 5s;

struct run_figures {
    double rotations_per_vblank;
    double vblank_hz;
    double cpu_percent;
    double start_to_first_picture_ms;
    double key_to_second_picture_ms;
    double last_key_to_exit_ms;
};

double ms_since(steady::time_point t) {
    return std::chrono::duration<double, std::milli>(steady::now() - t).count();
}

// Rotations over `span`, from screenshots taken well inside each full turn of 256 frames.
std::optional<long> count_rotations(x_client &client, unsigned long window,
                                    std::chrono::seconds span) {
    decoded previous = wait_for_stripes(client, window, 2s);
    long rotations = 0;
    const auto start = steady::now();
    while (steady::now() - start < span) {
        std::this_thread::sleep_for(1s);
        const decoded now = wait_for_stripes(client, window, 2s);
        if (!now.ok || !previous.ok) {
            return std::nullopt;
        }
        rotations += (now.offset - previous.offset + 256) % 256;
        previous = now;
    }
    return rotations;
}

std::optional<run_figures> measure_run() {
    x_server server;
    x_client client(server.display());
    run_figures f{};
    const auto launched = steady::now();
    demo_process demo(server.display());
    const started start = wait_for_first_picture(client, demo);
    if (!start.window) {
        std::fprintf(stderr, "%s\n", start.error.c_str());
        return std::nullopt;
    }
    f.start_to_first_picture_ms = ms_since(launched);
    const unsigned long window = *start.window;

    std::this_thread::sleep_for(500ms);
    const auto msc_start = client.vblank_counter(window);
    const auto cpu_start = demo.cpu_time();
    const auto wall_start = steady::now();
    const auto rotations = count_rotations(client, window, cycling_span);
    const auto msc_end = client.vblank_counter(window);
    const auto cpu_end = demo.cpu_time();
    const double wall = std::chrono::duration<double>(steady::now() - wall_start).count();
    if (!rotations || !msc_start || !msc_end) {
        return std::nullopt;
    }
    const double vblanks = static_cast<double>(msc_end->first - msc_start->first);
    f.rotations_per_vblank = static_cast<double>(*rotations) / vblanks;
    f.vblank_hz = vblanks / (static_cast<double>(msc_end->second - msc_start->second) / 1e6);
    f.cpu_percent = 100.0 * std::chrono::duration<double>(cpu_end - cpu_start).count() / wall;

    const auto first_key = steady::now();
    client.tap(XK_space);
    if (!wait_for_rings(client, window, 5s).ok) {
        return std::nullopt;
    }
    f.key_to_second_picture_ms = ms_since(first_key);

    const auto last_key = steady::now();
    client.tap(XK_space);
    if (!demo.wait_for_exit(5s).exited) {
        return std::nullopt;
    }
    f.last_key_to_exit_ms = ms_since(last_key);
    return f;
}

void print_row(const char *name, std::vector<double> values, const char *format) {
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 == 1
                              ? values[values.size() / 2]
                              : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    const std::string f =
        std::string("| %-34s | ") + format + " | " + format + " | " + format + " |\n";
    std::printf(f.c_str(), name, median, values.front(), values.back());
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<run_figures> all;
    for (int run = 1; run <= runs; ++run) {
        if (auto f = measure_run()) {
            all.push_back(*f);
        } else {
            std::fprintf(stderr, "run %d failed\n", run);
        }
    }
    if (all.empty()) {
        return 1;
    }
    auto column = [&](double run_figures::*member) {
        std::vector<double> out;
        for (const run_figures &f : all) {
            out.push_back(f.*member);
        }
        return out;
    };
    std::printf("Real program under Xvfb, %zu runs, %lld s of cycling each\n\n", all.size(),
                static_cast<long long>(cycling_span.count()));
    std::printf("| %-34s | %8s | %8s | %8s |\n", "figure", "median", "min", "max");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str());
    print_row("rotations per vblank", column(&run_figures::rotations_per_vblank), "%8.4f");
    print_row("vblank rate (Hz)", column(&run_figures::vblank_hz), "%8.2f");
    print_row("CPU while cycling (% of one core)", column(&run_figures::cpu_percent), "%8.2f");
    print_row("start to first picture (ms)", column(&run_figures::start_to_first_picture_ms),
              "%8.1f");
    print_row("first key to second picture (ms)", column(&run_figures::key_to_second_picture_ms),
              "%8.1f");
    print_row("last key to exit (ms)", column(&run_figures::last_key_to_exit_ms), "%8.1f");
    return 0;
}

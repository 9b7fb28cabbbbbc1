// Memory running out at every moment of start-up and of the first frames: each allocation the
// program makes there (its own, and every library's in it) is made to fail in turn, once or from
// then on, on X11 and on Wayland. For every one the program either runs on as if nothing had
// happened, or ends with status 1 and one line naming memory; never by a crash of its own, a
// hang or a sanitizer's report. Crashes inside the libraries themselves, where a library goes on
// with an allocation of its own that failed, are listed apart with their count.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"
#include "injector_records.h"
#include "servers.h"
#include "wayland_harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// How far each run is taken: start-up, then this many palette loads (the two of start-up and
// the first frames of cycling). Every allocation made up to there is failed in turn.
constexpr std::uint64_t palettes_reached = 10;
// Frames the program must go on making after the failure to count as running on.
constexpr std::uint64_t frames_after_failure = 3;
// No run, from its start to its end, may take longer: more is a hang.
constexpr milliseconds run_limit = 10s;
// Runs at once on the one server or compositor.
constexpr int runs_at_once = 8;

// Crashes inside a library: the library function the program called, from which the library
// never came back because it went on with an allocation of its own that had failed. Matched
// against what the injector writes down: the shared object the function is in, and its name.
struct library_fault {
    const char *library;  // the start of the shared object's file name
    const char *function;
};
constexpr std::array library_faults = {
    // The graphics library reads its configuration (keyboard, then display settings) with
    // allocations whose failure it does not check, and at its exit frees what it never got.
    library_fault{"liballeg.so", "install_keyboard"},
    library_fault{"liballeg.so", "set_gfx_mode"},
    library_fault{"liballeg.so", "allegro_exit"},
    // libxkbcommon: its keymap compiler, and the context's include path.
    library_fault{"libxkbcommon.so", "xkb_context_new"},
    library_fault{"libxkbcommon.so", "xkb_keymap_new_from_buffer"},
};

enum class failing { once, from_then_on };

enum class window_system { x11, wayland };

struct allocation_case {
    const char *name;
    window_system on;
    failing how;
};

void PrintTo(const allocation_case &c, std::ostream *os) { *os << c.name; }

const allocation_case allocation_cases[] = {
    {"X11_OneFails", window_system::x11, failing::once},
    {"X11_AllFailFromThenOn", window_system::x11, failing::from_then_on},
    {"Wayland_OneFails", window_system::wayland, failing::once},
    {"Wayland_AllFailFromThenOn", window_system::wayland, failing::from_then_on},
};

// ---- Where the program runs ---------------------------------------------------------------

// The program as either harness starts it.
class running {
  public:
    virtual ~running() = default;
    virtual bool send(int signal_number) = 0;
    virtual bool still_running() = 0;
    virtual exit_status wait_for_exit(milliseconds limit) = 0;
    virtual std::string stderr_text() = 0;
};

template <typename Demo>
class running_demo : public running {
  public:
    template <typename... Arguments>
    explicit running_demo(Arguments &&...arguments)
        : demo_(std::forward<Arguments>(arguments)...) {}
    bool send(int signal_number) override { return demo_.send(signal_number); }
    bool still_running() override { return demo_.running(); }
    exit_status wait_for_exit(milliseconds limit) override { return demo_.wait_for_exit(limit); }
    std::string stderr_text() override { return demo_.stderr_text(); }

  private:
    Demo demo_;
};

// A server or compositor the runs share, with a directory the program may write its records in.
class desktop {
  public:
    virtual ~desktop() = default;
    [[nodiscard]] virtual std::string problem() const = 0;
    [[nodiscard]] virtual std::string records_dir() const = 0;
    [[nodiscard]] virtual std::string injector() const = 0;
    [[nodiscard]] virtual std::unique_ptr<running> start(const environment &changes) const = 0;
};

class x11_desktop : public desktop {
  public:
    [[nodiscard]] std::string problem() const override {
        return server_.running() ? "" : "the X server is not running";
    }
    [[nodiscard]] std::string records_dir() const override { return records_.path(); }
    [[nodiscard]] std::string injector() const override {
        return PALCYCLE_ALLOCATION_FAILURE_INJECTOR;
    }
    [[nodiscard]] std::unique_ptr<running> start(const environment &changes) const override {
        launch_options options;
        options.environment = changes;
        return std::make_unique<running_demo<demo_process>>(server_.display(), options);
    }

  private:
    x_server server_{server_kind::xvfb};
    scratch_dir records_{"palcycle-allocations"};
};

// The program runs as the compositor's user: the injector is copied where it may read it, and
// it writes its records in the session's runtime directory.
class wayland_desktop : public desktop {
  public:
    wayland_desktop() : injector_(sway_.install(PALCYCLE_ALLOCATION_FAILURE_INJECTOR)) {}
    [[nodiscard]] std::string problem() const override { return sway_.problem(); }
    [[nodiscard]] std::string records_dir() const override { return sway_.runtime_dir(); }
    [[nodiscard]] std::string injector() const override { return injector_; }
    [[nodiscard]] std::unique_ptr<running> start(const environment &changes) const override {
        return std::make_unique<running_demo<wl_e2e::demo>>(sway_, changes);
    }

  private:
    wl_e2e::compositor sway_{wl_e2e::compositor_kind::sway};
    std::string injector_;
};

std::unique_ptr<desktop> start_desktop(window_system on) {
    if (on == window_system::x11) {
        return std::make_unique<x11_desktop>();
    }
    return std::make_unique<wayland_desktop>();
}

std::string why_unavailable(window_system on) {
    return on == window_system::x11 ? why_unavailable(server_kind::xvfb)
                                    : wl_e2e::why_unavailable(wl_e2e::compositor_kind::sway);
}

// ---- One run ------------------------------------------------------------------------------

enum class ending {
    ran_on,            // went on cycling after the failure, and ended by our SIGTERM
    never_reached,     // the allocation counted did not come in this run: ran normally
    out_of_memory,     // status 1, the one line naming memory
    library_crash,     // a crash inside a library, as listed above
    program_crash,     // any other death by a crash signal
    hang,              // still running at the limit, or no frame since the failure
    sanitizer_report,  // a sanitizer's report on stderr
    other_end,         // any other status or stderr
};

struct outcome {
    std::uint64_t allocation = 0;
    ending how = ending::other_end;
    std::string site;    // for a crash: where; for a hang: what it was doing
    std::string detail;  // the status and what was on stderr
};

bool one_line(const std::string &text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// The program's own first line, or whose the lines were: one site for every line a library wrote.
std::string what_stderr_held(const std::string &err) {
    if (err.empty()) {
        return "nothing on stderr";
    }
    const std::string first = err.substr(0, err.find('\n'));
    if (first.starts_with("palcycle: ")) {
        return first + (one_line(err) ? "" : " and more lines");
    }
    return "lines from a library on stderr (" + first.substr(0, first.find(':')) + ")";
}

bool names_memory(const std::string &line) {
    return line.find("out of memory") != std::string::npos ||
           line.find("Cannot allocate memory") != std::string::npos;
}

bool is_crash_signal(int signal_number) {
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGABRT ||
           signal_number == SIGFPE || signal_number == SIGILL;
}

// Where a crash was: the library function it came from inside, as listed or not, and the
// program's own frame nearest to the fault.
std::pair<ending, std::string> crash_site(const crash_record &record) {
    std::string ours;
    for (const frame &f : record.stack) {
        if (is_program(f)) {
            ours = source_of(f);
            break;
        }
    }
    if (record.entry) {
        const std::string library = file_name(record.entry->object);
        const std::string called = library + " " + record.entry->symbol;
        for (const library_fault &known : library_faults) {
            if (library.starts_with(known.library) && record.entry->symbol == known.function &&
                all_inside(record, known.library)) {
                return {ending::library_crash, called};
            }
        }
        return {ending::program_crash, "inside " + called + ", called at " + ours};
    }
    if (record.stack.empty()) {
        return {ending::program_crash, "(no record of the crash)"};
    }
    return {ending::program_crash, ours.empty() ? "(no frame of the program)" : ours};
}

struct plan {
    const desktop &on;
    failing how;
    std::uint64_t allocation;  // 0: none fails, the run only counts
};

environment injector_settings(const plan &p, const std::string &records) {
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // The injector comes before the sanitizer's runtime, and hands the allocations on to it.
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    return {{"LD_PRELOAD", p.on.injector()},
            {"PALCYCLE_FAIL_ALLOCATION", std::to_string(p.allocation)},
            {"PALCYCLE_FAIL_MODE", p.how == failing::once ? "once" : "from"},
            {"PALCYCLE_ALLOCATION_COUNTS", records + ".counts"},
            {"PALCYCLE_FAULT_RECORD", records + ".crash"},
            {"PALCYCLE_FAILURE_RECORD", records + ".failure"},
            {"ASAN_OPTIONS", asan}};
}

struct run_result {
    outcome what;
    counts seen;
};

void remove_records(const std::string &records) {
    for (const char *suffix : {".counts", ".crash", ".failure"}) {
        std::remove((records + suffix).c_str());
    }
}

// Runs the program with allocation `p.allocation` failing, until it has gone on for a few frames
// after the failure (or, where the failure never came, well past the frames counted), then asks
// it to stop as a user would; or until it ends by itself, or the limit.
run_result run_once(const plan &p, std::uint64_t target_palettes) {
    const std::string records = p.on.records_dir() + "/allocation-" + std::to_string(p.allocation) +
                                (p.how == failing::once ? "-once" : "-from");
    remove_records(records);
    const auto started = steady::now();
    std::unique_ptr<running> program = p.on.start(injector_settings(p, records));
    run_result result;
    outcome &o = result.what;
    o.allocation = p.allocation;
    bool asked_to_stop = false;
    counts c;
    while (program->still_running() && steady::now() - started < run_limit) {
        c = read_counts(records + ".counts");
        const bool failed = c.failures > 0;
        if ((failed && c.palettes >= c.palettes_at_failure + frames_after_failure) ||
            (!failed && c.palettes >= target_palettes)) {
            asked_to_stop = program->send(SIGTERM);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    const auto left =
        std::max(milliseconds(0),
                 std::chrono::duration_cast<milliseconds>(run_limit - (steady::now() - started)));
    const exit_status end = program->wait_for_exit(left);
    result.seen = c = read_counts(records + ".counts");
    const std::string err = program->stderr_text();
    o.detail = describe(end) + (err.empty() ? ", nothing on stderr" : ", stderr: " + err);
    if (!end.exited) {
        o.how = ending::hang;
        o.site = asked_to_stop               ? "SIGTERM did not end it"
                 : c.failures == 0           ? "before the failure came"
                 : c.palettes_at_failure < 2 ? "in start-up, after the failure"
                                             : "no frame since the failure";
        o.detail = std::to_string(c.allocations) + " allocations, " + std::to_string(c.palettes) +
                   " palette loads (" + std::to_string(c.palettes_at_failure) +
                   " at the failure), " + o.detail;
    } else if (err.find("Sanitizer") != std::string::npos ||
               err.find("runtime error:") != std::string::npos) {
        o.how = ending::sanitizer_report;
    } else if (err.empty() &&
               ((end.signal == SIGTERM && asked_to_stop) || (end.signal == 0 && end.code == 0))) {
        o.how = c.failures > 0 ? ending::ran_on : ending::never_reached;
    } else if (end.signal == 0 && end.code == 1 && one_line(err) && err.starts_with("palcycle: ") &&
               names_memory(err)) {
        o.how = ending::out_of_memory;
    } else if (is_crash_signal(end.signal)) {
        const crash_record record = parse_crash(text_of(records + ".crash"));
        std::tie(o.how, o.site) = crash_site(record);
        o.detail += "; the crash's stack:" + stack_text(record);
    } else {
        o.how = ending::other_end;
        o.site = describe(end) + ", " + what_stderr_held(err);
    }
    if (o.how != ending::ran_on && o.how != ending::never_reached) {
        o.detail += "; the allocation failed: " + failed_allocation(text_of(records + ".failure"));
    }
    remove_records(records);
    return result;
}

// ---- The table ----------------------------------------------------------------------------

const char *name_of(ending how) {
    switch (how) {
        case ending::ran_on:
            return "ran on";
        case ending::never_reached:
            return "the allocation never came";
        case ending::out_of_memory:
            return "status 1 with the line for memory";
        case ending::library_crash:
            return "crashed inside a library";
        case ending::program_crash:
            return "crashed in the program";
        case ending::hang:
            return "hung";
        case ending::sanitizer_report:
            return "sanitizer report";
        case ending::other_end:
            break;
    }
    return "ended otherwise";
}

bool acceptable(ending how) {
    return how == ending::ran_on || how == ending::never_reached || how == ending::out_of_memory ||
           how == ending::library_crash;
}

// "3 5-9 12": the allocations, in order, ranges joined.
std::string allocation_list(std::vector<std::uint64_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    std::string list;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) {
            ++j;
        }
        list += (list.empty() ? "" : " ") + std::to_string(numbers[i]) +
                (j > i ? "-" + std::to_string(numbers[j]) : "");
        i = j + 1;
    }
    return list;
}

// Runs every allocation from 1 to `last`, several at once.
std::vector<outcome> run_all(const desktop &on, failing how, std::uint64_t last,
                             std::uint64_t target_palettes) {
    std::vector<outcome> outcomes(last);
    std::atomic<std::uint64_t> next{1};
    std::vector<std::thread> workers;
    for (int w = 0; w < runs_at_once; ++w) {
        workers.emplace_back([&] {
            for (std::uint64_t n = next++; n <= last; n = next++) {
                run_result r = run_once({on, how, n}, target_palettes);
                // A start that failed before the program ran at all (the launcher's exec, once
                // in many thousand runs) says nothing of the program: it is run again.
                if (r.seen.allocations == 0 && r.what.how == ending::other_end) {
                    r = run_once({on, how, n}, target_palettes);
                }
                outcomes[n - 1] = r.what;
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    return outcomes;
}

class AllocationFailure : public ::testing::TestWithParam<allocation_case> {};

TEST_P(AllocationFailure, EachEndsWithTheLineForMemoryOrRunsOnAndNoneCrashesInTheProgram) {
    const allocation_case &c = GetParam();
    SKIP_UNLESS_AVAILABLE(why_unavailable(c.on));
    const std::unique_ptr<desktop> on = start_desktop(c.on);
    ASSERT_EQ(on->problem(), "");

    // How many allocations start-up and the first frames make, counted without failing any.
    const run_result counted = run_once({*on, c.how, 0}, palettes_reached);
    ASSERT_EQ(counted.what.how, ending::never_reached)
        << "without a failure: " << counted.what.detail;
    const std::uint64_t reached = counted.seen.allocations;
    ASSERT_GT(reached, 0u) << "the injector saw no allocation: is it preloaded?";
    // A run that goes another way makes its allocations in another order: the few frames more
    // than counted let the later allocations come in it too.
    const std::uint64_t target_palettes = palettes_reached + 10;

    const auto started = steady::now();
    const std::vector<outcome> outcomes = run_all(*on, c.how, reached, target_palettes);
    const auto took = std::chrono::duration<double>(steady::now() - started).count();

    std::map<ending, std::vector<std::uint64_t>> by_ending;
    std::map<std::pair<ending, std::string>, std::vector<const outcome *>> by_site;
    for (const outcome &o : outcomes) {
        by_ending[o.how].push_back(o.allocation);
        if (!acceptable(o.how) || o.how == ending::library_crash) {
            by_site[{o.how, o.site}].push_back(&o);
        }
    }
    std::cout << c.name << ": allocations 1 to " << reached << " (start-up and " << palettes_reached
              << " palette loads), " << outcomes.size() << " runs in " << took << " s, "
              << runs_at_once << " at once\n";
    for (const auto &[how, numbers] : by_ending) {
        std::cout << "  " << numbers.size() << " " << name_of(how) << "\n";
    }
    for (const auto &[key, runs] : by_site) {
        std::vector<std::uint64_t> numbers;
        for (const outcome *o : runs) {
            numbers.push_back(o->allocation);
        }
        std::cout << "  " << runs.size() << " " << name_of(key.first)
                  << (key.second.empty() ? "" : ": " + key.second) << "\n"
                  << "    allocations " << allocation_list(numbers) << "\n";
        if (key.first == ending::library_crash) {
            std::cout << "    for example allocation " << runs.front()->allocation << ": "
                      << runs.front()->detail << "\n";
        }
    }
    for (const auto &[key, runs] : by_site) {
        if (!acceptable(key.first)) {
            ADD_FAILURE() << runs.size() << " runs " << name_of(key.first)
                          << (key.second.empty() ? "" : ": " + key.second) << "\n  for example "
                          << "allocation " << runs.front()->allocation << ": "
                          << runs.front()->detail;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Memory, AllocationFailure, ::testing::ValuesIn(allocation_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace e2e

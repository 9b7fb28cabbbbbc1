/*
 * Turns the measurements of cycling turns, key runs and first pictures into Markdown tables on
 * standard output. For the cycling tables, raw counts are first added up by thread name over the
 * turns, and only then divided by the summed seconds, so a rate is an average over all the time
 * measured. The key and first-picture tables instead reduce their runs to a median, a minimum and
 * a maximum. Printing the turn table also decides whether palcycle kept step with the vblanks, and
 * the caller needs that result for its list of targets.
 */
#include "figure_tables.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace figures {

namespace {

void add_threads(const std::map<std::string, thread_stats> &from,
                 std::map<std::string, thread_stats> &into) {
    for (const auto &[name, s] : from) {
        // The first turn with a thread of this name creates the entry, which is why the name is
        // set here. A thread missing from some turns still keeps its sum from the others.
        thread_stats &sum = into[name];
        sum.name = name;
        sum += s;
    }
}

// The same share of a core as `core_percent` reports, but worked out from clock ticks, so that the
// two can be compared side by side. At 100 ticks a second, 44 ticks over 22 s are 0.44 s of
// processor time, or 2 %.
double cpu_tick_percent(const thread_stats &s, double seconds) {
    return 100.0 * static_cast<double>(s.cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           seconds;
}

// `columns` counts the number columns after the label. The dashes cover each cell's width plus a
// space on either side: 42 + 2 for the label and 9 + 2 for a number. A change to the widths in the
// row formats must be made here too.
void print_rule(int columns) {
    std::printf("|%s|", std::string(44, '-').c_str());
    for (int i = 0; i < columns; ++i) {
        std::printf("%s|", std::string(11, '-').c_str());
    }
    std::printf("\n");
}

void print_threads(const std::string &whose, const std::map<std::string, thread_stats> &threads,
                   double seconds) {
    for (const auto &[name, s] : threads) {
        const std::string label = whose + ", thread " + name;
        std::printf("| %-42s | %9.2f | %9.2f | %9.1f | %9.1f |\n", label.c_str(),
                    core_percent(s, seconds), cpu_tick_percent(s, seconds),
                    per_second(s.voluntary, seconds), per_second(s.preempted, seconds));
    }
}

}  // namespace

totals add_up(const std::vector<turn> &turns) {
    totals sum;
    for (const turn &t : turns) {
        sum.seconds += t.use.seconds;
        add_threads(t.use.program_threads, sum.program_threads);
        add_threads(t.use.server_threads, sum.server_threads);
    }
    // Made from the merged maps once every turn is in, so the totals agree with the rows of the
    // thread table.
    sum.program = total(sum.program_threads);
    sum.server = total(sum.server_threads);
    return sum;
}

double whole_cost(const totals &t) {
    return core_percent(t.program, t.seconds) + core_percent(t.server, t.seconds);
}

void print_cost_table(const totals &floor, const totals &palcycle) {
    std::printf("| %-42s | %9s | %9s | %9s |\n", "while cycling", "floor", "palcycle", "ratio");
    print_rule(3);
    // `format` is spliced into the line for both values, giving percentages two decimals and rates
    // one, while the ratio keeps two. It must take exactly one double.
    auto row = [](const char *name, double f, double p, const char *format) {
        const std::string line =
            std::string("| %-42s | ") + format + " | " + format + " | %9.2f |\n";
        // A floor figure of zero, quite possible for preemptions, shows a ratio of 0.00 instead of
        // dividing by zero.
        std::printf(line.c_str(), name, f, p, f > 0 ? p / f : 0.0);
    };
    row("program CPU (% of one core)", core_percent(floor.program, floor.seconds),
        core_percent(palcycle.program, palcycle.seconds), "%9.2f");
    row("X server CPU (% of one core)", core_percent(floor.server, floor.seconds),
        core_percent(palcycle.server, palcycle.seconds), "%9.2f");
    row("program + X server (% of one core)", whole_cost(floor), whole_cost(palcycle), "%9.2f");
    row("program wake-ups per second", per_second(floor.program.voluntary, floor.seconds),
        per_second(palcycle.program.voluntary, palcycle.seconds), "%9.1f");
    row("X server wake-ups per second", per_second(floor.server.voluntary, floor.seconds),
        per_second(palcycle.server.voluntary, palcycle.seconds), "%9.1f");
    row("program preemptions per second", per_second(floor.program.preempted, floor.seconds),
        per_second(palcycle.program.preempted, palcycle.seconds), "%9.1f");
}

void print_rounds(const std::vector<turn> &floor_turns, const std::vector<turn> &palcycle_turns) {
    // Turns are paired by their place in the two lists. When one list is shorter, the extra turns
    // of the other are left out here, though they still count in the totals.
    const std::size_t rounds = std::min(floor_turns.size(), palcycle_turns.size());
    std::printf("\nprogram + X server, round by round (%% of one core, floor / palcycle):");
    for (std::size_t i = 0; i < rounds; ++i) {
        // A list of one turn goes through `add_up`, so a single round is worked out just as the
        // main table is.
        const double f = whole_cost(add_up({floor_turns[i]}));
        const double p = whole_cost(add_up({palcycle_turns[i]}));
        std::printf("%s %.2f / %.2f (%.2f)", i == 0 ? "" : ",", f, p, p / f);
    }
    std::printf("\nprogram alone, round by round (%% of one core, floor / palcycle):");
    for (std::size_t i = 0; i < rounds; ++i) {
        const totals f = add_up({floor_turns[i]});
        const totals p = add_up({palcycle_turns[i]});
        const double f_own = core_percent(f.program, f.seconds);
        const double p_own = core_percent(p.program, p.seconds);
        std::printf("%s %.2f / %.2f (%.2f)", i == 0 ? "" : ",", f_own, p_own, p_own / f_own);
    }
    std::printf("\n");
}

void print_thread_table(const totals &floor, const totals &palcycle) {
    std::printf("| %-42s | %9s | %9s | %9s | %9s |\n", "by thread", "CPU %", "stat CPU %",
                "wake-ups/s", "preempt/s");
    print_rule(4);
    print_threads("floor", floor.program_threads, floor.seconds);
    print_threads("X server with the floor", floor.server_threads, floor.seconds);
    print_threads("palcycle", palcycle.program_threads, palcycle.seconds);
    print_threads("X server with palcycle", palcycle.server_threads, palcycle.seconds);
}

// True only if there is at least one palcycle turn and each of them lasted 20 s or more, with
// rotations, presentations and vblanks all equal and no notifications. At 60 Hz a 22 s turn has
// about 1320 of each, and a single missing rotation makes the result false. The floor's rows are
// printed but have no say in it.
bool print_turn_table(const std::vector<turn> &floor_turns,
                      const std::vector<turn> &palcycle_turns) {
    std::printf("| %-42s | %9s | %9s | %9s | %9s | %9s |\n", "each turn", "rotations", "vblanks",
                "presents", "no-shows", "gap (ms)");
    print_rule(5);
    bool all_equal = true;
    auto rows = [&](const char *who, const std::vector<turn> &turns, bool palcycle) {
        for (std::size_t i = 0; i < turns.size(); ++i) {
            const turn &t = turns[i];
            // The cast drops the fraction for the label alone; the 20 s test below uses the full
            // value, so a turn of 19.9 s reads "19 s" and fails.
            const std::string label = std::string(who) + ", turn " + std::to_string(i + 1) + ", " +
                                      std::to_string(static_cast<int>(t.use.seconds)) + " s";
            // The floor's loads are not counted, and its field is left at 0, so a dash is shown in
            // place of a misleading zero.
            const std::string rotations = palcycle ? std::to_string(t.rotations) : "-";
            std::printf("| %-42s | %9s | %9llu | %9llu | %9llu | %9.1f |\n", label.c_str(),
                        rotations.c_str(), static_cast<unsigned long long>(t.vblanks),
                        static_cast<unsigned long long>(t.presentations),
                        static_cast<unsigned long long>(t.notifications), t.longest_gap_ms);
            if (palcycle) {
                all_equal = all_equal && t.use.seconds >= 20 && t.rotations == t.vblanks &&
                            t.presentations == t.vblanks && t.notifications == 0;
            }
        }
    };
    rows("floor", floor_turns, false);
    rows("palcycle", palcycle_turns, true);
    return all_equal && !palcycle_turns.empty();
}

// Expects at least one run, as nothing here handles an empty list; `main` in demo_figures returns
// before printing when there are no key runs.
void print_key_table(const std::vector<key_run> &runs) {
    std::printf("| %-42s | %9s | %9s | %9s |\n", "palcycle's last key", "median", "min", "max");
    print_rule(3);
    // The member pointer picks the field, so each row takes its median on its own. The medians of
    // the two parts need not add up to the first row's: parts of 1, 2, 9 and 9, 1, 2 both have
    // median 2, while their sums 10, 3, 11 have median 10.
    auto row = [&](const char *name, double key_run::*member) {
        std::vector<double> values;
        for (const key_run &r : runs) {
            values.push_back(r.*member);
        }
        const spread s = spread_of(values);
        std::printf("| %-42s | %9.1f | %9.1f | %9.1f |\n", name, s.median, s.min, s.max);
    };
    row("last key to exit (ms)", &key_run::last_key_to_exit_ms);
    row("  last key to the program seeing it (ms)", &key_run::key_seen_ms);
    row("  the program seeing it to exit (ms)", &key_run::teardown_ms);
}

void print_first_picture_table(const std::vector<first_picture_server> &servers) {
    std::printf("| %-42s | %9s | %9s | %9s |\n", "palcycle's first picture, from launch (ms)",
                "median", "min", "max");
    print_rule(3);
    auto row = [](const std::string &name, const std::vector<first_picture_times> &runs,
                  double first_picture_times::*member) {
        std::vector<double> values;
        for (const first_picture_times &r : runs) {
            // A negative time is left out, while zero counts. This is done field by field, so a
            // row can rest on fewer runs than the number in its server's heading.
            if (r.*member >= 0) {
                values.push_back(r.*member);
            }
        }
        // With no usable time the row shows dashes, and `spread_of` is not called on an empty
        // list.
        if (values.empty()) {
            std::printf("| %-42s | %9s | %9s | %9s |\n", name.c_str(), "-", "-", "-");
            return;
        }
        const spread s = spread_of(values);
        std::printf("| %-42s | %9.1f | %9.1f | %9.1f |\n", name.c_str(), s.median, s.min, s.max);
    };
    for (const first_picture_server &server : servers) {
        const std::string name = server.name + ", " + std::to_string(server.runs.size()) + " runs";
        row(name + ": window mapped", server.runs, &first_picture_times::mapped_ms);
        row("  first presentation sent", server.runs, &first_picture_times::presented_ms);
        row("  its completion, by the server's stamp", server.runs,
            &first_picture_times::completed_ms);
        row("  stripes read back from the screen", server.runs, &first_picture_times::read_back_ms);
    }
}

}  // namespace figures

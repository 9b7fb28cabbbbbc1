/*
 * Reads each thread's processor time and context switches from /proc and turns two readings into
 * the work done between them. A meter keeps the first reading of both processes, and finishing it
 * takes the second without changing the first. Readings are matched by thread id, but the results
 * are keyed by name.
 */
#include "process_stats.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "harness.h"

namespace figures {

namespace {

// A file that cannot be opened gives an empty string.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

thread_stats read_thread(const std::string &task) {
    thread_stats t;
    t.name = read_text(task + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') {
        t.name.pop_back();
    }
    t.cpu_ticks = e2e::stat_cpu_ticks(e2e::stat_fields(task + "/stat"));
    // Only the first number, the time spent running, is taken.
    std::istringstream(read_text(task + "/schedstat")) >> t.cpu_ns;
    std::istringstream status(read_text(task + "/status"));
    for (std::string line; std::getline(status, line);) {
        // Matched from the start of the line, since the nonvoluntary label contains this one.
        if (line.starts_with("voluntary_ctxt_switches:")) {
            t.voluntary = std::stoll(line.substr(line.find(':') + 1));
        } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
            t.preempted = std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return t;
}

}  // namespace

process_stats read_process(pid_t pid) {
    process_stats out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        // A process that is already gone gives an empty map.
        return out;
    }
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            out[std::atoi(entry->d_name)] = read_thread(tasks + "/" + entry->d_name);
        }
    }
    closedir(dir);
    return out;
}

// Threads sharing a name are summed: two workers that gained 5 and 7 ticks give one entry of 12. A
// thread that ended before the second reading is left out.
std::map<std::string, thread_stats> difference(const process_stats &before,
                                               const process_stats &after, pid_t pid) {
    std::map<std::string, thread_stats> out;
    for (const auto &[tid, a] : after) {
        const auto b = before.find(tid);
        thread_stats d = a;
        // A thread started since the first reading has nothing to subtract, so its whole count
        // belongs to the span.
        if (b != before.end()) {
            d -= b->second;
        }
        const std::string name = tid == pid ? "main" : a.name;
        thread_stats &sum = out[name];
        sum.name = name;
        sum += d;
    }
    return out;
}

thread_stats total(const std::map<std::string, thread_stats> &threads) {
    thread_stats sum;
    for (const auto &[name, t] : threads) {
        sum += t;
    }
    return sum;
}

usage_meter::usage_meter(pid_t program, pid_t server)
    : program_(program),
      server_(server),
      program_before_(read_process(program)),
      server_before_(read_process(server)),
      start_(std::chrono::steady_clock::now()) {}

span_usage usage_meter::finish() const {
    const process_stats program_after = read_process(program_);
    const process_stats server_after = read_process(server_);
    const auto end = std::chrono::steady_clock::now();
    span_usage use;
    use.seconds = seconds_between(start_, end);
    use.program_threads = difference(program_before_, program_after, program_);
    use.server_threads = difference(server_before_, server_after, server_);
    return use;
}

// Needs at least one value. Sorts its own copy; an even count takes the mean of the middle two, so
// 9, 1, 4, 2 gives a median of 3.
spread spread_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

const char *verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace figures

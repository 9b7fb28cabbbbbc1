// The kernel's accounting of a process and its threads, and the small statistics both benchmark
// programs print their figures with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace figures {

struct thread_stats {
    std::string name;
    long long cpu_ns = 0;     // time on a processor, exact, from schedstat
    long long cpu_ticks = 0;  // user + system from stat, sampled at the kernel's tick
    long long voluntary = 0;
    long long preempted = 0;

    // The counts only; the name stays.
    thread_stats &operator+=(const thread_stats &o) {
        cpu_ns += o.cpu_ns;
        cpu_ticks += o.cpu_ticks;
        voluntary += o.voluntary;
        preempted += o.preempted;
        return *this;
    }
    thread_stats &operator-=(const thread_stats &o) {
        cpu_ns -= o.cpu_ns;
        cpu_ticks -= o.cpu_ticks;
        voluntary -= o.voluntary;
        preempted -= o.preempted;
        return *this;
    }
};

// Every thread of a process, by thread id.
using process_stats = std::map<int, thread_stats>;
process_stats read_process(pid_t pid);

// What each thread (by name, the first thread named "main") did between two readings.
std::map<std::string, thread_stats> difference(const process_stats &before,
                                               const process_stats &after, pid_t pid);
thread_stats total(const std::map<std::string, thread_stats> &threads);

// What a program and the server showing it (the X server or the compositor) each did, thread by
// thread, over one span.
struct span_usage {
    double seconds = 0;
    std::map<std::string, thread_stats> program_threads;
    std::map<std::string, thread_stats> server_threads;
};

// Reads both processes when made and again at `finish`, each time the program first, then the
// server, then the clock, so that the span is the one between the readings.
class usage_meter {
  public:
    usage_meter(pid_t program, pid_t server);
    [[nodiscard]] span_usage finish() const;

  private:
    pid_t program_;
    pid_t server_;
    process_stats program_before_;
    process_stats server_before_;
    std::chrono::steady_clock::time_point start_;
};

inline double seconds_between(std::chrono::steady_clock::time_point a,
                              std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

inline double ms_between(std::chrono::steady_clock::time_point a,
                         std::chrono::steady_clock::time_point b) {
    return 1000 * seconds_between(a, b);
}

inline double per_second(long long count, double seconds) {
    return static_cast<double>(count) / seconds;
}

// Processor time as a share of one core over `seconds`, in per cent.
inline double core_percent(const thread_stats &s, double seconds) {
    return 100.0 * static_cast<double>(s.cpu_ns) / 1e9 / seconds;
}

struct spread {
    double median, min, max;
};
spread spread_of(std::vector<double> values);

// How a target fared, as the figures print it.
const char *verdict(bool met);

}  // namespace figures

// The kernel's accounting of a process and its threads, and the small statistics both benchmark
// programs print their figures with.
#pragma once

#include <sys/types.h>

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

struct spread {
    double median, min, max;
};
spread spread_of(std::vector<double> values);

// How a target fared, as the figures print it.
const char *verdict(bool met);

}  // namespace figures

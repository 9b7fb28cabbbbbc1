/*
 * Launches the demo binary as a child process and reads its state from /proc. Signals, waiting and
 * stderr go through the owned process object, while children and CPU time come from files named by
 * its pid. CPU time and liveness share one stat parser, which gives an empty list for an
 * unreadable file, so its users check for that before indexing.
 */
#include "demo_process.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace e2e {

scratch_home::scratch_home(const std::string &allegro_config) : dir_("palcycle-home") {
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // program can read it.
    std::ofstream(path() + "/.allegrorc") << allegro_config;
}

demo_process::demo_process(const std::optional<std::string> &display,
                           const launch_options &options) {
    launch_plan plan = x_client_plan({PALCYCLE_BINARY}, display, options);
    plan.out = stream::inherit();
    plan.err = stream::capture();
    program_ = std::make_unique<process>(plan);
}

demo_process::~demo_process() = default;

pid_t demo_process::pid() const { return program_->pid(); }

bool demo_process::send(int signal_number) { return program_->send(signal_number); }

bool demo_process::running() { return program_->running(); }

exit_status demo_process::wait_for_exit(milliseconds limit) { return program_->wait(limit); }

std::string demo_process::stderr_text() { return program_->stderr_text(); }

std::vector<pid_t> demo_process::children() const {
    // The kernel lists children per thread; this is the main thread's list, its thread id being
    // the pid.
    const std::string task = "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid());
    std::ifstream list(task + "/children");
    std::vector<pid_t> out;
    for (pid_t child = 0; list >> child;) {
        out.push_back(child);
    }
    return out;
}

std::vector<std::string> stat_fields(const std::string &stat_path) {
    std::ifstream stat(stat_path);
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces.
    const auto end_of_name = text.rfind(')');
    std::vector<std::string> fields;
    if (end_of_name == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(end_of_name + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

long long stat_cpu_ticks(const std::vector<std::string> &fields) {
    // utime and stime are fields 14 and 15 of the file; the state, the first here, is field 3.
    constexpr std::size_t utime = 14 - 3;
    constexpr std::size_t stime = 15 - 3;
    // Index 12 needs thirteen fields; an ended process's empty list counts as 0.
    if (fields.size() <= stime) {
        return 0;
    }
    return std::stoll(fields[utime]) + std::stoll(fields[stime]);
}

bool process_alive(pid_t pid) {
    const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    // A zombie keeps its stat file until it is reaped, so a readable file is not enough.
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

std::chrono::microseconds demo_process::cpu_time() const {
    const long long ticks = stat_cpu_ticks(stat_fields("/proc/" + std::to_string(pid()) + "/stat"));
    // Multiplying first keeps fractions of a second: 3 ticks at 100 per second give 30000, not 0.
    return std::chrono::microseconds(ticks * 1'000'000 / sysconf(_SC_CLK_TCK));
}

}  // namespace e2e

/*
 * Starts a program with the tracer library preloaded, on the given X display and with the trace
 * file's path in its environment, where the tracer looks for it. A null argument leaves the path
 * alone in argv.
 */
#include "traced_program.h"

#include "trace_log.h"

namespace figures {

namespace {

e2e::launch_plan traced_plan(const char *path, const char *argument, const std::string &display,
                             const std::string &trace_path) {
    e2e::launch_plan plan;
    plan.argv = {path};
    if (argument != nullptr) {
        plan.argv.emplace_back(argument);
    }
    plan.env = e2e::own_environment_with(
        {{"DISPLAY", display}, {"LD_PRELOAD", TRACE_LIBRARY}, {trace::file_variable, trace_path}});
    // Only its output is silenced: what it complains of still reaches the benchmark's stderr.
    plan.in = e2e::stream::inherit();
    plan.err = e2e::stream::inherit();
    return plan;
}

}  // namespace

traced_program::traced_program(const char *path, const char *argument, const std::string &display,
                               const std::string &trace_path)
    : process_(traced_plan(path, argument, display, trace_path)) {}

// A zero code is not enough by itself: the status must also say that the program exited and that
// no signal ended it.
bool traced_program::exits_cleanly_within(std::chrono::milliseconds limit) {
    const e2e::exit_status status = process_.wait(limit);
    return status.exited && status.signal == 0 && status.code == 0;
}

}  // namespace figures

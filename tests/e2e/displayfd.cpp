/*
 * Launches an X server and turns the first line of its output into a display name, "5" becoming
 * ":5".
 */
#include "displayfd.h"

namespace e2e {

std::string start_with_displayfd(launch_plan plan, std::unique_ptr<process> &server,
                                 std::chrono::milliseconds limit) {
    // Goes right after argv[0]; descriptor 1 is the stdout captured below.
    plan.argv.insert(plan.argv.begin() + 1, {"-displayfd", "1"});
    plan.out = stream::capture();
    server = std::make_unique<process>(plan);
    const auto number = server->read_line(limit);
    return number && !number->empty() ? ":" + *number : "";
}

}  // namespace e2e

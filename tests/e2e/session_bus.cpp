/*
 * Runs a private dbus-daemon on a socket in the runtime directory and opens sd-bus connections to
 * it. The constructor writes the configuration, starts the daemon and waits for its socket; if a
 * step fails it leaves the reason in `problem_`, and connect then refuses at once. The same
 * `address_` goes to the daemon's command line and to each client, so the two cannot differ.
 */
#include "session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace e2e {

namespace {

using namespace std::chrono_literals;

// False for a path that does not exist yet, which is the usual answer while the daemon starts.
bool is_socket(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The desktop's usual session configuration, and one addition: the bus's user alone may
// connect by default, while the tests, run as root, must talk to the compositor on it too.
std::string write_configuration(const std::string &runtime_dir) {
    // The added policy stands after the include because later D-Bus rules override earlier ones.
    const std::string path = runtime_dir + "/session-bus.conf";
    std::ofstream file(path);
    file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <include>/usr/share/dbus-1/session.conf</include>\n"
            "  <policy context=\"default\"><allow user=\"root\"/></policy>\n"
            "</busconfig>\n";
    return file ? path : "";
}

}  // namespace

session_bus::session_bus(const std::optional<account> &as, const std::string &runtime_dir,
                         std::chrono::milliseconds limit)
    : address_("unix:path=" + runtime_dir + "/bus") {
    const std::string configuration = write_configuration(runtime_dir);
    if (configuration.empty()) {
        problem_ = "cannot write the session bus's configuration in " + runtime_dir;
        return;
    }
    launch_plan plan;
    // With --nofork the daemon stays the process started here, so running(), stderr_text() and
    // stop() speak of the daemon itself and not of a parent that has already ended.
    plan.argv = {"dbus-daemon", "--config-file=" + configuration, "--nofork", "--nopidfile",
                 "--nosyslog",  "--address=" + address_};
    plan.env = {{"XDG_RUNTIME_DIR", runtime_dir}, {"HOME", runtime_dir}, {"PATH", "/usr/bin:/bin"}};
    plan.as = as;
    // Kept for the message below when the daemon ends at start.
    plan.err = stream::capture();
    try {
        daemon_ = std::make_unique<process>(plan);
    } catch (const std::exception &error) {
        problem_ = std::string("cannot start dbus-daemon: ") + error.what();
        return;
    }
    const std::string socket = runtime_dir + "/bus";
    // The steady clock keeps the limit true if the system's time is changed. With pauses of 5 ms,
    // a limit of one second allows about 200 looks at most.
    for (const auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        if (is_socket(socket)) {
            return;
        }
        if (!daemon_->running()) {
            problem_ = "dbus-daemon ended at start: " + daemon_->stderr_text();
            return;
        }
    }
    // The daemon is not stopped here; it stays in `daemon_` until stop() or the destructor.
    problem_ = "dbus-daemon made no socket at " + socket;
}

session_bus::~session_bus() { stop(); }

// Dropping the process makes a second call do nothing, so the destructor can follow an explicit
// stop, and connect reports no session bus afterwards.
void session_bus::stop() {
    if (daemon_) {
        daemon_->stop(2'000ms);
        daemon_.reset();
    }
}

bus_connection session_bus::connect(std::string *why) const {
    // sd-bus returns errors as negative errno values, hence the minus sign for strerror; the
    // ENOTCONN below is passed negated to fit.
    auto fail = [why](const std::string &what, int error) {
        if (why != nullptr) {
            *why = what + ": " + std::strerror(-error);
        }
        return bus_connection();
    };
    if (!problem_.empty() || !daemon_) {
        return fail("no session bus", -ENOTCONN);
    }
    sd_bus *raw = nullptr;
    if (const int error = sd_bus_new(&raw); error < 0) {
        return fail("sd_bus_new", error);
    }
    bus_connection bus(raw);
    if (const int error = sd_bus_set_address(bus.get(), address_.c_str()); error < 0) {
        return fail("sd_bus_set_address", error);
    }
    // Has to be set before sd_bus_start: it makes sd-bus send Hello, and without that there is no
    // unique name to ask for below.
    sd_bus_set_bus_client(bus.get(), 1);
    if (const int error = sd_bus_start(bus.get()); error < 0) {
        return fail("cannot connect to " + address_, error);
    }
    // Connecting is done only when the bus has answered Hello; a refused user shows here.
    const char *unique = nullptr;
    if (const int error = sd_bus_get_unique_name(bus.get(), &unique); error < 0) {
        return fail("the session bus did not take the connection", error);
    }
    return bus;
}

}  // namespace e2e

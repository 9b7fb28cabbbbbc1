// A private session bus for a test's desktop: its own dbus-daemon, run as the desktop's user in
// the desktop's runtime directory, at an address known before it starts, and ended by the PID
// it was started with. dbus-run-session would do the same but, when it is ended, leaves its
// daemon and everything on it running without a parent.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "process.h"

namespace e2e {

// An sd-bus connection, closed (after what it has queued is sent) when this goes.
struct bus_connection_closer {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
using bus_connection = std::unique_ptr<sd_bus, bus_connection_closer>;

class session_bus {
  public:
    // Starts the daemon as `as` (or as this process's user when empty), listening on
    // `runtime_dir`/bus, and waits up to `limit` for its socket.
    session_bus(const std::optional<account> &as, const std::string &runtime_dir,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5'000));
    ~session_bus();
    session_bus(const session_bus &) = delete;
    session_bus &operator=(const session_bus &) = delete;

    // Empty once it listens; otherwise why it does not.
    [[nodiscard]] const std::string &problem() const { return problem_; }
    // For DBUS_SESSION_BUS_ADDRESS: unix:path=<runtime_dir>/bus.
    [[nodiscard]] const std::string &address() const { return address_; }
    [[nodiscard]] pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

    // A connection from this process, registered with the bus (Hello done); null, with the
    // reason in `why`, when it cannot be made.
    bus_connection connect(std::string *why = nullptr) const;

    // SIGTERM to the daemon's own PID, SIGKILL if it lingers; everything connected to it sees
    // the bus go.
    void stop();

  private:
    std::string address_;
    std::string problem_;
    std::unique_ptr<process> daemon_;
};

}  // namespace e2e

// GNOME's compositor, mutter 43, headless, for the Wayland harness: mutter with its own
// Xwayland, on a private session bus with PipeWire beside it, all as the desktop's user. Keys go
// through its remote-desktop interface and pictures come through its screen cast, both on one
// D-Bus connection that lives as long as mutter: mutter ends a session when the connection that
// made it goes.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "evdev_keys.h"
#include "process.h"
#include "screen_colours.h"
#include "session_bus.h"

namespace wl_e2e {

// Empty when this machine has mutter and everything its cases need; otherwise what is missing.
std::string why_mutter_unavailable();

class mutter_session {
  public:
    // mutter with one virtual monitor of `width` x `height`, in `runtime_dir`, run as `as`.
    mutter_session(const std::string &runtime_dir, const std::optional<e2e::account> &as, int width,
                   int height);
    ~mutter_session();
    mutter_session(const mutter_session &) = delete;
    mutter_session &operator=(const mutter_session &) = delete;

    // Empty once mutter, its Xwayland and both sessions are up; otherwise why not.
    [[nodiscard]] const std::string &problem() const { return problem_; }
    [[nodiscard]] const std::string &socket() const { return socket_; }
    // The X display mutter's Xwayland has, and the cookie file X clients need for it.
    [[nodiscard]] const std::string &x_display() const { return x_display_; }
    [[nodiscard]] const std::string &xauthority() const { return xauthority_; }
    [[nodiscard]] pid_t pid() const { return mutter_ ? mutter_->pid() : -1; }

    // Ends mutter abruptly, as a crash would; its Xwayland goes with its Wayland connection.
    void kill_now();

    // One key of the session's virtual keyboard, by its evdev code.
    bool key(unsigned code, bool pressed) const;
    // Pressed, then released.
    bool tap(unsigned code) const;
    // The monitor as mutter shows it, read from the screen cast's PipeWire stream.
    [[nodiscard]] std::optional<screen_colours::screenshot> capture() const;
    // The end of mutter's log, for failure messages.
    [[nodiscard]] std::string log_tail() const;

  private:
    void start(const std::optional<e2e::account> &as);
    std::unique_ptr<e2e::process> start_in_session(const std::optional<e2e::account> &as,
                                                   const std::string &program,
                                                   std::vector<std::string> arguments,
                                                   const std::string &log);
    bool wait_for_mutter();
    bool open_sessions();
    bool wait_for_xwayland();
    static void remove_x_files_left_by(pid_t mutter);
    bool call_session(const char *method, const char *signature, unsigned value, int flag) const;

    std::string runtime_dir_;
    int width_;
    int height_;
    std::string socket_;
    std::string x_display_;
    std::string xauthority_;
    std::string problem_;
    std::string remote_desktop_;  // the session's object path
    std::uint32_t node_ = 0;      // the screen cast's PipeWire node
    std::optional<e2e::account> as_;
    // Declared in the order they start, so that each goes before what it runs on.
    std::unique_ptr<e2e::session_bus> bus_;
    std::unique_ptr<e2e::process> pipewire_;
    std::unique_ptr<e2e::process> wireplumber_;
    std::unique_ptr<e2e::process> mutter_;
    e2e::bus_connection connection_;
};

}  // namespace wl_e2e

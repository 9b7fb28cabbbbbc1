// KDE's compositor for the Wayland harness: kwin_wayland 5.27 on its virtual backend, with its
// Xwayland, on a private session bus, all as the desktop's user. Keys go in through kwin's
// fake-input protocol, pictures come back through its ScreenShot2 service and what it knows of
// its windows through its scripting service, both on the session bus.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "evdev_keys.h"
#include "process.h"
#include "screen_colours.h"
#include "session_bus.h"

namespace wl_e2e {

// One key going down or up, by its evdev code (linux/input-event-codes.h).
struct key_event {
    int code = 0;
    bool pressed = true;
};

// A key pressed and released.
std::vector<key_event> tap(int code);

// Empty when this machine has kwin_wayland and what the harness uses beside it.
std::string why_kwin_unavailable();

class kwin_session {
  public:
    // The helper programs are copies the desktop's user may run (compositor::install).
    struct helpers {
        std::string keys;        // e2e_kwin_keys
        std::string idle_watch;  // e2e_idle_watch
    };
    kwin_session(std::string runtime_dir, std::string socket, helpers programs,
                 std::unique_ptr<e2e::session_bus> bus, std::string x_display);
    ~kwin_session();
    kwin_session(const kwin_session &) = delete;
    kwin_session &operator=(const kwin_session &) = delete;

    // The X display of kwin's Xwayland, ":N".
    [[nodiscard]] const std::string &x_display() const { return x_display_; }

    // Through a fresh fake-input client, in order; false if kwin did not take them.
    [[nodiscard]] bool keys(const std::vector<key_event> &events) const;
    // The whole of `output` ("Virtual-0") in device pixels, as kwin composites it.
    [[nodiscard]] std::optional<screen_colours::screenshot> capture(
        const std::string &output, std::string *why = nullptr) const;
    // A watcher of the seat's idleness through ext_idle_notifier_v1, with this timeout: its
    // stdout says "ready" once it watches, then "idled" and "resumed" as kwin says them.
    [[nodiscard]] std::unique_ptr<e2e::process> watch_idle(std::chrono::milliseconds timeout) const;
    // Runs `source` as a KWin script and gives the lines it print()ed, once its last statement
    // has run; nullopt, with the reason in `why`, if it did not run in time.
    [[nodiscard]] std::optional<std::vector<std::string>> script(const std::string &source,
                                                                 std::string *why = nullptr) const;

  private:
    std::string runtime_dir_;
    std::string socket_;
    helpers programs_;
    std::unique_ptr<e2e::session_bus> bus_;
    e2e::bus_connection connection_;
    std::string x_display_;
    mutable int scripts_run_ = 0;
};

}  // namespace wl_e2e

// The session's screen saver kept away while the demo is shown, by asking it on the session bus
// (org.freedesktop.ScreenSaver, which GNOME, KDE and Xfce serve). Where there is no session
// bus, nobody on it answers, or anything fails, the screen saver is simply not asked: the demo
// runs on as if nothing had happened. Nothing here knows a window system.
#pragma once

namespace session_bus {

class screen_saver_inhibitor {
  public:
    screen_saver_inhibitor() = default;
    ~screen_saver_inhibitor() { release(); }
    screen_saver_inhibitor(const screen_saver_inhibitor &) = delete;
    screen_saver_inhibitor &operator=(const screen_saver_inhibitor &) = delete;

    // Starts asking, on a thread of its own, and returns at once: nothing waits on the bus.
    // Asks once; a second call changes nothing.
    void ask();
    // Lets the screen saver back: waits a moment at most for the release to be sent. The bus
    // lets go of the inhibition with the connection all the same, however the process ends.
    void release();

    struct asking;

  private:
    asking *asking_ = nullptr;
};

}  // namespace session_bus

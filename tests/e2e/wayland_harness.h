// Runs the real program on a private headless Wayland compositor, both as user nobody, and looks
// at it the way a person would: the compositor's own screenshots, and keys typed through the
// virtual-keyboard protocol.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "screen_colours.h"
#include "skip.h"

namespace wl_e2e {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// sway's headless backend draws its outputs on a timer and reports no presentation; on its X11
// backend inside a private Xvfb, each output is an X window whose frames Xvfb's Present
// counts, so every frame it shows has a refresh sequence.
// mutter is GNOME's compositor, headless, with its own Xwayland (mutter_session.h);
// kwin: KDE's compositor, kwin_session.h.
enum class compositor_kind { sway, sway_on_x11, weston, mutter, kwin };

const char *name_of(compositor_kind kind);
// How a test's parameter names it.
void PrintTo(compositor_kind kind, std::ostream *os);
// Empty when this machine can run the kind with its helpers (grim, swaymsg, wtype for sway);
// otherwise why not.
std::string why_unavailable(compositor_kind kind);

#define SKIP_UNLESS_COMPOSITOR_AVAILABLE(kind) \
    SKIP_UNLESS_AVAILABLE(::wl_e2e::why_unavailable(kind))

class mutter_session;

struct compositor_options {
    int outputs = 1;  // sway only; all the same size, side by side
    int width = 1920;
    int height = 1080;
    double scale = 1;  // of the first output
};

// Colours and screenshots, shared with the X11 harness.
using screen_colours::decoded;
using screen_colours::rgb8;
using screen_colours::screenshot;

struct ran {
    int status = -1;  // the exit code, -1 when it did not exit normally in time
    std::string out;
};

class kwin_session;

// A headless compositor run as nobody, with a private runtime directory that holds its socket,
// its configuration and a copy of the program.
class compositor {
  public:
    explicit compositor(compositor_kind kind, const compositor_options &options = {});
    ~compositor();
    compositor(const compositor &) = delete;
    compositor &operator=(const compositor &) = delete;

    // Empty once it answers; otherwise why it did not start.
    [[nodiscard]] const std::string &problem() const { return problem_; }
    [[nodiscard]] const std::string &runtime_dir() const { return runtime_dir_; }
    [[nodiscard]] const std::string &socket() const { return socket_; }
    [[nodiscard]] pid_t pid() const;
    // The name sway gives its output k (from 1).
    [[nodiscard]] std::string output_name(int k = 1) const;
    // Ends it abruptly, as a crash would.
    void kill_now();
    // Stops it answering, and lets it go on.
    void pause() const;
    void resume() const;

    // kwin's own ways in, for kwin alone; null on the others.
    [[nodiscard]] const kwin_session *kwin() const { return kwin_.get(); }

    // Runs a helper as nobody in the session, with its output collected.
    ran run(const std::vector<std::string> &argv, milliseconds limit = milliseconds(10'000)) const;
    ran swaymsg(const std::string &command) const;
    // Types through wtype: its arguments as wtype takes them.
    bool type(const std::vector<std::string> &wtype_arguments) const;
    // A copy of the program at `path` that nobody may run, in the runtime directory.
    [[nodiscard]] std::string install(const std::string &path) const;
    // The output as the compositor shows it, in device pixels.
    [[nodiscard]] std::optional<screenshot> capture(const std::string &output) const;
    // Just one area of the whole layout, which grim reads back much faster.
    [[nodiscard]] std::optional<screenshot> capture_area(int x, int y, int width, int height) const;
    // mutter's keys, pictures and Xwayland; null for the other kinds.
    [[nodiscard]] mutter_session *mutter() const { return mutter_.get(); }

  private:
    void start_sway(const compositor_options &options);
    // The X server sway_on_x11 shows its outputs on; its display, or "" with problem_ set.
    std::string start_xvfb(const compositor_options &options);
    void start_weston(const compositor_options &options);
    void start_mutter(const compositor_options &options);  // in mutter_session.cpp
    void start_kwin(const compositor_options &options);    // kwin_session.cpp
    bool wait_for_socket();

    compositor_kind kind_;
    std::string runtime_dir_;
    std::unique_ptr<e2e::process> xvfb_;  // what sway_on_x11 shows its outputs on
    std::unique_ptr<e2e::process> server_;
    // A virtual keyboard held for the compositor's life, as a real one would be: without it
    // the seat would gain a keyboard only with each wtype, and lose its first keys to the race.
    std::unique_ptr<e2e::process> keyboard_;
    std::unique_ptr<mutter_session> mutter_;
    std::string socket_;
    std::string swaysock_;
    std::string problem_;
    std::unique_ptr<kwin_session> kwin_;
};

using e2e::exit_status;

// The program under test, as nobody, in the compositor's session with DISPLAY unset; its
// stderr collected. `allegro_config`, if not empty, is the library's configuration file;
// `program`, if not empty, a program to run instead, as compositor::install gives it.
class demo {
  public:
    explicit demo(const compositor &on,
                  const std::vector<std::pair<std::string, std::string>> &environment = {},
                  const std::string &allegro_config = "", const std::string &program = "");
    ~demo();
    demo(const demo &) = delete;
    demo &operator=(const demo &) = delete;

    [[nodiscard]] pid_t pid() const;
    // Sends it a signal while it has not been collected; false once it has.
    bool send(int signal_number);
    exit_status wait_for_exit(milliseconds limit);
    [[nodiscard]] bool running();
    std::string stderr_text();

  private:
    std::unique_ptr<e2e::process> program_;
};

// Where the 640x480 picture must be on an output, in device pixels; scale 0 for shrunk.
struct placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int scale = 0;
};

enum class picture { stripes, rings };

// Reads the picture back at `where`: every source pixel an exact block of the palette colour
// the rules give it, black all around.
decoded decode(const screenshot &shot, const placement &where, picture kind);
// Screenshots until one decodes; the last failure when none does in time.
decoded wait_for(const compositor &on, const std::string &output, const placement &where,
                 picture kind, milliseconds limit);

}  // namespace wl_e2e

// The first picture as a user sees it: a few pixels of the picture read back from the root
// window, from just before the program is started until they show the stripes' colours, and
// what happened on the way there (the window mapped, the first presentation sent, and when the
// server says it completed).
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/picture_fit.h"

namespace figures {

class trace_file;
class traced_program;

// Each from the moment just before the program was started, in ms; negative for what did not
// happen.
struct first_picture_times {
    double mapped_ms = -1;     // the program's window seen mapped on the root window
    double presented_ms = -1;  // its first presentation sent (the tracer's time)
    double completed_ms = -1;  // the server's stamp of its completion
    double read_back_ms = -1;  // the stripes read back from the screen
};

// Another client of the program's server that watches the root window from before the program
// starts: its children being mapped, and the pixels where the program puts the picture.
class first_picture_watch {
  public:
    explicit first_picture_watch(const std::string &display);

    // Watches `program`, just started, until its stripes are read back or `limit` has passed
    // since its start; nothing if they never were. The tracer's `trace` gives its presentations.
    std::optional<first_picture_times> watch(const traced_program &program, const trace_file &trace,
                                             std::chrono::milliseconds limit);

    // Whether the column of pixels read back shows the stripes.
    bool showing_stripes();

  private:
    struct disconnect {
        void operator()(xcb_connection_t *c) const;
    };

    // True once a window has been mapped on the root since the last call to watch().
    bool window_mapped();

    std::unique_ptr<xcb_connection_t, disconnect> connection_;
    xcb_window_t root_ = 0;
    display::picture_fit fit_;
};

// Runs palcycle `runs` times on `display`, each ended by a signal once its picture is read
// back; the runs that showed it.
std::vector<first_picture_times> time_first_pictures(const std::string &display, int runs);

}  // namespace figures

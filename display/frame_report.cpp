/*
 * Turns the figures gathered by a backend into one line of name=value pairs and passes it to say,
 * which adds the prefix and the newline. The environment is read afresh on each call, and nothing
 * is kept between calls.
 */
#include "display/frame_report.h"

#include <cstdlib>
#include <utility>

#include "display/messages.h"

namespace display {

namespace {

using figure = std::pair<const char *, unsigned long long>;

}  // namespace

bool frame_report_wanted() {
    // Setting the variable to 0 still asks for the report: the value only has to have a first
    // character.
    const char *value = std::getenv("PALCYCLE_FRAME_REPORT");
    return value != nullptr && *value != '\0';
}

std::string frame_report_text(const frame_figures &f) {
    // A field added to frame_figures reaches the line only once it has a row here.
    const figure figures[] = {{"palettes", f.palettes},
                              {"frames_on_display", f.frames_on_display},
                              {"frames_on_clock", f.frames_on_clock},
                              {"first_frame_sequence", f.first_frame_sequence},
                              {"last_frame_sequence", f.last_frame_sequence},
                              {"committed", f.committed},
                              {"presented", f.presented},
                              {"skipped", f.skipped},
                              {"unanswered", f.unanswered},
                              {"drawings", f.drawings},
                              {"first_sequence", f.first_sequence},
                              {"last_sequence", f.last_sequence},
                              {"presented_span_ns", f.presented_span_ns},
                              {"refresh_ns", f.refresh_ns},
                              {"irregular_steps", f.irregular_steps},
                              {"steady_refreshes", f.steady_refreshes},
                              {"steady_palettes", f.steady_palettes},
                              {"first_picture_committed_ns", f.first_picture_committed_ns},
                              {"first_picture_shown_ns", f.first_picture_shown_ns},
                              {"clock_id", f.clock_id}};
    std::string text = "frames:";
    // Each pair brings its own leading blank, so none trails: three palettes begin the line as
    // "frames: palettes=3 frames_on_display=0".
    for (const auto &[name, value] : figures) {
        text += ' ';
        text += name;
        text += '=';
        text += std::to_string(value);
    }
    return text;
}

void report_frames(const frame_figures &figures) {
    // Checked first, so that a run without the report builds no string.
    if (frame_report_wanted()) {
        say(frame_report_text(figures).c_str());
    }
}

}  // namespace display

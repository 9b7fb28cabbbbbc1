/*
 * Turns the frame report's line into a struct of numbers and accepts it only when it is complete.
 * parse_frame_report cuts out the text between the marker and the end of the line, splits it at
 * whitespace and gives each word to read_figure, which finds the name in the figures table and
 * stores the number through the member pointer there. The set of names seen catches a repeated
 * figure during the reading and a left-out one after it. The first problem ends the reading with
 * found still false.
 */
#include "frame_report.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

namespace e2e {

namespace {

using figure = std::pair<const char *, unsigned long long frame_report::*>;

// Every figure the line must hold, each once.
const figure figures[] = {{"palettes", &frame_report::palettes},
                          {"frames_on_display", &frame_report::frames_on_display},
                          {"frames_on_clock", &frame_report::frames_on_clock},
                          {"first_frame_sequence", &frame_report::first_frame_sequence},
                          {"last_frame_sequence", &frame_report::last_frame_sequence},
                          {"committed", &frame_report::committed},
                          {"presented", &frame_report::presented},
                          {"skipped", &frame_report::skipped},
                          {"unanswered", &frame_report::unanswered},
                          {"drawings", &frame_report::drawings},
                          {"first_sequence", &frame_report::first_sequence},
                          {"last_sequence", &frame_report::last_sequence},
                          {"presented_span_ns", &frame_report::presented_span_ns},
                          {"refresh_ns", &frame_report::refresh_ns},
                          {"irregular_steps", &frame_report::irregular_steps},
                          {"steady_refreshes", &frame_report::steady_refreshes},
                          {"steady_palettes", &frame_report::steady_palettes},
                          {"first_picture_committed_ns", &frame_report::first_picture_committed_ns},
                          {"first_picture_shown_ns", &frame_report::first_picture_shown_ns},
                          {"clock_id", &frame_report::clock_id}};

// A linear search that gives nullptr for a name outside the table, which read_figure reports as an
// unknown figure.
const figure *figure_named(const std::string &name) {
    for (const figure &f : figures) {
        if (name == f.first) {
            return &f;
        }
    }
    return nullptr;
}

// A whole decimal number, nothing before or after it.
bool read_number(const std::string &text, unsigned long long &value) {
    // strtoull by itself would take leading spaces, a sign and trailing characters, so "-8" and
    // "8x" have to be turned away before it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // strtoull tells of overflow through errno and does not clear it on success, so an old value
    // must not be left standing: 18446744073709551616 is refused by this test alone.
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// Reads "name=value" into `r`; what is wrong with it, or "".
std::string read_figure(const std::string &word, std::set<std::string> &seen, frame_report &r) {
    const auto equals = word.find('=');
    const std::string name = word.substr(0, equals);
    // Without an equals sign, substr gives the whole word, so a bare "skipped" would be found in
    // the table; the test for npos keeps it out.
    const figure *f = equals == std::string::npos ? nullptr : figure_named(name);
    if (f == nullptr) {
        return "\"" + word + "\" is no figure of the report";
    }
    if (!seen.insert(name).second) {
        return name + " comes twice";
    }
    if (!read_number(word.substr(equals + 1), r.*(f->second))) {
        return name + " is not a number: \"" + word + "\"";
    }
    return "";
}

}  // namespace

frame_report parse_frame_report(const std::string &stderr_text) {
    frame_report r;
    const std::string marker = "palcycle: frames: ";
    const auto at = stderr_text.find(marker);
    if (at == std::string::npos) {
        r.problem = "no line starts \"" + marker + "\"";
        return r;
    }
    const auto end = stderr_text.find('\n', at);
    // When no newline follows, end is npos and the length is far too large, which substr cuts to
    // the end of the text.
    std::istringstream words(stderr_text.substr(at + marker.size(), end - at - marker.size()));
    std::set<std::string> seen;
    for (std::string word; words >> word;) {
        r.problem = read_figure(word, seen, r);
        if (!r.problem.empty()) {
            return r;
        }
    }
    for (const figure &f : figures) {
        if (seen.count(f.first) == 0) {
            r.problem = std::string(f.first) + " is missing";
            return r;
        }
    }
    r.found = true;
    return r;
}

}  // namespace e2e

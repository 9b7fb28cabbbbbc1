// The tests' reader of the frame report against the program's own writer of it: every figure
// comes back under its own name, and a line that is not the whole report is not taken for one.

#include "frame_report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "display/frame_report.h"

namespace {

// Every figure different, so that two names read into each other's place show.
display::frame_figures distinct_figures() {
    display::frame_figures f;
    f.palettes = 1201;
    f.frames_on_display = 1202;
    f.frames_on_clock = 3;
    f.first_frame_sequence = 4'000'000'004;
    f.last_frame_sequence = 4'000'001'205;
    f.committed = 1206;
    f.presented = 1207;
    f.skipped = 8;
    f.unanswered = 9;
    f.drawings = 10;
    f.first_sequence = 11;
    f.last_sequence = 1212;
    f.presented_span_ns = 20'000'000'013;
    f.refresh_ns = 16'666'614;
    f.irregular_steps = 15;
    f.steady_refreshes = 116;
    f.steady_palettes = 117;
    f.first_picture_committed_ns = 18'446'744'073'709'551'615ull;  // the largest there is
    f.first_picture_shown_ns = 123'456'789'019;
    f.clock_id = 1;
    return f;
}

TEST(FrameReportReader, ReadsEveryFigureThePrinterWritesUnderItsOwnName) {
    const display::frame_figures f = distinct_figures();
    // As the program's stderr holds it: among other lines.
    const std::string text = "palcycle: a line before\npalcycle: " + display::frame_report_text(f) +
                             "\npalcycle: a line after\n";
    const e2e::frame_report r = e2e::parse_frame_report(text);
    ASSERT_TRUE(r.found) << r.problem << "\n" << text;
    EXPECT_EQ(r.palettes, f.palettes);
    EXPECT_EQ(r.frames_on_display, f.frames_on_display);
    EXPECT_EQ(r.frames_on_clock, f.frames_on_clock);
    EXPECT_EQ(r.first_frame_sequence, f.first_frame_sequence);
    EXPECT_EQ(r.last_frame_sequence, f.last_frame_sequence);
    EXPECT_EQ(r.committed, f.committed);
    EXPECT_EQ(r.presented, f.presented);
    EXPECT_EQ(r.skipped, f.skipped);
    EXPECT_EQ(r.unanswered, f.unanswered);
    EXPECT_EQ(r.drawings, f.drawings);
    EXPECT_EQ(r.first_sequence, f.first_sequence);
    EXPECT_EQ(r.last_sequence, f.last_sequence);
    EXPECT_EQ(r.presented_span_ns, f.presented_span_ns);
    EXPECT_EQ(r.refresh_ns, f.refresh_ns);
    EXPECT_EQ(r.irregular_steps, f.irregular_steps);
    EXPECT_EQ(r.steady_refreshes, f.steady_refreshes);
    EXPECT_EQ(r.steady_palettes, f.steady_palettes);
    EXPECT_EQ(r.first_picture_committed_ns, f.first_picture_committed_ns);
    EXPECT_EQ(r.first_picture_shown_ns, f.first_picture_shown_ns);
    EXPECT_EQ(r.clock_id, f.clock_id);
}

// Lines that are not the whole report, each made from the printer's own by one change.
struct broken_line {
    const char *name;
    std::string (*change)(std::string line);
};

std::string replaced(std::string line, const std::string &from, const std::string &to) {
    return line.replace(line.find(from), from.size(), to);
}

const broken_line broken_lines[] = {
    {"NoReportAtAll", [](std::string) { return std::string("palcycle: something else\n"); }},
    {"AFigureMissing", [](std::string line) { return replaced(line, " skipped=8", ""); }},
    {"AFigureTwice", [](std::string line) { return line + " skipped=8"; }},
    {"AFigureUnknown", [](std::string line) { return line + " dropped=2"; }},
    {"ANameWithoutValue", [](std::string line) { return replaced(line, "skipped=8", "skipped"); }},
    {"AValueNotANumber", [](std::string line) { return replaced(line, "=8 ", "=8x "); }},
    {"ANegativeValue", [](std::string line) { return replaced(line, "=8 ", "=-8 "); }},
    {"AValueTooLarge",
     [](std::string line) {
         return replaced(line, "=18446744073709551615", "=18446744073709551616");
     }},
    // The X11 backend's earlier words for its report.
    {"TheFormerSentence",
     [](std::string) {
         return std::string(
             "palcycle: frames: 1200 palette loads at vblanks 4 to 1205, 1207 "
             "presented at vblanks 11 to 1212, 8 skipped, 10 drawings\n");
     }},
};

class FrameReportRefuses : public testing::TestWithParam<broken_line> {};

TEST_P(FrameReportRefuses, ALineThatIsNotTheWholeReport) {
    const std::string line =
        GetParam().change("palcycle: " + display::frame_report_text(distinct_figures()));
    const e2e::frame_report r = e2e::parse_frame_report(line);
    EXPECT_FALSE(r.found) << line;
    EXPECT_NE(r.problem, "") << line;
}

std::string line_name(const testing::TestParamInfo<broken_line> &param) { return param.param.name; }

void PrintTo(const broken_line &line, std::ostream *os) { *os << line.name; }

INSTANTIATE_TEST_SUITE_P(Lines, FrameReportRefuses, testing::ValuesIn(broken_lines), line_name);

}  // namespace

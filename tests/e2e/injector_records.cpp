/*
 * Turns the injector's binary counters and tab-separated stack records into values and readable
 * text. A crash record goes through parse_crash, and all_inside and stack_text work on the result,
 * while failed_allocation reads its record's raw text itself; both ways split lines with
 * frame_from. Frames whose object has the program's file name are looked up with addr2line, so
 * PALCYCLE_BINARY must be the build that ran. Nothing is kept between calls.
 */
#include "injector_records.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace e2e {
namespace {

// "ns::f" of "ns::f(int, char const*) const", whatever parentheses the names hold ("(anonymous
// namespace)::f()").
std::string without_parameters(const std::string &function) {
    // Starting at the last ')' skips a trailing " const"; the walk back then stops at the '(' that
    // balances it. "(anonymous namespace)::f()" so keeps its first pair. Unbalanced text runs end
    // past 0 to npos, and the name is returned whole.
    std::size_t end = function.rfind(')');
    if (end == std::string::npos) {
        return function;
    }
    for (int depth = 0; end != std::string::npos; --end) {
        depth += function[end] == ')' ? 1 : function[end] == '(' ? -1 : 0;
        if (depth == 0) {
            return function.substr(0, end);
        }
    }
    return function;
}

// One line of a stack as the injector writes it, if it is one.
std::optional<frame> frame_from(const std::string &line) {
    std::istringstream fields(line);
    frame f;
    // The symbol takes the rest of the line, further tabs included; a line with an empty symbol is
    // not a frame.
    if (!std::getline(fields, f.object, '\t') || !std::getline(fields, f.offset, '\t') ||
        !std::getline(fields, f.symbol)) {
        return std::nullopt;
    }
    return f;
}

}  // namespace

counts read_counts(const std::string &path) {
    counts c;
    std::array<std::uint64_t, 4> values{};
    std::ifstream file(path, std::ios::binary);
    // All four values or none: a file shorter than 32 bytes leaves the counters at 0.
    if (file.read(reinterpret_cast<char *>(values.data()), sizeof values)) {
        c = {values[0], values[1], values[2], values[3]};
    }
    return c;
}

std::string text_of(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is kept.
std::string file_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

crash_record parse_crash(const std::string &text) {
    crash_record record;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the signal
    while (std::getline(lines, line)) {
        constexpr std::string_view entry_label = "entry\t";
        if (line.starts_with(entry_label)) {
            record.entry = frame_from(line.substr(entry_label.size()));
        } else if (auto f = frame_from(line)) {
            record.stack.push_back(*f);
        }
    }
    return record;
}

std::string source_of(const frame &f) {
    const std::string command = "addr2line -f -C -s -i -e '" + std::string(PALCYCLE_BINARY) + "' " +
                                f.offset + " 2>/dev/null";
    std::vector<std::string> lines;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        std::array<char, 1024> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            std::string line = buffer.data();
            line.erase(line.find_last_not_of('\n') + 1);
            lines.push_back(line);
        }
        pclose(pipe);
    }
    if (lines.size() < 2 || lines[1].starts_with("??")) {
        return "palcycle+" + f.offset;
    }
    // Pairs of function and place, innermost first.
    const std::string &function = lines[lines.size() - 2];
    // The last pair is the function the frame belongs to, the first the innermost inlined code.
    // Lines g, b.cpp:5, f(), a.cpp:10 give "a.cpp:10 (f) at b.cpp:5".
    const std::string &place = lines.back();
    std::string text = place + " (" + without_parameters(function) + ")";
    if (lines.size() > 2) {
        text += " at " + lines[1];
    }
    return text;
}

bool is_program(const frame &f) { return file_name(f.object) == file_name(PALCYCLE_BINARY); }

// Walks outwards from the fault, and the first program frame or foreign library decides. A stack
// that never reaches the program counts as false.
bool all_inside(const crash_record &record, const std::string &library) {
    for (const frame &f : record.stack) {
        if (is_program(f)) {
            return true;
        }
        const std::string name = file_name(f.object);
        if (!name.starts_with(library) && !name.starts_with("libc.so") &&
            !name.starts_with("libasan.so") && !name.starts_with("libubsan.so")) {
            return false;
        }
    }
    return false;
}

std::string stack_text(const crash_record &record) {
    std::string text;
    for (const frame &f : record.stack) {
        const std::string where =
            is_program(f) ? source_of(f) : file_name(f.object) + " " + f.symbol;
        text += "\n      " + where;
        // source_of puts the bare function name in parentheses, so this matches main's frame and
        // leaves out the startup code beyond it.
        if (where.find("(main)") != std::string::npos) {
            break;
        }
    }
    return text;
}

std::string failed_allocation(const std::string &record_text) {
    std::istringstream lines(record_text);
    std::string line;
    std::getline(lines, line);
    std::string path;
    while (std::getline(lines, line)) {
        if (auto f = frame_from(line.starts_with("entry\t") ? line.substr(6) : line)) {
            if (is_program(*f)) {
                return path + source_of(*f);
            }
            // Keeps just the first library frame, the one nearest the allocation. An entry line
            // can supply the program's frame but never this part.
            if (!line.starts_with("entry\t") && path.empty()) {
                path = file_name(f->object) + " " + f->symbol + " <- ";
            }
        }
    }
    return path;
}

}  // namespace e2e

// Reading back what the tests' allocation-failure injector (tests/fault_injection) writes while
// the program runs: its counters, and the stacks of a crash and of the allocation it failed,
// the program's own frames put back into file, line and function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The counters the injector keeps in a file shared with the program.
struct counts {
    std::uint64_t allocations = 0;
    std::uint64_t failures = 0;
    std::uint64_t palettes = 0;
    std::uint64_t palettes_at_failure = 0;
};

// The counters now; all 0 while the file is not there yet.
counts read_counts(const std::string &path);

// A file's whole text; empty when there is none.
std::string text_of(const std::string &path);

// One line of a stack the injector wrote: "object<TAB>offset<TAB>symbol".
struct frame {
    std::string object;
    std::string offset;
    std::string symbol;
};

// What the injector wrote of a crash: the stack from the faulting frame outwards, and, when the
// crash was inside libraries, the library function the program had called.
struct crash_record {
    std::vector<frame> stack;
    std::optional<frame> entry;
};

crash_record parse_crash(const std::string &text);

// The part of a path after its last slash.
std::string file_name(const std::string &path);

// A frame in the program itself, rather than a shared object.
bool is_program(const frame &f);

// "file.cpp:123 (function)" for a frame of the program, from its debugging information: the
// function the frame is in, and where inside what was inlined into it when that is elsewhere.
std::string source_of(const frame &f);

// True when every frame from the fault to the program's is in `library`, the C library or a
// sanitizer's runtime (which stands in for some of the C library's functions): the library's
// own code went wrong, not something the program handed it. (A function of the program's that
// ended in a jump to a library function leaves no frame: its crash would show in that other
// library.)
bool all_inside(const crash_record &record, const std::string &library);

// The crash's stack, one frame a line, the program's by file and line, up to main.
std::string stack_text(const crash_record &record);

// Where the failed allocation was asked for: the library function that asked, if one did, and
// the program's frame nearest to it.
std::string failed_allocation(const std::string &record_text);

}  // namespace e2e

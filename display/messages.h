// The program's messages: one line on stderr each, made from fixed texts without allocating,
// so that they get out when memory has run out.
#pragma once

#include <cstddef>
#include <string>

namespace display {

// Writes "palcycle: WHAT" or "palcycle: WHAT: WHY" and a newline in one write.
void say(const char *what, const char *why = nullptr);

// The error's own text, untranslated and static: strerror may allocate for one it does not know.
const char *description(int error);

// True when the process cannot get a few more megabytes, as much as any start-up step asks for
// at once. The probe maps the block straight from the kernel, so that it is safe where malloc
// is not and leaves the heap as it was.
bool memory_is_short();

// Text from outside, such as a display's name, as a message says it back: cut to `longest`
// characters with "..." after, and anything a terminal would not show as '?'. Unlike the rest,
// it allocates.
std::string said_back(const char *text, std::size_t longest);

// As much of a display's or a compositor's name as a line says back.
inline constexpr std::size_t longest_name_said = 100;

// Ends the program with the one line for memory that has run out: "palcycle: out of memory:
// Cannot allocate memory", status 1. Nothing is unwound: the window system takes down the
// window and everything else with the connection.
[[noreturn]] void exit_out_of_memory();

}  // namespace display

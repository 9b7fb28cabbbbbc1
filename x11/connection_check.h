// Why the X server cannot be reached, for the program's error message.
#pragma once

#include <string>

namespace x11 {

// Empty when a connection to $DISPLAY opens; otherwise what stands in the way.
std::string connection_problem();

}  // namespace x11

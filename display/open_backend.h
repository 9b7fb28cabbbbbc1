// The window systems the program can show the screen on, and the one place that picks among
// them: the one the session runs, or the one the configuration file names, and the other when
// the first cannot be reached.
#pragma once

#include <memory>

#include "display/backend.h"

namespace display {

// The backend for this session, connected; null once the one line saying why none could be
// reached has been written.
std::unique_ptr<backend> open_backend();

}  // namespace display

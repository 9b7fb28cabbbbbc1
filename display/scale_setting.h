// How the picture is scaled to the screen, as the library's configuration file names it:
// `[palcycle] scale = whole | fill`, `whole` where it is absent.
#pragma once

#include <string>
#include <string_view>

#include "display/picture_fit.h"

namespace display {

struct scale_choice {
    scale_rule rule = scale_rule::whole;
    std::string problem;  // a value that names neither rule, as the line for the user
};

// The rule a value of `[palcycle] scale` names, in any case; `whole` for an empty one.
scale_choice scale_rule_named(std::string_view value);

// The choice in the library's configuration file, read the first time it is asked for and
// kept for the rest of the run: the screen's picture does not change its rule while shown.
const scale_choice &configured_scale();

}  // namespace display

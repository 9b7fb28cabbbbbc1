/*
 * Maps the configured word to a scale rule, and holds the result in a static so that the file is
 * consulted once.
 */
#include "display/scale_setting.h"

#include "display/config_file.h"

namespace display {

scale_choice scale_rule_named(std::string_view value) {
    const std::string named = lower(value);
    if (named.empty() || named == "whole") {
        return {scale_rule::whole, ""};
    }
    if (named == "fill") {
        return {scale_rule::fill, ""};
    }
    // The rule alone looks valid here; a non-empty problem is what tells callers the value was
    // bad.
    return {scale_rule::whole, "the configuration's [palcycle] scale is \"" + shown_value(value) +
                                   "\"; it can be whole or fill"};
}

const scale_choice &configured_scale() {
    static const scale_choice choice =
        scale_rule_named(config_value(config_file_text(), "palcycle", "scale"));
    return choice;
}

}  // namespace display

// The library's configuration file: where the library finds it, and a value in it, read the
// way the library reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace display {

// The configuration file the library reads, where it looks for one on Unix: ~/.allegrorc,
// ~/allegro.cfg, /etc/allegrorc, /etc/allegro.cfg, the first that can be read. Empty for none.
std::string config_file_path();

// The whole text of that file; empty without one.
std::string config_file_text();

// The value of `key` in `[section]` of a configuration file's text, in the library's format
// (`key = value`, `#` comments, section and key names in any case); empty when absent.
std::string config_value(std::string_view text, std::string_view section, std::string_view key);

// A value from the file as a message can show it: at most `most` characters of it, then "...",
// and anything but printable ASCII as \xNN, so that no value can make a line of its own or
// reach the terminal as a control sequence.
std::string shown_value(std::string_view value, std::size_t most = 40);

// `text` in lower case, as the library compares section and key names.
std::string lower(std::string_view text);

}  // namespace display

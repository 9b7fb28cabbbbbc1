// The library's configuration file: where the library finds it, and a value in it, read the
// way the library reads it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace display {

// The configuration file the library reads, where it looks for one on Unix: ~/.allegrorc,
// ~/allegro.cfg, /etc/allegrorc, /etc/allegro.cfg, the first that can be read. Empty for none.
std::string config_file_path();

// The text of that file, as far as its size says; empty without one, or where it is no regular
// file (a link to /dev/null or /dev/zero, a pipe).
std::string config_file_text();

// The value of one of the program's own keys, `key` in `[section]` of a configuration file's
// text, in the library's format (`key = value`, section and key names in any case), where `#`
// also starts a comment after the value and the last of a repeated key counts; empty when absent.
std::string config_value(std::string_view text, std::string_view section, std::string_view key);

// The driver ID a value names, as the library makes it: the number, where the whole value is
// one (decimal, 0x hexadecimal or 0 octal), else its first four characters in upper case,
// padded with blanks. 0, the library's "pick one yourself", for an empty value.
int driver_id_of(std::string_view value);

// The driver IDs that each key picking a driver may name: the drivers the library can find,
// and any other value that leaves the library to pick one.
struct offered_drivers {
    std::span<const int> system;    // [system] system
    std::span<const int> graphics;  // [graphics] gfx_card and its kin, as below
};

// The first key picking a driver whose value names none of `offered`, as a line for the user
// with the key, its value and the choices; empty when every such key names one, or is absent,
// empty or 0. Each is read as the library reads its own keys: the first of a repeated key
// counts, even an empty one; the name ends at a blank or `=`, and the value, after any blanks
// and `=`, runs to the end of the line (a `#` in it is part of it) or to a NUL byte; a section
// starts at a line that is exactly `[name]`, in any case, and may start again. The keys are those
// the library reads, in its order, when every driver named before fails to start: [system] system;
// then, for the program's 640x480 screen of 8 bits, [graphics] gfx_card_640x480x8 and
// gfx_card_8bpp, then gfx_card, gfx_card1, gfx_card2, ... up to the first from gfx_card2 on that
// names no driver, then the same again for gfx_cardw, the windowed ones.
std::string driver_setting_problem(std::string_view text, const offered_drivers &offered);

// A value from the file as a message can show it: at most `most` characters of it, then "...",
// and anything but printable ASCII as \xNN, so that no value can make a line of its own or
// reach the terminal as a control sequence.
std::string shown_value(std::string_view value, std::size_t most = 40);

// `text` in lower case, as the library compares section and key names.
std::string lower(std::string_view text);

}  // namespace display

/*
 * Finds the configuration file, reads it whole and answers questions from its text. Two parsers
 * with different rules work on that text: config_value lets the last matching line win and ends a
 * value at '#', while library_section keeps the first value of a key and treats '#' as a comment
 * only at the start of a line. The check of the driver settings builds on library_section, turns
 * values into numeric IDs and stops at the first one that is not on offer. The parsers keep no
 * state between calls.
 */
#include "display/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace display {

namespace {

// The result is a view into the caller's text, so that text must outlive it. Carriage return is
// among the blanks, so lines ending in CR LF read the same as others.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view without_blanks_around(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Skips any run of blanks and '=' signs, so "key = v", "key v" and "key==v" all give "v", and a
// value cannot itself begin with '='.
std::string_view after_separator(std::string_view rest) {
    while (!rest.empty() && (blank(rest.front()) || rest.front() == '=')) {
        rest.remove_prefix(1);
    }
    return rest;
}

// Every key of `[section]` with its first value, read as the library reads its own (see
// driver_setting_problem), names in lower case: the whole file once, however many keys are
// asked about later.
using section_entries = std::map<std::string, std::string, std::less<>>;

section_entries library_section(std::string_view text, std::string_view section) {
    // Appended, not added: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + a string.
    std::string header(1, '[');
    header += lower(section);
    header += ']';
    section_entries entries;
    bool inside = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The cut at a NUL byte comes before the trimming, so blanks just in front of the NUL go
        // too.
        line = without_blanks_around(line.substr(0, line.find('\0')));
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // The whole trimmed line must equal the header: "[graphics] # note" does not open the
            // section, and closes it if it was open. A section that appears twice is read as one.
            inside = lower(line) == header;
            continue;
        }
        if (!inside) {
            continue;
        }
        const auto name_end =
            std::find_if(line.begin(), line.end(), [](char c) { return blank(c) || c == '='; });
        const auto name_length = static_cast<std::size_t>(name_end - line.begin());
        // try_emplace leaves an existing entry alone, which is what makes the first of several
        // equal keys count.
        entries.try_emplace(lower(line.substr(0, name_length)),
                            after_separator(line.substr(name_length)));
    }
    return entries;
}

// The view points into the map's own string, so it is good only while the entries live. A missing
// key and an empty value look the same to the caller.
std::string_view value_in(const section_entries &entries, std::string_view key) {
    const auto found = entries.find(key);
    return found == entries.end() ? std::string_view{} : std::string_view(found->second);
}

// The graphics keys the library reads, in its order; see driver_setting_problem.
std::vector<std::string> graphics_driver_keys(const section_entries &graphics) {
    std::vector<std::string> keys;
    for (const std::string family : {"gfx_card", "gfx_cardw"}) {
        keys.push_back(family + "_640x480x8");
        keys.push_back(family + "_8bpp");
        keys.push_back(family);
        // Number 1 never ends the run, so a gap there does not hide number 2. From 2 on, the first
        // key whose ID is 0 ends it: with 1 to 3 set, the keys listed are 1 to 4. The loop ends
        // because each further step needs another entry in the map.
        for (int n = 1;; ++n) {
            keys.push_back(family + std::to_string(n));
            if (n >= 2 && driver_id_of(value_in(graphics, keys.back())) == 0) {
                break;
            }
        }
    }
    return keys;
}

// A driver ID as the configuration file writes it: its four characters, trailing blanks left out.
std::string name_of_id(int id) {
    std::string name;
    // Highest byte first, the reverse of the packing in driver_id_of.
    for (int shift = 24; shift >= 0; shift -= 8) {
        name += static_cast<char>((static_cast<unsigned>(id) >> shift) & 0xffU);
    }
    // For a name of blanks alone the search gives npos, and npos + 1 wraps to 0, which leaves an
    // empty string.
    return name.substr(0, name.find_last_not_of(' ') + 1);
}

// "A", "A or B", "A, B or C".
std::string choices_of(std::span<const int> ids) {
    std::string choices;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k > 0) {
            choices += k + 1 == ids.size() ? " or " : ", ";
        }
        choices += name_of_id(ids[k]);
    }
    return choices;
}

std::string key_problem(const section_entries &entries, std::string_view section,
                        const std::string &key, std::span<const int> ids) {
    const std::string_view value = value_in(entries, key);
    const int id = driver_id_of(value);
    // ID 0 stands for a key that is absent, empty or a plain zero, and is accepted whatever the
    // list of IDs holds.
    if (id == 0 || std::find(ids.begin(), ids.end(), id) != ids.end()) {
        return "";
    }
    return "the configuration's [" + std::string(section) + "] " + key + " is \"" +
           shown_value(value) + "\"; it can be " + choices_of(ids);
}

}  // namespace

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 0x7f may be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string shown_value(std::string_view value, std::size_t most) {
    std::string shown;
    // The limit counts bytes of the value, not characters shown: a byte outside printable ASCII
    // takes four, as 0x1b becomes \x1b.
    for (std::size_t k = 0; k < value.size() && k < most; ++k) {
        const auto c = static_cast<unsigned char>(value[k]);
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            shown += {'\\', 'x', hex[c >> 4], hex[c & 15]};
        }
    }
    if (value.size() > most) {
        shown += "...";
    }
    return shown;
}

std::string config_file_path() {
    const char *home = std::getenv("HOME");
    const std::string candidates[] = {home != nullptr ? std::string(home) + "/.allegrorc" : "",
                                      home != nullptr ? std::string(home) + "/allegro.cfg" : "",
                                      "/etc/allegrorc", "/etc/allegro.cfg"};
    for (const std::string &path : candidates) {
        // The first readable candidate is used alone; later ones are not merged in. Without HOME
        // the first two are empty and skipped.
        if (!path.empty() && access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return "";
}

std::string config_file_text() {
    const std::string path = config_file_path();
    if (path.empty()) {
        return "";
    }
    // No more than the file's size, as the library reads it: a file that is a device or a pipe
    // gives nothing, rather than a read without end (/dev/zero) or one that waits for ever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        // One read may return less than was asked for, so it goes on until the size is reached. An
        // interrupted call is repeated; end of file or another error keeps what has arrived.
        while (got < text.size()) {
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        // Drops the zero bytes resize put in where the file gave less than its stated size.
        text.resize(got);
    }
    close(fd);
    return text;
}

std::string config_value(std::string_view text, std::string_view section, std::string_view key) {
    const std::string wanted_section = lower(section);
    const std::string wanted_key = lower(key);
    std::string current;
    std::string value;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const auto close = line.find(']');
            // Text after ']' is ignored, and a header without ']' takes the rest of the line as
            // its name.
            current = lower(
                line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
            continue;
        }
        const auto equals = line.find('=');
        // A line without '=' is passed over here, whereas library_section would take "key value"
        // as a setting.
        if (equals == std::string_view::npos || current != wanted_section ||
            lower(trimmed(line.substr(0, equals))) != wanted_key) {
            continue;
        }
        std::string_view found = line.substr(equals + 1);
        const auto comment = found.find('#');
        // The scan goes on after a match, so a later line replaces this value, even with an empty
        // one.
        value = std::string(trimmed(found.substr(0, comment)));
    }
    return value;
}

int driver_id_of(std::string_view value) {
    if (value.empty()) {
        return 0;
    }
    const std::string whole(value);
    char *end = nullptr;
    const long number = std::strtol(whole.c_str(), &end, 0);
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The number
    // must use up the whole value; "8x" falls through to the four-character form.
    if (*end == '\0') {
        // The library keeps an int of it, as this does.
        return static_cast<int>(number);
    }
    unsigned id = 0;
    // Short values are padded with blanks and characters past the fourth are ignored: "ab" becomes
    // 0x41422020, and "abcdef" gives the same ID as "ABCD".
    for (std::size_t k = 0; k < 4; ++k) {
        const char c = k < value.size() ? value[k] : ' ';
        id = (id << 8) | static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return static_cast<int>(id);
}

std::string driver_setting_problem(std::string_view text, const offered_drivers &offered) {
    std::string problem =
        key_problem(library_section(text, "system"), "system", "system", offered.system);
    if (!problem.empty()) {
        return problem;
    }
    const section_entries graphics = library_section(text, "graphics");
    for (const std::string &key : graphics_driver_keys(graphics)) {
        problem = key_problem(graphics, "graphics", key, offered.graphics);
        if (!problem.empty()) {
            return problem;
        }
    }
    return "";
}

}  // namespace display

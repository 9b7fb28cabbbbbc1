#include "display/config_file.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace display {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string shown_value(std::string_view value, std::size_t most) {
    std::string shown;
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
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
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
            current = lower(
                line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || current != wanted_section ||
            lower(trimmed(line.substr(0, equals))) != wanted_key) {
            continue;
        }
        std::string_view found = line.substr(equals + 1);
        const auto comment = found.find('#');
        value = std::string(trimmed(found.substr(0, comment)));
    }
    return value;
}

}  // namespace display

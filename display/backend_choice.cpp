#include "display/backend_choice.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace display {

namespace {

bool set(const char *variable) {
    const char *value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string config_file_text() {
    const char *home = std::getenv("HOME");
    const std::string candidates[] = {home != nullptr ? std::string(home) + "/.allegrorc" : "",
                                      home != nullptr ? std::string(home) + "/allegro.cfg" : "",
                                      "/etc/allegrorc", "/etc/allegro.cfg"};
    for (const std::string &path : candidates) {
        if (!path.empty() && access(path.c_str(), R_OK) == 0) {
            std::ifstream file(path);
            std::ostringstream text;
            text << file.rdbuf();
            return text.str();
        }
    }
    return "";
}

}  // namespace

const char *name_of(window_system system) {
    return system == window_system::wayland ? "wayland" : "x11";
}

const char *display_name_of(window_system system) {
    return system == window_system::wayland ? "Wayland" : "X11";
}

backend_order choose_backends(const backend_setting &setting) {
    const std::string forced = lower(setting.forced);
    if (forced == "wayland") {
        return {{window_system::wayland}, ""};
    }
    if (forced == "x11") {
        return {{window_system::x11}, ""};
    }
    if (!forced.empty()) {
        return {{},
                "the configuration's [palcycle] backend is \"" + setting.forced +
                    "\"; it can be wayland or x11"};
    }
    if (setting.wayland_display_set || (setting.runtime_has_wayland_0 && !setting.display_set)) {
        return {{window_system::wayland, window_system::x11}, ""};
    }
    if (setting.runtime_has_wayland_0) {
        return {{window_system::x11, window_system::wayland}, ""};
    }
    return {{window_system::x11}, ""};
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

backend_setting current_backend_setting() {
    backend_setting setting;
    setting.wayland_display_set = set("WAYLAND_DISPLAY");
    setting.display_set = set("DISPLAY");
    if (set("XDG_RUNTIME_DIR")) {
        const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/wayland-0";
        setting.runtime_has_wayland_0 = access(socket.c_str(), F_OK) == 0;
    }
    setting.forced = config_value(config_file_text(), "palcycle", "backend");
    return setting;
}

}  // namespace display

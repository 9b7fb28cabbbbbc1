// Types evdev key codes into kwin through its fake-input protocol, as the tests' keyboard:
//   kwin_keys CODE:1|CODE:0 ...   (1 presses the key, 0 releases it)
// kwin offers the protocol only when started with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1, and even
// then not to a client of another user's (root's), so the tests run this as the compositor's.
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake-input-client-protocol.h"

namespace {

// Version 4 is the first with keyboard_key.
constexpr std::uint32_t keys_version = 4;

struct globals {
    org_kde_kwin_fake_input *fake_input = nullptr;
};

void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
               std::uint32_t version) {
    auto *found = static_cast<globals *>(data);
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 &&
        version >= keys_version && found->fake_input == nullptr) {
        found->fake_input = static_cast<org_kde_kwin_fake_input *>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, keys_version));
    }
}

void on_global_remove(void * /*data*/, wl_registry * /*registry*/, std::uint32_t /*name*/) {}

constexpr wl_registry_listener registry_listener = {on_global, on_global_remove};

// "CODE:STATE" into its two numbers; false for anything else.
bool parse_key(const std::string &argument, std::uint32_t &code, std::uint32_t &state) {
    const auto colon = argument.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 2 != argument.size()) {
        return false;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(argument.c_str(), &end, 10);
    if (end != argument.c_str() + colon || value > 767) {
        return false;
    }
    const char how = argument[colon + 1];
    if (how != '0' && how != '1') {
        return false;
    }
    code = static_cast<std::uint32_t>(value);
    state = how == '1' ? 1 : 0;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    wl_display *display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "kwin_keys: cannot connect to the Wayland compositor\n");
        return 1;
    }
    globals found;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &found);
    wl_display_roundtrip(display);
    if (found.fake_input == nullptr) {
        std::fprintf(stderr, "kwin_keys: the compositor offers no org_kde_kwin_fake_input v4\n");
        wl_display_disconnect(display);
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(found.fake_input, "palcycle tests",
                                         "types the keys a user would");
    for (int i = 1; i < argc; ++i) {
        std::uint32_t code = 0;
        std::uint32_t state = 0;
        if (!parse_key(argv[i], code, state)) {
            std::fprintf(stderr, "kwin_keys: \"%s\" is no CODE:1 or CODE:0\n", argv[i]);
            wl_display_disconnect(display);
            return 2;
        }
        org_kde_kwin_fake_input_keyboard_key(found.fake_input, code, state);
    }
    // The protocol has no destructor: what was sent is done once the compositor has answered.
    const int answered = wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return answered < 0 ? 1 : 0;
}

/*
 * Tells the tests what a kind of server is called, whether it is one of the two built on Xwayland,
 * and what keeps it from running on this machine. An empty reason means that nothing was found
 * missing. The checks look only at installed files, the effective user and the account list, and
 * start no server.
 */
#include "x_server.h"

#include <unistd.h>

namespace e2e {

namespace {

// A module that Xorg loads, not a program, so it is checked for reading and not for execution.
constexpr const char *xorg_dummy_driver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";

}  // namespace

// The names are distinct and made of letters and digits only. There is no default case, so a
// compiler that warns about switches can point out a kind without a name; "?" is left for values
// outside the enumeration.
const char *name_of(server_kind kind) {
    switch (kind) {
        case server_kind::xvfb_640x480:
            return "Xvfb640x480";
        case server_kind::xvfb_1920x1080:
            return "Xvfb1920x1080";
        case server_kind::xvfb_3840x2160:
            return "Xvfb3840x2160";
        case server_kind::xvfb_320x240:
            return "Xvfb320x240";
        case server_kind::xorg:
            return "Xorg";
        case server_kind::xorg_openbox:
            return "XorgOpenbox";
        case server_kind::xwayland:
            return "Xwayland";
        case server_kind::sway:
            return "Sway";
        case server_kind::xvfb:
            return "Xvfb";
        case server_kind::xvfb_pseudocolor:
            return "Xvfb8bit";
    }
    return "?";
}

// In both of these the X server is Xwayland under a Wayland compositor, weston or sway.
bool rootless(server_kind kind) {
    return kind == server_kind::xwayland || kind == server_kind::sway;
}

std::string why_unavailable(server_kind kind) {
    // X_OK asks for a file that this process may execute, so one that exists without that
    // permission counts as missing too.
    const auto missing = [](const char *path) { return access(path, X_OK) != 0; };
    switch (kind) {
        case server_kind::xvfb_640x480:
        case server_kind::xvfb_1920x1080:
        case server_kind::xvfb_3840x2160:
        case server_kind::xvfb_320x240:
        case server_kind::xvfb:
        case server_kind::xvfb_pseudocolor:
            return missing("/usr/bin/Xvfb") ? "Xvfb is not installed" : "";
        case server_kind::xorg_openbox:
            if (missing("/usr/bin/openbox")) {
                return "openbox is not installed";
            }
            // Openbox is needed on top of Xorg, not in place of it: with openbox installed but no
            // dummy driver, the reason given is Xorg's.
            [[fallthrough]];
        case server_kind::xorg:
            if (missing("/usr/bin/Xorg") || access(xorg_dummy_driver, R_OK) != 0) {
                return "Xorg with the dummy video driver is not installed";
            }
            // Xorg reads a configuration from anywhere only when run by root.
            return geteuid() == 0 ? "" : "Xorg with a private configuration needs root";
        case server_kind::xwayland:
            return missing("/usr/bin/weston") || missing("/usr/bin/Xwayland")
                       ? "weston and Xwayland are not installed"
                       : "";
        // Programs are checked before the user, so someone who is not root and has no sway is told
        // about the programs first. Root alone is not enough either: the account nobody has to
        // exist.
        case server_kind::sway:
            if (missing("/usr/bin/sway") || missing("/usr/bin/swaymsg") ||
                missing("/usr/bin/grim") || missing("/usr/bin/swaybg") ||
                missing("/usr/bin/xhost") || missing("/usr/bin/Xwayland")) {
                return "sway, swaybg, grim, xhost and Xwayland are not installed";
            }
            // sway refuses to run as root; it is started as nobody, which takes root.
            return geteuid() == 0 && account_named("nobody") ? ""
                                                             : "sway as user nobody needs root";
    }
    return "unknown server";
}

}  // namespace e2e

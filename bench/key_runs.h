// Start and end of the real program: how soon its first picture is shown, and how soon it is
// gone after the last key, split into the key reaching it and its teardown.
#pragma once

#include <optional>

#include "first_picture.h"

namespace e2e {
class x_server;
class x_client;
}  // namespace e2e

namespace figures {

class screen_reader;

struct key_run {
    first_picture_times first;
    double last_key_to_exit_ms;
    double key_seen_ms;  // last key to the program's keyboard driver passing it on
    double teardown_ms;  // from then to the exit
};

// Run number `run` (from 0) of palcycle, started, switched to its second picture and ended by
// keys; nothing if it did not show both pictures or did not exit cleanly.
std::optional<key_run> run_keys(e2e::x_server &server, e2e::x_client &client, screen_reader &reader,
                                first_picture_watch &watch, int run);

}  // namespace figures

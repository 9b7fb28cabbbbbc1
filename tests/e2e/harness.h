// Runs the real program under a private X server and looks at it the way a person would: the
// pixels on the screen and keys pressed through the X server's input path. Everything the
// end-to-end cases use, from the files that hold each part:
// - process.h: starting and ending processes;
// - x_server.h: the kinds of X server and compositor, and starting them;
// - x_client.h: the harness's own X client (keys, the pointer, windows);
// - pictures.h, picture_decoding.h: reading the picture back and telling what it shows;
// - demo_process.h: the program under test.
#pragma once

#include "demo_process.h"
#include "pictures.h"
#include "placement.h"
#include "polling.h"
#include "process.h"
#include "screen_colours.h"
#include "x_client.h"
#include "x_server.h"

namespace e2e {

// Colours and screenshots, shared with the Wayland harness.
using screen_colours::at_text;
using screen_colours::decoded;
using screen_colours::describe;
using screen_colours::expected_palette;
using screen_colours::palette_index;
using screen_colours::rgb8;
using screen_colours::screenshot;

}  // namespace e2e

// The colour model: HLS conversion and the demo palette. Pure maths; nothing here touches a
// display.
#pragma once

#include "colour/hls.h"
#include "colour/palette.h"

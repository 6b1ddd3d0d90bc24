// The stereo reverb applied to every delivered value on its way to the output
// format: two delay lines per side, a cross-feed between the sides, a first-order
// filter and a running average of the input.
//
// Threads: the state below belongs to the play thread (the output modes' output
// call reverb_values a buffer at a time); the settings dialog may touch reverb_pos between songs.
#pragma once

#include <cstdint>

#include "engine/settings.h"

// The state starts at zero and carries over between buffers, seeks and files.
extern uint8_t reverb_side;      // 0: next value is a left value, 1: a right value
extern int32_t reverb_feedback;  // value read from a second delay line by the previous call
extern int32_t reverb_filter[2];
extern int32_t reverb_average[2];
extern int32_t reverb_pos;   // 0 .. reverb_delay - 1
extern int32_t reverb_pos2;  // 0 .. reverb_delay2 - 1
extern int32_t reverb_line1[2][MAX_REVERB_DELAY];
extern int32_t reverb_line2[2][MAX_REVERB_DELAY2];

// Processes one mix value and returns the value to convert; sides alternate on
// every call.
int32_t reverb_sample(int32_t x);
// The same for `count` values in a row (in and out may be the same array).
void reverb_values(const int32_t* in, int32_t* out, int32_t count);

// The filter's product: y times the double 0.54, rounded to 64 significant
// bits and truncated toward zero, as the floating-point form of the filter
// gives it for |y| < 2^34; limited to int32.
int32_t scale_by_filter_gain(int64_t y);

// Back to the all-zero state of program start (for tests and tools that need a
// reverb with no history).
void reset_reverb();

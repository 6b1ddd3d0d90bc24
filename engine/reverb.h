// The stereo reverb applied to every delivered value. Threads: play thread only.
#pragma once

#include <cstdint>

extern int32_t reverb_pos;

int32_t reverb_sample(int32_t x);

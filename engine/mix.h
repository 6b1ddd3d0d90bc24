// Mixing voices into the 32-bit mix buffer. Threads: play thread only.
#pragma once

#include <cstdint>

// Adds `count` frames (1..4096) of the voice at `buffer`.
void mix_voice(int32_t* buffer, int32_t voice, int32_t count);

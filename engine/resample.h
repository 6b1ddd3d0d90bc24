// Resampling of voice data to the output rate. Threads: play thread (resample_voice)
// and the instrument loaders (pre_resample).
#pragma once

#include <cstdint>

#include "instruments/instrument.h"

constexpr int32_t RESAMPLE_BUFFER_POINTS = 4096;

// Returns `*count` points for the voice (fewer when its data ends in this block).
const int16_t* resample_voice(int32_t voice, int32_t* count);
// Converts a fixed-note sample to the output rate in place.
void pre_resample(Sample* sample);

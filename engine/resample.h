// Resampling of voice data to the output rate. Threads: play thread (resample_voice)
// and the instrument loaders (pre_resample), whose decoding threads may convert
// their samples too (pre_resample_into).
#pragma once

#include <cstdint>

#include "instruments/instrument.h"

constexpr int32_t RESAMPLE_BUFFER_POINTS = 4096;

// Returns `*count` points for the voice (fewer when its data ends in this block).
const int16_t* resample_voice(int32_t voice, int32_t* count);
// Converts a fixed-note sample to the output rate in place, after its message.
void pre_resample(Sample* sample);

// The parts of pre_resample, for a loading that converts its samples on other
// threads and gives the messages in its own order. Any thread but the message.
void report_pre_resampling(const Sample& sample);
// The points the conversion gives the sample; 0 when it leaves it as it is.
int32_t pre_resampled_points(const Sample& sample);
// Converts the sample into `data`, which has room for pre_resampled_points
// (more than 0) and the guard points, and makes it the sample's data; the old
// data stays its owner's.
void pre_resample_into(Sample* sample, int16_t* data);

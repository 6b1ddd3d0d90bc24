// Low-pass filtering of sample data recorded above the output rate.
//
// Threads: whichever thread loads instruments; no shared state but the messages.
#pragma once

#include <cstdint>

#include "instruments/instrument.h"

constexpr int32_t ANTIALIAS_HALF_TAPS = 10;
constexpr int32_t ANTIALIAS_TAPS = 2 * ANTIALIAS_HALF_TAPS;

// Filters the data in place when output_rate is below the sample's rate. The
// sample's `length` holds the size of its data in bytes at this point.
void antialias_sample(Sample* sample, int32_t output_rate);
// The half of a symmetric low-pass (h[0] nearest the centre) with cutoff fc,
// a share of the sample rate, 0 < fc < 1.
void design_antialias_filter(float fc, float h[ANTIALIAS_HALF_TAPS]);
// Writes count filtered points; points beyond either end of source count as 0,
// and results outside 16 bits are clamped and reported.
void apply_antialias_filter(int16_t* destination, const int16_t* source, int32_t count,
                            const float coefficients[ANTIALIAS_TAPS]);

// Low-pass filtering of sample data recorded above the output rate.
#pragma once

#include <cstdint>

#include "instruments/instrument.h"

void antialias_sample(Sample* sample, int32_t output_rate);

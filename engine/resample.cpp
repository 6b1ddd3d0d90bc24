// PLACEHOLDER: replaced by the resampler.
#include "engine/resample.h"
void pre_resample(Sample*) {}

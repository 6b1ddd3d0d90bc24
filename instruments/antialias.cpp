// PLACEHOLDER: replaced by the anti-aliasing filter.
#include "instruments/antialias.h"
void antialias_sample(Sample*, int32_t) {}

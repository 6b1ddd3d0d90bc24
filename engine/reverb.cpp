// PLACEHOLDER: replaced by the reverb.
#include "engine/reverb.h"
int32_t reverb_pos = 0;
int32_t reverb_sample(int32_t x) { return x; }

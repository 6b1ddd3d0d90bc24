// PLACEHOLDER: replaced by the mixer.
#include "engine/mix.h"
void mix_voice(int32_t*, int32_t, int32_t) {}

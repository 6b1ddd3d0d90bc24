// PLACEHOLDER: replaced by the SoundFont instruments.
#include "instruments/soundfont.h"
Instrument* load_soundfont_instrument(int32_t, int32_t, int32_t, int32_t) { return nullptr; }

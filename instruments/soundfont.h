// Instruments built from a SoundFont bank. Threads: as the bank loader.
#pragma once

#include <cstdint>

#include "instruments/instrument.h"

// The instrument of a preset (key -1 for a melodic preset), or null.
Instrument* load_soundfont_instrument(int32_t order, int32_t bank, int32_t preset, int32_t key);

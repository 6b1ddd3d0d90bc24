// Loading the instruments a song needs, and freeing them. Threads: play thread, or
// the front end's thread while no song plays.
#pragma once

#include <cstdint>

#include "instruments/instrument.h"

int32_t load_missing_instruments();
int32_t fill_bank(bool is_drum_set, int32_t bank);
void free_loaded_instruments();
int32_t set_default_instrument(const char* name);

// Where fill_bank asks for SoundFont instruments (order, bank, preset, key):
// load_soundfont_instrument, unless a test puts a stand-in here.
using SoundFontInstrumentSource = Instrument* (*)(int32_t order, int32_t bank, int32_t preset, int32_t key);
extern SoundFontInstrumentSource soundfont_instrument_source;

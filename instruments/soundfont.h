// Instruments built from a SoundFont bank. Threads: as the bank loader.
#pragma once

#include <cstdint>

#include "instruments/instrument.h"

// The instrument of a preset (key -1 for a melodic preset), or null.
Instrument* load_soundfont_instrument(int32_t order, int32_t bank, int32_t preset, int32_t key);

// What the configuration file says about the SoundFont (read by open_soundfont's caller).
extern char* soundfont_file_name;  // owned, null when none is configured
extern int32_t soundfont_default_order;

void add_font_exclusion(int32_t bank, int32_t preset, int32_t key);
void add_font_order(int32_t bank, int32_t preset, int32_t key, int32_t order);
bool is_font_excluded(int32_t bank, int32_t preset, int32_t key);
void open_soundfont(const char* name, int32_t default_order);

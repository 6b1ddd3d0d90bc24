// Loading the instruments a song needs, and freeing them. Threads: play thread, or
// the front end's thread while no song plays.
#pragma once

#include <cstdint>

int32_t load_missing_instruments();
int32_t fill_bank(bool is_drum_set, int32_t bank);
void free_loaded_instruments();
int32_t set_default_instrument(const char* name);

// Instrument tables as they are at program start, for one test: tone bank 0 and
// drum set 0 empty, no other bank or drum set, no default instrument, no
// configuration state, no search directories, no SoundFont rules. What the test
// leaves in the tables (names, instruments, banks) is released when the scope
// goes, and the tables get back what they held before.
#pragma once

#include <cstdint>

#include "instruments/banks.h"
#include "instruments/config_file.h"
#include "instruments/instrument.h"

class BankTablesScope {
public:
    BankTablesScope();
    ~BankTablesScope();
    BankTablesScope(const BankTablesScope&) = delete;
    BankTablesScope& operator=(const BankTablesScope&) = delete;

private:
    ToneBank saved_standard_bank;
    ToneBank saved_standard_drum_set;
    ToneBank* saved_tone_banks[128];
    ToneBank* saved_drum_sets[128];
    Instrument* saved_default_instrument;
    int32_t saved_initial_program;
    char saved_default_instrument_name[DEFAULT_INSTRUMENT_NAME_SIZE];
    char* saved_soundfont_file_name;
    int32_t saved_soundfont_default_order;
    int32_t saved_config_depth;
    SoundFontInstrumentSource saved_soundfont_source;
};

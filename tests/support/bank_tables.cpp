/*
 * Swaps the process-wide instrument tables and configuration variables for an empty set and swaps
 * them back later. The constructor copies every value into members and then blanks the globals,
 * without freeing anything, because the copies now own those pointers. The destructor first
 * releases what the tables hold by then and only afterwards writes the copies back, so the two
 * owners never mix.
 */
#include "support/bank_tables.h"

#include <cstdlib>
#include <cstring>

#include "engine/settings.h"
#include "input/search_path.h"
#include "instruments/soundfont.h"

namespace {

// The final zeroing matters for index 0, whose storage stays in use after its names and
// instruments are freed.
void release_slots(ToneBank* bank) {
    for (ToneBankEntry& entry : bank->entries) {
        if (is_loaded(entry.instrument)) free_instrument(entry.instrument);
        std::free(entry.name);
    }
    std::memset(bank, 0, sizeof(ToneBank));
}

// Index 0 of both tables is static storage; every other bank came from the allocator.
void release_table(ToneBank** table) {
    for (int32_t b = 0; b < 128; ++b) {
        if (!table[b]) continue;
        release_slots(table[b]);
        if (b != 0) {
            std::free(table[b]);
            table[b] = nullptr;
        }
    }
}

void forget_configuration() {
    clear_search_path();
    clear_font_rules();
}

}  // namespace

BankTablesScope::BankTablesScope()
    : saved_standard_bank(*tone_banks[0]),
      saved_standard_drum_set(*drum_sets[0]),
      saved_default_instrument(default_instrument),
      saved_initial_program(initial_program),
      saved_soundfont_file_name(soundfont_file_name),
      saved_soundfont_default_order(soundfont_default_order),
      saved_config_depth(config_depth),
      saved_soundfont_source(soundfont_instrument_source) {
    // Banks 1 to 127 are saved as pointers only, their contents staying untouched while the tables
    // don't refer to them. Index 0 is saved by value, since its storage is reused.
    std::memcpy(saved_tone_banks, tone_banks, sizeof saved_tone_banks);
    std::memcpy(saved_drum_sets, drum_sets, sizeof saved_drum_sets);
    std::memcpy(saved_default_instrument_name, default_instrument_name, sizeof saved_default_instrument_name);
    std::memset(tone_banks[0], 0, sizeof(ToneBank));
    std::memset(drum_sets[0], 0, sizeof(ToneBank));
    for (int32_t b = 1; b < 128; ++b) tone_banks[b] = drum_sets[b] = nullptr;
    default_instrument = nullptr;
    initial_program = 0;
    default_instrument_name[0] = '\0';
    soundfont_file_name = nullptr;
    soundfont_default_order = 0;
    config_depth = 0;
    forget_configuration();
}

BankTablesScope::~BankTablesScope() {
    // Releasing must precede the restore: it walks the tables as the test left them, and would
    // otherwise free the saved banks.
    release_table(tone_banks);
    release_table(drum_sets);
    free_instrument(default_instrument);
    std::free(soundfont_file_name);
    forget_configuration();

    *tone_banks[0] = saved_standard_bank;
    *drum_sets[0] = saved_standard_drum_set;
    std::memcpy(tone_banks, saved_tone_banks, sizeof saved_tone_banks);
    std::memcpy(drum_sets, saved_drum_sets, sizeof saved_drum_sets);
    std::memcpy(default_instrument_name, saved_default_instrument_name, sizeof saved_default_instrument_name);
    default_instrument = saved_default_instrument;
    initial_program = saved_initial_program;
    soundfont_file_name = saved_soundfont_file_name;
    soundfont_default_order = saved_soundfont_default_order;
    config_depth = saved_config_depth;
    soundfont_instrument_source = saved_soundfont_source;
}

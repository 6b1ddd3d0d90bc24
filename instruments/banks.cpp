#include "instruments/banks.h"

#include <vector>

#include "engine/settings.h"
#include "instruments/patch.h"
#include "instruments/soundfont.h"

SoundFontInstrumentSource soundfont_instrument_source = load_soundfont_instrument;

namespace {

// The SoundFont keeps its percussion presets in this bank: preset = drum set, key = note.
constexpr int32_t SOUNDFONT_PERCUSSION_BANK = 128;
constexpr int32_t SOUNDFONT_ORDER_FIRST = 0;     // used before the slot's patch
constexpr int32_t SOUNDFONT_ORDER_FALLBACK = 1;  // used when the patch does not load

ToneBank** table_of(bool is_drum_set) { return is_drum_set ? drum_sets : tone_banks; }

const char* kind_name(bool is_drum_set) { return is_drum_set ? "drum set" : "tone bank"; }
// A drum set's slots are notes, a tone bank's programs.
const char* slot_name(bool is_drum_set) { return is_drum_set ? "note" : "program"; }

Instrument* soundfont_instrument(int32_t order, bool is_drum_set, int32_t bank, int32_t slot) {
    if (is_drum_set) return soundfont_instrument_source(order, SOUNDFONT_PERCUSSION_BANK, bank, slot);
    return soundfont_instrument_source(order, bank, slot, -1);
}

int32_t unless_unset(int32_t value, int32_t fallback) { return value == -1 ? fallback : value; }

// A drum patch without options sounds at its own note, without loop or envelope.
Instrument* slot_patch(const ToneBankEntry& entry, bool is_drum_set, int32_t slot) {
    if (!is_drum_set) {
        return load_patch(entry.name, entry.panning, entry.amplification, entry.fixed_note, entry.strip_loop,
                          entry.strip_envelope, entry.strip_tail);
    }
    return load_patch(entry.name, entry.panning, entry.amplification, unless_unset(entry.fixed_note, slot),
                      unless_unset(entry.strip_loop, 1), unless_unset(entry.strip_envelope, 1), entry.strip_tail);
}

Instrument* load_named_slot(const ToneBankEntry& entry, bool is_drum_set, int32_t bank, int32_t slot) {
    if (Instrument* found = soundfont_instrument(SOUNDFONT_ORDER_FIRST, is_drum_set, bank, slot)) return found;
    if (Instrument* patch = slot_patch(entry, is_drum_set, slot)) return patch;
    if (Instrument* found = soundfont_instrument(SOUNDFONT_ORDER_FALLBACK, is_drum_set, bank, slot)) return found;
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "Couldn't load instrument %s (%s %d, %s %d)", entry.name,
                               kind_name(is_drum_set), bank, slot_name(is_drum_set), slot);
    return nullptr;
}

// An unmapped slot above bank 0 hands the note to bank 0, which the engine falls
// back to; it is filled later in the same descending pass.
void report_unmapped(bool is_drum_set, int32_t bank, int32_t slot) {
    if (bank == 0) {
        current_interface->message(MSG_WARNING, LEVEL_NORMAL, "No instrument mapped to %s %d, %s %d%s",
                                   kind_name(is_drum_set), bank, slot_name(is_drum_set), slot,
                                   " - this instrument will not be heard");
        return;
    }
    current_interface->message(MSG_WARNING, LEVEL_VERBOSE, "No instrument mapped to %s %d, %s %d%s",
                               kind_name(is_drum_set), bank, slot_name(is_drum_set), slot, "");
    ToneBankEntry& standard = table_of(is_drum_set)[0]->entries[slot];
    if (!standard.instrument) standard.instrument = INSTRUMENT_TO_LOAD;
}

// The SoundFont instruments that load_missing_instruments asks for first, in
// its order: the named slots marked for loading, and the slots of bank 0 that
// unnamed slots above it will mark.
std::vector<SoundFontRequest> first_soundfont_requests() {
    std::vector<SoundFontRequest> requests;
    bool marked_later[2][128] = {};
    for (int32_t b = 127; b >= 0; --b) {
        for (bool is_drum_set : {false, true}) {
            const ToneBank* slots = table_of(is_drum_set)[b];
            if (!slots) continue;
            const ToneBank* standard = table_of(is_drum_set)[0];
            for (int32_t i = 0; i < 128; ++i) {
                const ToneBankEntry& entry = slots->entries[i];
                if (entry.instrument != INSTRUMENT_TO_LOAD && !(b == 0 && marked_later[is_drum_set][i])) continue;
                if (entry.name) {
                    requests.push_back(is_drum_set ? SoundFontRequest{SOUNDFONT_ORDER_FIRST, SOUNDFONT_PERCUSSION_BANK, b, i}
                                                   : SoundFontRequest{SOUNDFONT_ORDER_FIRST, b, i, -1});
                } else if (b != 0 && standard && !standard->entries[i].instrument) {
                    marked_later[is_drum_set][i] = true;
                }
            }
        }
    }
    return requests;
}

// Decodes the SoundFont's streams on several threads while it lives, when
// the instruments come from the SoundFont itself.
struct DecodingAheadScope {
    DecodingAheadScope() {
        if (soundfont_instrument_source == load_soundfont_instrument) start_decoding_ahead(first_soundfont_requests());
    }
    ~DecodingAheadScope() { finish_decoding_ahead(); }
    DecodingAheadScope(const DecodingAheadScope&) = delete;
    DecodingAheadScope& operator=(const DecodingAheadScope&) = delete;
};

void free_bank_instruments(ToneBank* bank) {
    if (!bank) return;
    for (ToneBankEntry& entry : bank->entries) {
        if (is_loaded(entry.instrument)) free_instrument(entry.instrument);
        entry.instrument = nullptr;
    }
}

}  // namespace

int32_t fill_bank(bool is_drum_set, int32_t bank) {
    ToneBank* slots = table_of(is_drum_set)[bank];
    if (!slots) return 0;
    int32_t failures = 0;
    for (int32_t i = 0; i < 128; ++i) {
        ToneBankEntry& entry = slots->entries[i];
        if (entry.instrument != INSTRUMENT_TO_LOAD) continue;
        if (entry.name) {
            entry.instrument = load_named_slot(entry, is_drum_set, bank, i);
        } else {
            entry.instrument = nullptr;
            report_unmapped(is_drum_set, bank, i);
        }
        if (!entry.instrument) ++failures;
    }
    return failures;
}

int32_t load_missing_instruments() {
    DecodingAheadScope decoding;
    int32_t failures = 0;
    for (int32_t b = 127; b >= 0; --b) {
        if (tone_banks[b]) failures += fill_bank(false, b);
        if (drum_sets[b]) failures += fill_bank(true, b);
    }
    return failures;
}

void free_loaded_instruments() {
    for (int32_t b = 127; b >= 0; --b) {
        free_bank_instruments(tone_banks[b]);
        free_bank_instruments(drum_sets[b]);
    }
}

int32_t set_default_instrument(const char* name) {
    Instrument* instrument = load_patch(name, -1, -1, -1, 0, 0, 0);
    if (!instrument) return -1;
    free_instrument(default_instrument);
    default_instrument = instrument;
    initial_program = -1;
    return 0;
}

/*
 * Owns the global bank tables and the memory behind instruments and sample data. Slot 0 of both
 * tables starts with a static bank; other banks are created on first request. Sample data is
 * released through the sample cache, since several samples may share one block.
 */
#include "instruments/instrument.h"

#include <cstdlib>
#include <cstring>

#include "input/search_path.h"
#include "instruments/sample_cache.h"

namespace {
ToneBank standard_bank;
ToneBank standard_drum_set;
}  // namespace

ToneBank* tone_banks[128] = {&standard_bank};
ToneBank* drum_sets[128] = {&standard_drum_set};
Instrument* default_instrument = nullptr;

int16_t* alloc_sample_data(int32_t points) {
    uint32_t count = static_cast<uint32_t>(points) + SAMPLE_GUARD_POINTS;
    return static_cast<int16_t*>(alloc_or_exit(count * sizeof(int16_t)));
}

// Reads length as fixed point, so length must already be converted: 409600 means 100 points, and
// points 100 and 101 become copies of point 99.
void set_sample_guard(Sample* sample) {
    int32_t points = sample->length >> FRACTION_BITS;
    int16_t last = points > 0 ? sample->data[points - 1] : 0;
    for (int32_t i = 0; i < SAMPLE_GUARD_POINTS; ++i) sample->data[points + i] = last;
}

void free_instrument(Instrument* instrument) {
    if (!is_loaded(instrument)) return;
    for (int32_t i = 0; i < instrument->sample_count; ++i) release_sample_data(instrument->samples[i].data);
    std::free(instrument->samples);
    std::free(instrument);
}

namespace {
// The number is not range-checked here; callers must pass 0..127.
ToneBank* bank_in(ToneBank** table, int32_t number) {
    if (!table[number]) {
        auto* bank = static_cast<ToneBank*>(alloc_or_exit(sizeof(ToneBank)));
        std::memset(bank, 0, sizeof(ToneBank));
        table[number] = bank;
    }
    return table[number];
}
}  // namespace

ToneBank* tone_bank_at(int32_t number) { return bank_in(tone_banks, number); }
ToneBank* drum_set_at(int32_t number) { return bank_in(drum_sets, number); }

/*
 * Builds samples and instruments from plain values and places them in the global slots. Memory
 * comes from the C allocator or alloc_sample_data, and ownership moves from sample to instrument
 * to the installing scope, whose destructor hands the instrument to free_instrument.
 */
#include "support/instrument_builder.h"

#include <cstdlib>
#include <cstring>

Sample build_sample(const SampleShape& shape) {
    Sample sample;
    // Fields that the shape doesn't cover stay zero, including the loop points of an unlooped
    // sample.
    std::memset(&sample, 0, sizeof sample);
    int32_t points = shape.data.empty() ? shape.points : static_cast<int32_t>(shape.data.size());
    sample.data = alloc_sample_data(points);
    for (int32_t i = 0; i < points; ++i) sample.data[i] = shape.data.empty() ? shape.value : shape.data[i];
    // Lengths are fixed-point, so 64 points become 64 << FRACTION_BITS; the loop end uses the same
    // unit.
    sample.length = points << FRACTION_BITS;
    sample.sample_rate = shape.sample_rate;
    sample.root_frequency = shape.root_frequency;
    sample.low_frequency = shape.low_frequency;
    sample.high_frequency = shape.high_frequency;
    sample.volume = shape.volume;
    sample.mode_flags = shape.mode_flags;
    sample.panning = shape.panning;
    sample.fixed_note = shape.fixed_note;
    sample.low_velocity = shape.low_velocity;
    sample.high_velocity = shape.high_velocity;
    if (shape.looped) {
        sample.mode_flags |= MODE_LOOP;
        sample.loop_start = 0;
        sample.loop_end = sample.length;
    }
    // Comes last, once the data and length are set.
    set_sample_guard(&sample);
    return sample;
}

void set_envelope(Sample& sample, const std::array<int32_t, 6>& rates, const std::array<int32_t, 6>& levels) {
    for (int32_t i = 0; i < 6; ++i) {
        sample.envelope_rates[i] = rates[i];
        // The largest 8-bit level, 255, becomes 1069547520, which still fits a signed 32-bit
        // value.
        sample.envelope_levels[i] = levels[i] << 22;
    }
    sample.mode_flags |= MODE_ENVELOPE;
}

Instrument* build_instrument(const std::vector<Sample>& samples, int32_t kind) {
    auto* instrument = static_cast<Instrument*>(std::malloc(sizeof(Instrument)));
    instrument->kind = kind;
    instrument->sample_count = static_cast<int32_t>(samples.size());
    // The extra byte keeps the request above zero for an empty list, where malloc may return null.
    // The copy is shallow, so a sample must go into one instrument only.
    instrument->samples = static_cast<Sample*>(std::malloc(samples.size() * sizeof(Sample) + 1));
    if (!samples.empty()) std::memcpy(instrument->samples, samples.data(), samples.size() * sizeof(Sample));
    return instrument;
}

InstalledInstrument::InstalledInstrument(SlotTable table, int32_t bank, int32_t slot, Instrument* instrument)
    : instrument_(instrument) {
    ToneBank** banks = table == SlotTable::DRUM_SET ? drum_sets : tone_banks;
    // Must be checked before the lookup below, which fills an empty table entry.
    if (!banks[bank]) created_bank_ = &banks[bank];
    ToneBank* target = table == SlotTable::DRUM_SET ? drum_set_at(bank) : tone_bank_at(bank);
    place_ = &target->entries[slot].instrument;
    previous_ = *place_;
    *place_ = instrument;
}

InstalledInstrument::InstalledInstrument(Instrument* default_one)
    : place_(&default_instrument), previous_(default_instrument), instrument_(default_one) {
    default_instrument = default_one;
}

// The slot lies inside the bank, so it is restored before a created bank is freed. Scopes on the
// same slot must end in reverse order.
InstalledInstrument::~InstalledInstrument() {
    *place_ = previous_;
    free_instrument(instrument_);
    if (created_bank_) {
        std::free(*created_bank_);
        *created_bank_ = nullptr;
    }
}

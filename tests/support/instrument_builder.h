// Instruments and event lists made in code for tests: samples with allocated data,
// instruments installed into tone-bank, drum-set or default slots for the life of
// a scope, and event records.
//
// Threads: the test's own thread; the slots changed are the process-wide tables.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "input/event.h"
#include "instruments/instrument.h"

struct SampleShape {
    int32_t points = 64;
    int16_t value = 1000;              // every data point, unless `data` is given
    std::vector<int16_t> data;         // the points themselves (then `points` is ignored)
    int32_t sample_rate = 22050;
    int32_t root_frequency = 261626;   // middle C
    int32_t low_frequency = 0;
    int32_t high_frequency = 20000000;
    float volume = 1.0f;
    uint8_t mode_flags = MODE_16BIT;
    uint8_t panning = 64;
    uint8_t fixed_note = 0;
    uint8_t low_velocity = 0;
    uint8_t high_velocity = 0;          // 0: every velocity
    bool looped = false;               // loop over the whole data
};

// A sample with its own data block (released by free_instrument with its instrument).
Sample build_sample(const SampleShape& shape);

// Gives the sample an envelope; levels are 8-bit and shifted into the engine's units.
void set_envelope(Sample& sample, const std::array<int32_t, 6>& rates, const std::array<int32_t, 6>& levels);

// An instrument owning copies of the samples (their data blocks pass to it).
Instrument* build_instrument(const std::vector<Sample>& samples, int32_t kind = KIND_PATCH);

enum class SlotTable { TONE_BANK, DRUM_SET };

// Puts an instrument into a slot while alive; afterwards frees it and restores the
// slot, removing a bank that the scope had to create.
class InstalledInstrument {
public:
    InstalledInstrument(SlotTable table, int32_t bank, int32_t slot, Instrument* instrument);
    explicit InstalledInstrument(Instrument* default_one);  // the default instrument
    ~InstalledInstrument();
    InstalledInstrument(const InstalledInstrument&) = delete;
    InstalledInstrument& operator=(const InstalledInstrument&) = delete;

    Instrument* get() const { return instrument_; }
    Sample& sample(int32_t i) const { return instrument_->samples[i]; }

private:
    Instrument** place_;
    Instrument* previous_;
    Instrument* instrument_;
    ToneBank** created_bank_ = nullptr;
};

inline MidiEvent event_at(int32_t time, uint8_t type, uint8_t channel = 0, uint8_t data1 = 0, uint8_t data2 = 0) {
    return MidiEvent{time, channel, type, data1, data2};
}

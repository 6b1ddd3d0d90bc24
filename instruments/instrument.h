// Samples, instruments, tone banks and drum sets.
//
// Threads: built and changed on the play thread (loading before a song, freeing
// after it) and by the configuration reader on the front end's thread while no
// song plays; nothing is locked.
#pragma once

#include <cstdint>

constexpr uint8_t MODE_16BIT = 0x01;
constexpr uint8_t MODE_UNSIGNED = 0x02;
constexpr uint8_t MODE_LOOP = 0x04;
constexpr uint8_t MODE_BIDIR = 0x08;
constexpr uint8_t MODE_REVERSE = 0x10;
constexpr uint8_t MODE_SUSTAIN = 0x20;
constexpr uint8_t MODE_ENVELOPE = 0x40;

constexpr int32_t FRACTION_BITS = 12;  // positions are 20.12 fixed point
// The most points a sample may have: its fixed-point length must fit 32 bits.
constexpr int32_t MAX_SAMPLE_POINTS = INT32_MAX >> FRACTION_BITS;

struct Sample {
    int32_t loop_start;
    int32_t loop_end;
    int32_t length;
    int32_t sample_rate;
    int32_t low_frequency;
    int32_t high_frequency;
    int32_t root_frequency;
    int32_t envelope_rates[6];
    int32_t envelope_levels[6];
    float volume;
    int16_t* data;
    int32_t tremolo_sweep_step;
    int32_t tremolo_phase_step;
    int32_t vibrato_sweep_step;
    int32_t vibrato_step_interval;
    uint8_t tremolo_depth;
    uint8_t vibrato_depth;
    uint8_t mode_flags;
    uint8_t panning;
    uint8_t fixed_note;
    // Velocities the sample answers, low_velocity..high_velocity; a high_velocity
    // of 0 means every velocity (patches know no velocity ranges).
    uint8_t low_velocity;
    uint8_t high_velocity;
    // One half of a stereo pair (a SoundFont's left or right sample): a channel
    // pan moves it with its other half instead of taking its place.
    bool stereo_half;
};

// A sample that always plays one note and has no loop is resampled to that note
// once, when it is loaded.
inline bool is_pre_resampled(const Sample& s) { return s.fixed_note != 0 && !(s.mode_flags & MODE_LOOP); }

// Sample data always carries SAMPLE_GUARD_POINTS points after its `length`
// points, copies of the last point (0 for empty data), so that interpolation
// at the last point reads inside the block.
constexpr int32_t SAMPLE_GUARD_POINTS = 2;

// Allocates data for `points` points plus the guard points (alloc_or_exit).
int16_t* alloc_sample_data(int32_t points);
// Sets the guard points of a sample after its data or length changed.
void set_sample_guard(Sample* sample);

constexpr int32_t KIND_PATCH = 0;
constexpr int32_t KIND_SOUNDFONT = 1;

struct Instrument {
    int32_t kind;
    int32_t sample_count;
    Sample* samples;
};

// Marks a slot whose instrument the current song needs.
inline Instrument* const INSTRUMENT_TO_LOAD = reinterpret_cast<Instrument*>(-1);

inline bool is_loaded(const Instrument* instrument) {
    return instrument != nullptr && instrument != INSTRUMENT_TO_LOAD;
}

struct ToneBankEntry {
    char* name;
    Instrument* instrument;
    int32_t fixed_note;
    int32_t amplification;
    int32_t panning;
    int32_t strip_loop;
    int32_t strip_envelope;
    int32_t strip_tail;
};

struct ToneBank {
    ToneBankEntry entries[128];
};

// Every patch option of a slot back to unset (-1): the loader then takes what the
// patch file itself says.
inline void unset_slot_options(ToneBankEntry& slot) {
    slot.fixed_note = slot.amplification = slot.panning = -1;
    slot.strip_loop = slot.strip_envelope = slot.strip_tail = -1;
}

extern ToneBank* tone_banks[128];
extern ToneBank* drum_sets[128];
extern Instrument* default_instrument;

// Releases an instrument, its samples and their data; null does nothing.
void free_instrument(Instrument* instrument);

// The bank or drum set with this number, created (all slots zero) when missing.
ToneBank* tone_bank_at(int32_t number);
ToneBank* drum_set_at(int32_t number);

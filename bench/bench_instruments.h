// Instruments made in code for the benchmarks: looped sine and saw samples with
// envelopes, and voices set up to play them. Threads: the benchmark's own.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/voice.h"
#include "instruments/instrument.h"
#include "tools/fixtures/sounding_voice.h"

namespace bench {

constexpr int32_t ONE_POINT = 1 << FRACTION_BITS;
constexpr int32_t LEVEL_UNIT = 1 << 22;
constexpr int32_t ATTACK_POINTS = 1024;
constexpr int32_t LOOP_POINTS = 4000;  // 20 cycles of 200 points
constexpr int32_t CYCLE_POINTS = 200;

enum class Wave { sine, saw };

inline int16_t wave_point(Wave wave, int32_t i) {
    double phase = static_cast<double>(i % CYCLE_POINTS) / CYCLE_POINTS;
    double value = wave == Wave::sine ? std::sin(6.283185307179586 * phase) : 2.0 * phase - 1.0;
    return static_cast<int16_t>(value * 20000.0);
}

// A 44100 Hz sample that sounds 220.5 Hz at middle C, looped after its attack,
// with a quick attack, a decay to a held level and a release of about 0.3 s at
// 1000 control updates per second.
inline void fill_sample(Sample& s, Wave wave, uint8_t extra_flags) {
    int32_t points = ATTACK_POINTS + LOOP_POINTS;
    std::memset(&s, 0, sizeof s);
    s.data = alloc_sample_data(points);
    for (int32_t i = 0; i < points; ++i) s.data[i] = wave_point(wave, i);
    s.length = points * ONE_POINT;
    s.loop_start = ATTACK_POINTS * ONE_POINT;
    s.loop_end = points * ONE_POINT;
    set_sample_guard(&s);
    s.sample_rate = 44100;
    s.low_frequency = 0;
    s.high_frequency = INT32_MAX;
    s.root_frequency = 261626;
    const int32_t levels[6] = {255, 220, 200, 0, 0, 0};
    const int32_t rates[6] = {255 * LEVEL_UNIT / 10, LEVEL_UNIT, LEVEL_UNIT, 255 * LEVEL_UNIT / 300,
                              LEVEL_UNIT, LEVEL_UNIT};
    for (int i = 0; i < 6; ++i) {
        s.envelope_levels[i] = levels[i] * LEVEL_UNIT;
        s.envelope_rates[i] = rates[i];
    }
    s.volume = 1.0f;
    s.mode_flags = MODE_16BIT | MODE_LOOP | MODE_ENVELOPE | extra_flags;
    s.panning = 64;
}

inline Instrument* make_instrument(Wave wave, uint8_t extra_flags) {
    auto* instrument = static_cast<Instrument*>(std::calloc(1, sizeof(Instrument)));
    instrument->kind = KIND_PATCH;
    instrument->sample_count = 1;
    instrument->samples = static_cast<Sample*>(std::calloc(1, sizeof(Sample)));
    fill_sample(instrument->samples[0], wave, extra_flags);
    return instrument;
}

// A sounding voice held at its sustain level, spread at `pan`, at about `step`.
inline void start_held_voice(int32_t index, Sample& s, int32_t step, int32_t pan) {
    Voice& v = start_sounding_voice(index, s, step);
    v.pan = pan;
    v.pan_mode = PAN_SPREAD;
    v.left_level = 0.3f * (127 - pan) / 127.0f;
    v.right_level = 0.3f * pan / 127.0f;
    v.env_stage = 3;
    v.env_level = s.envelope_levels[2];
    v.left_gain = static_cast<int32_t>(v.left_level * 4096);
    v.right_gain = static_cast<int32_t>(v.right_level * 4096);
}

}  // namespace bench

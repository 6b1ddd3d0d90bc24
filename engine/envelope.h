// Envelopes, tremolo and vibrato of a voice. Threads: play thread only.
#pragma once

#include <array>
#include <cstdint>

#include "engine/voice.h"

// Each returns true when the envelope has run out and the voice was freed.
bool next_envelope_stage(int32_t voice);
bool step_envelope(int32_t voice);
bool update_voice_controls(int32_t voice);
// How many of the voice's next control updates, at most `most`, would only
// move its envelope on by one step each, leaving its stage and, with the
// levels the last update found, its gains as they are: no tremolo, and the
// envelope short of its target and on the same step of its curve.
int32_t steady_control_updates(const Voice& v, int32_t most);
void step_tremolo(int32_t voice);
void apply_gains(int32_t voice);

// Envelope level (env_level >> 23, 0..127) to gain: a 36 dB curve, 1.0 at 127.
extern const std::array<float, 128> env_curve;

constexpr int32_t VIBRATO_PHASES = 64;

// The vibrato_steps entry shared by a vibrato phase (0..63) and its mirror phase.
constexpr int32_t vibrato_slot(int32_t phase) {
    if (phase < 16) return 15 - phase;
    if (phase < 48) return phase - 16;
    return 79 - phase;
}

// The vibrato phase after `phase`: one cycle is 64 updates.
constexpr int32_t next_vibrato_phase(int32_t phase) { return phase >= VIBRATO_PHASES - 1 ? 0 : phase + 1; }

// The step for the voice's vibrato slot `slot`, computed (and cached once any
// sweep is over), negated when `backwards`.
int32_t computed_vibrato_step(int32_t voice, int32_t slot, bool backwards);

// Moves the voice's vibrato to its next phase and returns the step there,
// negated when `backwards`. Inline, as the resampler asks for a step every
// few points and mostly finds it cached.
inline int32_t vibrato_update(int32_t voice, bool backwards) {
    Voice& v = voice_table[voice];
    v.vibrato_phase = next_vibrato_phase(v.vibrato_phase);
    const int32_t slot = vibrato_slot(v.vibrato_phase);
    const int32_t cached = v.vibrato_steps[slot];
    if (cached != 0) return backwards ? -cached : cached;
    return computed_vibrato_step(voice, slot, backwards);
}

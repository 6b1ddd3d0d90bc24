// Envelopes, tremolo and vibrato of a voice. Threads: play thread only.
#pragma once

#include <array>
#include <cstdint>

// Each returns true when the envelope has run out and the voice was freed.
bool next_envelope_stage(int32_t voice);
bool step_envelope(int32_t voice);
bool update_voice_controls(int32_t voice);
void step_tremolo(int32_t voice);
void apply_gains(int32_t voice);
int32_t vibrato_update(int32_t voice, bool backwards);

// Envelope level (env_level >> 23, 0..127) to gain: a 36 dB curve, 1.0 at 127.
extern const std::array<float, 128> env_curve;

// The vibrato_steps entry shared by a vibrato phase (0..63) and its mirror phase.
int32_t vibrato_slot(int32_t phase);

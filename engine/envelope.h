// Envelopes, tremolo and vibrato of a voice. Threads: play thread only.
#pragma once

#include <cstdint>

// Each returns true when the envelope has run out and the voice was freed.
bool next_envelope_stage(int32_t voice);
bool step_envelope(int32_t voice);
bool update_voice_controls(int32_t voice);
void step_tremolo(int32_t voice);
void apply_gains(int32_t voice);
int32_t vibrato_update(int32_t voice, bool backwards);

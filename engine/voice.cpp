// PLACEHOLDER: replaced by the voice handling.
#include "engine/voice.h"
Voice voice_table[256];
const int32_t note_frequencies[128] = {};
void note_on(const MidiEvent&) {}
void note_off(const MidiEvent&) {}
void key_pressure(const MidiEvent&) {}

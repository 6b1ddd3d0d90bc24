// PLACEHOLDER: replaced by the MIDI reader.
#include "input/midi_file.h"
MidiEvent* load_midi_file(FILE*, int32_t*, int32_t*) { return nullptr; }

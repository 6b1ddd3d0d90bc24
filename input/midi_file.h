// The Standard MIDI File reader. Threads: play thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "input/event.h"

// Reads a whole file into an event list in sample times; null after its message on failure.
// The caller releases the list with std::free. The stream is not closed.
MidiEvent* load_midi_file(FILE* stream, int32_t* count, int32_t* samples);

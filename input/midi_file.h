// The Standard MIDI File reader. Threads: play thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "input/event.h"

// Reads a whole file into an event list in sample times; null after its message on failure.
// The caller releases the list with std::free. The stream is not closed.
MidiEvent* load_midi_file(FILE* stream, int32_t* count, int32_t* samples);

// The first track-name text of the file read last, without surrounding blanks
// (empty when it had none): what names the song.
const std::string& midi_track_name();

// Changes a per-channel mask (bit n: MIDI channel n + 1): channel 1..16 sets its
// bit, -1..-16 clears it, 0 clears the whole mask. Any other number leaves the
// mask as it is and is reported as a warning naming the mask ("Drum channel").
void set_channel_bit(int32_t* mask, int32_t channel, const char* name);

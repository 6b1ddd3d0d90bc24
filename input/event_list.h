// Turning the reader's tick-stamped list into the play list: sample times,
// lead-in stripping, dropped no-op changes, and the marks for the instruments a
// song needs.
//
// Threads: play thread (or whoever reads a file); samples_per_tick and
// tick_fraction are process-wide and only meaningful during a build.
#pragma once

#include <cstdint>

#include "input/event.h"

// Whole output samples per tick, and the fraction of a sample per tick in units
// of 1/65536 (0..65535), at the tempo in force.
extern int32_t samples_per_tick;
extern int32_t tick_fraction;

// Sets samples_per_tick and tick_fraction for a tempo in microseconds per quarter
// note, at current_output's rate. `division` (ticks per quarter) must be above 0.
void set_samples_per_tick(int32_t tempo, int32_t division);

// Builds the play list from the reading-stage list starting at `head` (its
// EV_NONE node included), in list order. Every node is released, head included.
// The result is released with std::free; *count includes the EV_END_OF_SONG
// entry and *samples is its time. Never fails (allocation failure ends the
// program through alloc_or_exit).
MidiEvent* build_event_list(EventNode* head, int32_t division, int32_t* count, int32_t* samples);

// Releases a reading-stage list; null does nothing.
void release_event_nodes(EventNode* head);

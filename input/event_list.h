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

// The program, drum set and tone bank each channel stands at, as the builder
// follows them through a song (a live input follows them the same way).
struct ChannelSelection {
    int32_t program[16];
    int32_t drum_set[16] = {};
    int32_t bank[16] = {};
};
// Every channel at initial_program, drum set 0 and bank 0.
ChannelSelection start_channel_selection();
// Follows a program change or bank select; false when it changes nothing and is
// left out. Rewrites an undefined bank or drum set to 0. Other events pass.
bool follow_selection(ChannelSelection& selection, MidiEvent& event);

// Releases a reading-stage list; null does nothing.
void release_event_nodes(EventNode* head);

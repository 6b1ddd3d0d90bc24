// Playing one file: the play loop, its commands, seeking and the mix buffer.
//
// Threads: play thread only; commands arrive through the interface's read.
#pragma once

#include <cstdint>

#include "engine/mix.h"
#include "input/event.h"

constexpr int32_t MIX_FRAMES = 4096;

struct PlayState {
    MidiEvent* song_events = nullptr;
    MidiEvent* current_event = nullptr;
    int32_t current_sample = 0;
    int32_t song_length = 0;
    int32_t mix_buffer[2 * MIX_FRAMES] = {};
    int32_t mix_fill = 0;
    int32_t* mix_cursor = mix_buffer;
    int32_t notes_cut = 0;
    int32_t notes_lost = 0;
    float amp_factor = 0.45f;
};

extern PlayState play_state;

int32_t play_file(const char* name);
// The two halves of play_file, for a caller that plays one song several times:
// read_song reads the file ("-": standard input) into its event list (null after
// the reader's message; free it with std::free), play_song loads the instruments
// it needs and plays it.
MidiEvent* read_song(const char* name, int32_t* count, int32_t* length);
int32_t play_song(MidiEvent* events, int32_t count, int32_t length);
// play_song in two steps, for a song played several times: play_song_again
// loads what the song needs (once: what is loaded stays) and plays it;
// release_song_instruments frees the instruments after the song's last play
// when the settings ask for it. Freeing them after each play would forget which
// ones the song needs, and the next play would be silent.
int32_t play_song_again(MidiEvent* events, int32_t count, int32_t length);
void release_song_instruments();
int32_t play_event_list(MidiEvent* events, int32_t count, int32_t length);
int32_t render_samples(int32_t count);
void mix_block(int32_t count);
// Mixes the next `count` frames of the sounding voices into `buffer` (cleared
// first; 2 * count values, or count in mono) as a part of a block, and moves
// the play position on: mix_block for a buffer of the caller's and a block
// mixed in parts. Allocates nothing.
void mix_block_part(int32_t* buffer, int32_t count, BlockPart part);
// Carries out one event of the play list now, as the play loop does when it is due.
void dispatch_event(const MidiEvent& event);
// Moves the amplification by `delta` (kept within 0..MAX_AMPLIFICATION) and
// re-levels the sounding voices.
void change_volume(int32_t delta);
int32_t check_commands();
void seek_to(int32_t time);
void skip_events_to(int32_t time);
void update_amp_factor();

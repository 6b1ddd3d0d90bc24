// The 16 MIDI channel records and the channel events.
//
// Threads: play thread only.
#pragma once

#include <cstdint>

#include "engine/settings.h"
#include "input/event.h"

struct Channel {
    int32_t bank;
    int32_t program;
    int32_t volume;
    int32_t sustain;
    int32_t panning;
    int32_t pitch_bend;
    int32_t expression;
    int32_t bend_range;
    float bend_factor;
};

constexpr int32_t CHANNEL_COUNT = 16;

extern Channel channels[CHANNEL_COUNT];

extern float bend_fine[256];
extern float bend_coarse[128];

inline bool is_drum_channel(int32_t channel) {
    return (engine_settings.drum_channel_mask >> channel) & 1;
}

// Every channel gets its reset values and every voice slot becomes free.
void reset_channels_and_voices();
void reset_controllers(int32_t channel);
void report_controllers(int32_t channel);
float compute_bend_factor(int32_t channel);

// What a channel event leaves behind in its channel record, without sound or
// display (used when skipping through a song as well as during play).
void store_channel_state(const MidiEvent& event);

// Carries out a channel event during play (types EV_VOLUME .. EV_BANK_SELECT
// other than EV_TEMPO); other types do nothing.
void handle_channel_event(const MidiEvent& event);


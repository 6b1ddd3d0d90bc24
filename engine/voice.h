// The voice table, note events and the pitch and level computations.
//
// Threads: play thread only.
#pragma once

#include <cstdint>

#include "input/event.h"
#include "instruments/instrument.h"

constexpr uint8_t VOICE_FREE = 0;
constexpr uint8_t VOICE_ON = 1;
constexpr uint8_t VOICE_SUSTAINED = 2;
constexpr uint8_t VOICE_OFF = 3;
constexpr uint8_t VOICE_DYING = 4;

constexpr int32_t PAN_SPREAD = 0;
constexpr int32_t PAN_LEFT = 1;
constexpr int32_t PAN_RIGHT = 2;
constexpr int32_t PAN_CENTRE = 3;

constexpr int32_t VIBRATO_SLOTS = 32;

struct Voice {
    uint8_t status;
    uint8_t channel;
    uint8_t note;
    uint8_t velocity;
    Sample* sample;
    int32_t base_frequency;
    int32_t frequency;
    int32_t position;
    int32_t step;
    int32_t env_level;
    int32_t env_target;
    int32_t env_step;
    int32_t tremolo_sweep;
    int32_t tremolo_sweep_pos;
    int32_t tremolo_phase;
    int32_t tremolo_phase_step;
    int32_t vibrato_sweep;
    int32_t vibrato_sweep_pos;
    int32_t left_gain;
    int32_t right_gain;
    float left_level;
    float right_level;
    float tremolo_gain;
    int32_t vibrato_steps[VIBRATO_SLOTS];
    int32_t vibrato_phase;
    int32_t vibrato_interval;
    int32_t vibrato_countdown;
    int32_t env_stage;
    int32_t control_countdown;
    int32_t pan;
    int32_t pan_mode;
};

extern Voice voice_table[256];

// The number of slots in use: the `voices` setting, kept within the table.
int32_t voices_in_use();

extern const int32_t note_frequencies[128];

void note_on(const MidiEvent& event);
void note_off(const MidiEvent& event);
void key_pressure(const MidiEvent& event);

// Returns a voice index, or -1 when none can be had.
int32_t find_voice(const MidiEvent& event);
void start_voice(const MidiEvent& event, int32_t voice);
void release_voice(int32_t voice);
void cut_voice(int32_t voice);
void compute_frequency(int32_t voice);
void compute_levels(int32_t voice);

void relevel_channel(int32_t channel);
void repan_channel(int32_t channel);
void retune_channel(int32_t channel);
void release_sustained(int32_t channel);
void cut_channel(int32_t channel);
void all_notes_off(int32_t channel);

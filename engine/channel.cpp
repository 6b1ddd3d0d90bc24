/*
 * Keeps one record per MIDI channel and applies channel events to it. During play,
 * handle_channel_event first stores the event through store_channel_state, then passes the change
 * on to the voices and the display, which therefore work from the new values. Skipping through a
 * song can call store_channel_state alone, leaving the same record without sound or display. Pitch
 * bend is turned into a frequency factor only on demand and cached in the record until a bend
 * event or reset clears it.
 */
#include "engine/channel.h"

#include <cmath>
#include <cstdlib>

#include "engine/voice.h"

Channel channels[CHANNEL_COUNT];
float bend_fine[256];
float bend_coarse[128];

namespace {

// Filled before main so that every pitch computation finds them ready.
struct PitchTables {
    PitchTables() {
        // One step is 1/256 of a semitone, since 256 * 12 = 3072.
        for (int32_t k = 0; k < 256; ++k) bend_fine[k] = static_cast<float>(std::pow(2.0, k / 3072.0));
        for (int32_t k = 0; k < 128; ++k) bend_coarse[k] = static_cast<float>(std::pow(2.0, k / 12.0));
    }
} pitch_tables;

constexpr int32_t RESET_VOLUME = 90;
constexpr int32_t RESET_EXPRESSION = 127;
constexpr int32_t RESET_PITCH_BEND = 8192;
constexpr int32_t RESET_BEND_RANGE = 2;

}  // namespace

void reset_channels_and_voices() {
    for (Channel& channel : channels) {
        channel = Channel{0, initial_program, RESET_VOLUME, 0, -1, RESET_PITCH_BEND, RESET_EXPRESSION,
                          RESET_BEND_RANGE, 0.0f};
    }
    for (Voice& voice : voice_table) voice = Voice{};
}

// Bank, program, panning and bend range keep their values.
void reset_controllers(int32_t c) {
    Channel& channel = channels[c];
    channel.volume = RESET_VOLUME;
    channel.expression = RESET_EXPRESSION;
    channel.sustain = 0;
    channel.pitch_bend = RESET_PITCH_BEND;
    channel.bend_factor = 0.0f;
}

void report_controllers(int32_t c) {
    const Channel& channel = channels[c];
    notify::volume(c, channel.volume);
    notify::expression(c, channel.expression);
    notify::sustain(c, channel.sustain);
    notify::pitch_bend(c, channel.pitch_bend);
}

float compute_bend_factor(int32_t c) {
    Channel& channel = channels[c];
    // A computed factor is at least 1, so 0 can mark one that is not computed yet.
    if (channel.bend_factor != 0.0f) return channel.bend_factor;
    // The sign is dropped: bends up and down by the same amount give the same factor, and the
    // direction has to be read from pitch_bend.
    int32_t i = std::abs((channel.pitch_bend - RESET_PITCH_BEND) * channel.bend_range);
    // Ranges beyond the table (never from a MIDI file) stay at its last semitone.
    int32_t semitones = i >> 13;
    if (semitones > 127) semitones = 127;
    // The upper bits count semitones, the next eight 1/256 semitones. With range 2, a bend of
    // 12288 gives i = 8192: semitone 1, fine step 0, a factor of 2^(1/12).
    channel.bend_factor = bend_fine[(i >> 5) & 255] * bend_coarse[semitones];
    return channel.bend_factor;
}

void store_channel_state(const MidiEvent& event) {
    if (event.channel >= CHANNEL_COUNT) return;
    Channel& channel = channels[event.channel];
    int32_t a = event.data1;
    switch (event.type) {
    case EV_VOLUME:
        channel.volume = a;
        break;
    case EV_PAN:
        channel.panning = a;
        break;
    case EV_SUSTAIN:
        channel.sustain = a;
        break;
    case EV_EXPRESSION:
        channel.expression = a;
        break;
    case EV_PITCH_BEND:
        // data2 holds the upper seven bits: 64 and 0 give 8192, the centre.
        channel.pitch_bend = event.data2 * 128 + a;
        channel.bend_factor = 0.0f;
        break;
    case EV_PROGRAM:
        // On a drum channel the number goes to bank, the field EV_BANK_SELECT also writes, and
        // program stays as it was.
        if (is_drum_channel(event.channel))
            channel.bank = a;
        else
            channel.program = a;
        break;
    case EV_BEND_RANGE:
        channel.bend_range = a;
        channel.bend_factor = 0.0f;
        break;
    case EV_RESET_CONTROLLERS:
        reset_controllers(event.channel);
        break;
    case EV_BANK_SELECT:
        channel.bank = a;
        break;
    default:
        break;
    }
}

void handle_channel_event(const MidiEvent& event) {
    int32_t c = event.channel;
    if (c >= CHANNEL_COUNT) return;
    store_channel_state(event);
    // The voices and the display follow the channel record just updated.
    const Channel& channel = channels[c];
    switch (event.type) {
    case EV_VOLUME:
        relevel_channel(c);
        notify::volume(c, channel.volume);
        break;
    case EV_EXPRESSION:
        relevel_channel(c);
        notify::expression(c, channel.expression);
        break;
    case EV_PAN:
        if (engine_settings.adjust_panning_immediately) repan_channel(c);
        notify::panning(c, channel.panning);
        break;
    case EV_SUSTAIN:
        // Only 0 lets go of held notes; any other value counts as pedal down.
        if (channel.sustain == 0) release_sustained(c);
        notify::sustain(c, channel.sustain);
        break;
    case EV_PITCH_BEND:
        retune_channel(c);
        notify::pitch_bend(c, channel.pitch_bend);
        break;
    case EV_PROGRAM:
        // Taken from the event because the record holds it in bank or program, depending on the
        // channel.
        notify::program(c, event.data1);
        break;
    case EV_ALL_SOUND_OFF:
        cut_channel(c);
        break;
    case EV_RESET_CONTROLLERS:
        report_controllers(c);
        break;
    case EV_ALL_NOTES_OFF:
        current_interface->message(MSG_INFO, LEVEL_DEBUG, "All notes off on channel %d", c);
        all_notes_off(c);
        break;
    default:
        break;
    }
}

// The synthesizer played live: one period of audio at a time from the MIDI
// messages that arrive in it, each applied at its own frame. The audio thread
// renders up to a message's frame, applies the message as the file player would
// apply the same message in a file, and goes on; messages keep their order.
//
// Nothing here allocates, locks, reads files or prints on the audio thread:
// instruments are loaded before play (every preset of the bank) or, with
// LOAD_ON_DEMAND, by a loader thread when first asked for; notes that come
// before their instrument is ready are skipped and counted.
//
// Threads: live_start, live_finish and the loader on the main thread's side;
// live_run_period on the audio thread only; live_statistics and
// live_change_volume from any one thread other than the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>

// One MIDI message of a period: its frame offset inside the period and its bytes.
struct LiveMessage {
    uint32_t frame;
    size_t size;
    const uint8_t* bytes;
};

// The most messages one period may bring.
constexpr int32_t LIVE_MAX_PERIOD_MESSAGES = 32768;
// The audio leaves this many frames after the messages that shape it: the
// engine must see that far ahead where a block begins (a cut voice's fade).
constexpr uint32_t LIVE_DELAY_FRAMES = 20;

constexpr int32_t LOAD_EVERYTHING = 0;
constexpr int32_t LOAD_ON_DEMAND = 1;

// Loads the instruments the policy asks for now (LOAD_EVERYTHING calls
// `progress(done, total)` after each one), starts the loader thread for
// LOAD_ON_DEMAND and resets the engine for play at current_output's rate.
void live_start(int32_t load_policy, void (*progress)(int32_t done, int32_t total));
// Stops the loader thread.
void live_finish();

// Renders `frames` frames into `left` and `right` (the same pointer, or right
// null, in mono), the period that starts at frame `period_start` of the
// server's clock, applying `count` messages in order, each at its frame
// (frames past the period's end count as its last frame, and a message never
// goes before the one ahead of it); the audio leaves LIVE_DELAY_FRAMES after
// them. `lost` messages were dropped before they reached this period (counted
// only).
void live_run_period(const LiveMessage* messages, int32_t count, uint32_t lost, float* left, float* right,
                     int32_t frames, uint32_t period_start);

struct LiveStatistics {
    uint64_t messages;       // applied or looked at
    uint64_t messages_lost;  // dropped before they arrived
    uint64_t notes_skipped;  // their instrument was not ready
    int32_t voices;          // sounding at the end of the last period
    uint32_t last_message;   // its first three bytes, first byte lowest; 0: none yet
    int32_t amplification;
};
LiveStatistics live_statistics();

// Asks the audio thread to move the volume by `delta` at its next period.
void live_change_volume(int32_t delta);

// The text of a message for the status line ("note on 1 60 100").
void describe_live_message(uint32_t packed, char* text, size_t size);

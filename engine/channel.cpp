// PLACEHOLDER: replaced by the channel handling.
#include "engine/channel.h"
#include "engine/voice.h"
#include <cstring>
Channel channels[CHANNEL_COUNT];
float bend_fine[256];
float bend_coarse[128];
void reset_channels_and_voices() {
    for (auto& c : channels) c = Channel{0, 0, 90, 0, -1, 8192, 127, 2, 0.0f};
    std::memset(voice_table, 0, sizeof voice_table);
}
void reset_controllers(int32_t) {}
void report_controllers(int32_t) {}
float compute_bend_factor(int32_t) { return 1.0f; }
void handle_channel_event(const MidiEvent&) {}

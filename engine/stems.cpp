#include "engine/stems.h"

#include <cstring>

#include "engine/mix.h"
#include "engine/voice.h"

StemBuffers* stem_buffers = nullptr;

namespace {

// The mix buffer's wrapping sums (engine/mix.cpp).
void add_values(int32_t* sum, const int32_t* stem, int32_t values) {
    for (int32_t i = 0; i < values; ++i)
        sum[i] = static_cast<int32_t>(static_cast<uint32_t>(sum[i]) + static_cast<uint32_t>(stem[i]));
}

bool has_sound(const int32_t* stem, int32_t values) {
    for (int32_t i = 0; i < values; ++i)
        if (stem[i] != 0) return true;
    return false;
}

}  // namespace

void mix_block_into_stems(int32_t* cursor, int32_t values, int32_t count) {
    StemBuffers& stems = *stem_buffers;
    const auto offset = cursor - play_state.mix_buffer;
    const auto bytes = static_cast<size_t>(values) * sizeof(int32_t);
    for (int32_t (&stem)[2 * MIX_FRAMES] : stems.values) std::memset(stem + offset, 0, bytes);
    uint32_t mixed = 0;
    for (int32_t i = 0; i < voices_in_use(); ++i) {
        if (voice_table[i].status == VOICE_FREE) continue;
        const int32_t channel = voice_table[i].channel;
        mix_voice(stems.values[channel] + offset, i, count);
        mixed |= 1u << channel;
    }
    stems.mixed |= mixed;
    std::memset(cursor, 0, bytes);
    for (int32_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
        if (!(mixed >> channel & 1)) continue;
        const int32_t* stem = stems.values[channel] + offset;
        add_values(cursor, stem, values);
        if (!(stems.sounded >> channel & 1) && has_sound(stem, values)) stems.sounded |= 1u << channel;
    }
}

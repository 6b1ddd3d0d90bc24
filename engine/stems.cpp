/*
 * Mixes one part of a block, each voice into the buffer of its channel, then hands the part to the
 * output. mix_block_into_stems clears the part's place, mixes, updates the mixed and sounded bits,
 * and calls take_part last, so that the bits already describe the part. stem_buffers must be set
 * before the call.
 */
#include "engine/stems.h"

#include <algorithm>
#include <cstring>

#include "engine/mix.h"
#include "engine/voice.h"

StemBuffers* stem_buffers = nullptr;

namespace {

bool has_sound(const int32_t* stem, int32_t values) {
    for (int32_t i = 0; i < values; ++i)
        if (stem[i] != 0) return true;
    return false;
}

// Values offset .. offset + values of every buffer cleared where they may
// hold the values of an earlier block.
void clear_used_place(StemBuffers& stems, int32_t offset, int32_t values) {
    // With used_values at 512, a part of 512 values at offset 256 clears 256 to 511 and raises
    // used_values to 768.
    const int32_t used_end = std::min(offset + values, stems.used_values);
    if (used_end > offset)
        for (int32_t (&stem)[STEM_ROW_VALUES] : stems.values)
            std::memset(stem + offset, 0, static_cast<size_t>(used_end - offset) * sizeof(int32_t));
    stems.used_values = std::max(stems.used_values, offset + values);
}

}  // namespace

void mix_block_into_stems(int32_t* cursor, int32_t values, int32_t count) {
    StemBuffers& stems = *stem_buffers;
    const auto block_offset = static_cast<int32_t>(cursor - play_state.mix_buffer);
    const int32_t offset = stems.parts_at_start ? 0 : block_offset;
    clear_used_place(stems, offset, values);
    uint32_t mixed = 0;
    for (int32_t i = 0; i < voices_in_use(); ++i) {
        if (voice_table[i].status == VOICE_FREE) continue;
        const int32_t channel = voice_table[i].channel;
        mix_voice(stems.values[channel] + offset, i, count);
        mixed |= 1u << channel;
    }
    stems.mixed |= mixed;
    for (int32_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
        // A channel already marked as sounded needs no scan, and one without a voice here has
        // nothing new to find.
        if (!(mixed >> channel & 1) || (stems.sounded >> channel & 1)) continue;
        if (has_sound(stems.values[channel] + offset, values)) stems.sounded |= 1u << channel;
    }
    stems.take_part(cursor, block_offset, values);
}

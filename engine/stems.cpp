#include "engine/stems.h"

#include <cstring>
#include <emmintrin.h>

#include "engine/mix.h"
#include "engine/voice.h"

StemBuffers* stem_buffers = nullptr;

namespace {

// The wrapping sums of the mix buffer (engine/mix.cpp) of `count` stems at
// `sum`, four values at a time: each value is read once and each sum
// written once.
void sum_stems(int32_t* sum, const int32_t* const* stems, int32_t count, int32_t values) {
    int32_t i = 0;
    for (; i + 4 <= values; i += 4) {
        __m128i total = _mm_setzero_si128();
        for (int32_t s = 0; s < count; ++s)
            total = _mm_add_epi32(total, _mm_loadu_si128(reinterpret_cast<const __m128i*>(stems[s] + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + i), total);
    }
    for (; i < values; ++i) {
        uint32_t total = 0;
        for (int32_t s = 0; s < count; ++s) total += static_cast<uint32_t>(stems[s][i]);
        sum[i] = static_cast<int32_t>(total);
    }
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
    for (int32_t (&stem)[STEM_ROW_VALUES] : stems.values) std::memset(stem + offset, 0, bytes);
    uint32_t mixed = 0;
    for (int32_t i = 0; i < voices_in_use(); ++i) {
        if (voice_table[i].status == VOICE_FREE) continue;
        const int32_t channel = voice_table[i].channel;
        mix_voice(stems.values[channel] + offset, i, count);
        mixed |= 1u << channel;
    }
    stems.mixed |= mixed;
    const int32_t* mixed_stems[CHANNEL_COUNT];
    int32_t count_mixed = 0;
    for (int32_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
        if (!(mixed >> channel & 1)) continue;
        const int32_t* stem = stems.values[channel] + offset;
        mixed_stems[count_mixed++] = stem;
        if (!(stems.sounded >> channel & 1) && has_sound(stem, values)) stems.sounded |= 1u << channel;
    }
    sum_stems(cursor, mixed_stems, count_mixed, values);
}

#include "engine/mix.h"

#include <algorithm>
#include <cstdint>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/envelope.h"
#include "engine/resample.h"
#include "engine/settings.h"
#include "engine/vector_level.h"
#include "engine/voice.h"

namespace {

// What the first part of a block decided for each voice, for the parts after
// it: whether the voice moves, and a cut voice's faded values, made whole at
// the block's start and added part by part.
struct VoiceInBlock {
    bool moves;
    int32_t fade_frames;
    int32_t fade_mixed;
    int32_t fade[2 * FADE_FRAMES];
};
VoiceInBlock in_block[sizeof voice_table / sizeof voice_table[0]];

// Where the points of a voice go: both stereo channels with their own gains or
// with one gain, one of them with the left gain, or the one mono channel.
enum class Layout { spread, centre, left_only, right_only, mono };

template <Layout L>
constexpr int32_t values_per_frame = L == Layout::mono ? 1 : 2;

// The mix buffer sums without saturation (clipping happens at conversion), with
// two's-complement wrap-around rather than undefined overflow.
inline void add(int32_t& value, int32_t product) {
    value = static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(product));
}

template <Layout L>
inline void mix_run_scalar(const int16_t* points, int32_t* buffer, int32_t count, int32_t left_gain,
                           int32_t right_gain) {
    for (int32_t k = 0; k < count; ++k) {
        int32_t s = points[k];
        if constexpr (L == Layout::spread) {
            add(buffer[2 * k], left_gain * s);
            add(buffer[2 * k + 1], right_gain * s);
        } else if constexpr (L == Layout::centre) {
            add(buffer[2 * k], left_gain * s);
            add(buffer[2 * k + 1], left_gain * s);
        } else {
            add(buffer[k], left_gain * s);
        }
    }
}

#if defined(__SSE2__)
bool fits_16_bits(int32_t gain) { return gain >= INT16_MIN && gain <= INT16_MAX; }

// Adds the eight products of 16-bit points and gains, exact in 32 bits, to
// eight values of the buffer (wrapping as the scalar sums do).
inline void add_products(int32_t* buffer, __m128i points, __m128i gains) {
    const __m128i low = _mm_mullo_epi16(points, gains);
    const __m128i high = _mm_mulhi_epi16(points, gains);
    auto* at = reinterpret_cast<__m128i*>(buffer);
    _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), _mm_unpacklo_epi16(low, high)));
    _mm_storeu_si128(at + 1, _mm_add_epi32(_mm_loadu_si128(at + 1), _mm_unpackhi_epi16(low, high)));
}

// The 256-bit forms multiply with vpmaddwd: each 32-bit lane holds a point
// and a zero word against a gain and a zero word, so the pair sum is the exact
// product and needs neither a high-half multiply nor unpacking. They run in
// functions of their own so that the wide registers are cleared on leaving.
// Each returns how many frames it mixed; the 128-bit loop takes the rest.

// Adds the eight products of the point and gain words to eight values.
__attribute__((target("avx2"))) inline void add_products_256(int32_t* buffer, __m256i points, __m256i gains) {
    auto* at = reinterpret_cast<__m256i*>(buffer);
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), _mm256_madd_epi16(points, gains)));
}

// A byte shuffle of eight points held in both halves: 32-bit lane j gets
// point `first` + j / 2 over a zero word. The pshufb index counts within each
// 128-bit half, so the upper half indexes its own copy of the same points.
__attribute__((target("avx2"))) inline __m256i duplicating_shuffle(int32_t first) {
    auto lane = [first](int32_t j) {
        const int32_t point = first + j / 2;
        return static_cast<int32_t>(0x80800000u | static_cast<uint32_t>((2 * point + 1) << 8 | 2 * point));
    };
    return _mm256_setr_epi32(lane(0), lane(1), lane(2), lane(3), lane(4), lane(5), lane(6), lane(7));
}

// Eight frames a step: points 0-3 give the first eight values, 4-7 the next.
__attribute__((target("avx2"))) int32_t mix_stereo_avx2(const int16_t* points, int32_t* buffer, int32_t count,
                                                        int32_t left_gain, int32_t right_gain) {
    const __m256i gains = _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint16_t>(left_gain)) |
                                             static_cast<int64_t>(static_cast<uint16_t>(right_gain)) << 32);
    const __m256i first_four = duplicating_shuffle(0);
    const __m256i last_four = duplicating_shuffle(4);
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const auto* at = reinterpret_cast<const __m128i*>(points + k);
        const __m256i eight = _mm256_broadcastsi128_si256(_mm_loadu_si128(at));
        add_products_256(buffer + 2 * k, _mm256_shuffle_epi8(eight, first_four), gains);
        add_products_256(buffer + 2 * k + 8, _mm256_shuffle_epi8(eight, last_four), gains);
    }
    return k;
}

__attribute__((target("avx2"))) int32_t mix_mono_avx2(const int16_t* points, int32_t* buffer, int32_t count,
                                                      int32_t gain) {
    // Eight points a step, zero-extended: the upper word meets the zero word
    // of the gain.
    const __m256i gains = _mm256_set1_epi32(static_cast<uint16_t>(gain));
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const auto* at = reinterpret_cast<const __m128i*>(points + k);
        add_products_256(buffer + k, _mm256_cvtepu16_epi32(_mm_loadu_si128(at)), gains);
    }
    return k;
}

// Leaving a 256-bit function clears the upper register halves (vzeroupper),
// which costs about as much as a few 256-bit steps save; shorter runs keep to
// the 128-bit loop. Measured break-even on the benchmarks' machine, where a
// mono step saves less than a stereo one.
template <Layout L>
constexpr int32_t wide_run_minimum = L == Layout::mono ? 128 : 32;

template <Layout L>
int32_t mix_run_avx2(const int16_t* points, int32_t* buffer, int32_t count, int32_t left_gain, int32_t right_gain) {
    if constexpr (L == Layout::mono) {
        return mix_mono_avx2(points, buffer, count, left_gain);
    } else {
        return mix_stereo_avx2(points, buffer, count, left_gain, right_gain);
    }
}

// After the 256-bit form when `wide` and the run is long: four frames at a
// time for both stereo values, eight for mono.
template <Layout L>
inline void mix_run_of_layout(const int16_t* points, int32_t* buffer, int32_t count, int32_t left_gain,
                              int32_t right_gain, bool wide) {
    if (L == Layout::centre) right_gain = left_gain;
    if (!fits_16_bits(left_gain) || !fits_16_bits(right_gain))
        return mix_run_scalar<L>(points, buffer, count, left_gain, right_gain);
    int32_t k = wide && count >= wide_run_minimum<L> ? mix_run_avx2<L>(points, buffer, count, left_gain, right_gain)
                                                     : 0;
    if constexpr (L == Layout::mono) {
        const __m128i gains = _mm_set1_epi16(static_cast<int16_t>(left_gain));
        for (; k + 8 <= count; k += 8)
            add_products(buffer + k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(points + k)), gains);
    } else {
        // Each point twice, against the left and the right gain.
        const __m128i gains = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(left_gain)) |
                                             static_cast<int32_t>(static_cast<uint32_t>(right_gain) << 16));
        for (; k + 4 <= count; k += 4) {
            const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(points + k));
            add_products(buffer + 2 * k, _mm_unpacklo_epi16(four, four), gains);
        }
    }
    mix_run_scalar<L>(points + k, buffer + values_per_frame<L> * k, count - k, left_gain, right_gain);
}
#else
template <Layout L>
inline void mix_run_of_layout(const int16_t* points, int32_t* buffer, int32_t count, int32_t left_gain,
                              int32_t right_gain, bool) {
    mix_run_scalar<L>(points, buffer, count, left_gain, right_gain);
}
#endif

// A single stereo channel goes the way of both with no gain on the other
// one: adding nothing leaves that channel's sums as they were, and the
// vector loops serve it.
template <Layout L>
inline void mix_run(const int16_t* points, int32_t* buffer, int32_t count, int32_t left_gain, int32_t right_gain,
                    bool wide) {
    if constexpr (L == Layout::left_only)
        mix_run_of_layout<Layout::spread>(points, buffer, count, left_gain, 0, wide);
    else if constexpr (L == Layout::right_only)
        mix_run_of_layout<Layout::spread>(points, buffer, count, 0, left_gain, wide);
    else
        mix_run_of_layout<L>(points, buffer, count, left_gain, right_gain, wide);
}

// mix_spread_fixed, mix_centre_fixed, mix_left_fixed, mix_right_fixed, mix_mono_fixed.
template <Layout L>
void mix_fixed(const int16_t* points, int32_t* buffer, const Voice& v, int32_t count, bool wide) {
    mix_run<L>(points, buffer, count, v.left_gain, v.right_gain, wide);
}

// mix_spread, mix_centre, mix_left, mix_right, mix_mono: the gains change every
// control_ratio samples of the voice's life, counted across blocks.
template <Layout L>
void mix_moving(const int16_t* points, int32_t* buffer, int32_t voice, int32_t count, bool wide) {
    Voice& v = voice_table[voice];
    const int32_t ratio = std::max(engine_settings.control_ratio, 1);
    int32_t countdown = v.control_countdown;
    // The frames from `points` that take the gains now in force: an update
    // that leaves them as they were (a slow envelope stays on one step of its
    // curve for several) lengthens the run rather than ending it.
    int32_t run = 0;
    // After an update, the levels stay as they are for the rest of the call:
    // the updates known to change nothing but the envelope's level are made
    // at once, each a control period further on.
    const auto skip_steady_updates = [&] {
        const int32_t steady = steady_control_updates(v, (count - run - countdown - 1) / ratio + 1);
        v.env_level = static_cast<int32_t>(v.env_level + int64_t{steady} * v.env_step);
        run += steady * ratio;
    };
    if (countdown == 0) {
        countdown = ratio;
        if (update_voice_controls(voice)) return;
        if (countdown < count) skip_steady_updates();
    }
    while (countdown < count - run) {
        const int32_t left_gain = v.left_gain;
        const int32_t right_gain = v.right_gain;
        run += countdown;
        countdown = ratio;
        const bool ended = update_voice_controls(voice);
        if (ended || v.left_gain != left_gain || v.right_gain != right_gain) {
            mix_run<L>(points, buffer, run, left_gain, right_gain, wide);
            if (ended) return;
            points += run;
            buffer += values_per_frame<L> * run;
            count -= run;
            run = 0;
        }
        if (countdown < count - run) skip_steady_updates();
    }
    mix_run<L>(points, buffer, count, v.left_gain, v.right_gain, wide);
    v.control_countdown = countdown - (count - run);
}

void fade_out(const int16_t* points, int32_t* buffer, const Voice& v, int32_t count, bool mono) {
    if (count <= 0) return;
    int32_t left = v.left_gain;
    int32_t left_step = -(left / count);
    if (left_step == 0) left_step = -1;
    if (!mono && v.pan_mode == PAN_SPREAD) {
        // The right gain falls by a whole step only: below `count` it stays put.
        int32_t right = v.right_gain;
        int32_t right_step = -(right / count);
        for (int32_t k = 0; k < count; ++k) {
            left = std::max(left + left_step, 0);
            right = std::max(right + right_step, 0);
            add(buffer[2 * k], left * points[k]);
            add(buffer[2 * k + 1], right * points[k]);
        }
        return;
    }
    int32_t stride = 2;
    if (mono) {
        stride = 1;
    } else if (v.pan_mode == PAN_RIGHT) {
        buffer += 1;
    }
    bool both = !mono && v.pan_mode == PAN_CENTRE;
    for (int32_t k = 0; k < count; ++k) {
        left += left_step;
        if (left < 0) return;
        add(buffer[stride * k], left * points[k]);
        if (both) add(buffer[stride * k + 1], left * points[k]);
    }
}

template <Layout L>
void mix_with(const int16_t* points, int32_t* buffer, int32_t voice, int32_t count, bool moves) {
    // Asked once a block rather than for each run between control updates.
    const bool wide = vector_level() == VectorLevel::avx2;
    if (moves) {
        mix_moving<L>(points, buffer, voice, count, wide);
    } else {
        mix_fixed<L>(points, buffer, voice_table[voice], count, wide);
    }
}

// Fades a voice cut before this block into its own values at the block's
// start and adds them part by part; the voice is free once all are added.
void mix_fading(int32_t* buffer, int32_t voice, int32_t count, BlockPart part, bool mono) {
    Voice& v = voice_table[voice];
    VoiceInBlock& block = in_block[voice];
    const int32_t per_frame = mono ? 1 : 2;
    if (part.starts_block) {
        int32_t n = std::min(part.frames_ahead, FADE_FRAMES);
        const int16_t* points = resample_voice(voice, &n);
        std::fill(std::begin(block.fade), std::end(block.fade), 0);
        fade_out(points, block.fade, v, n, mono);
        block.fade_frames = std::max(n, 0);
        block.fade_mixed = 0;
    }
    const int32_t frames = std::min(count, block.fade_frames - block.fade_mixed);
    const int32_t* faded = block.fade + per_frame * block.fade_mixed;
    for (int32_t k = 0; k < per_frame * frames; ++k) add(buffer[k], faded[k]);
    block.fade_mixed += frames;
    if (block.fade_mixed == block.fade_frames) v.status = VOICE_FREE;
}

}  // namespace

void mix_voice(int32_t* buffer, int32_t voice, int32_t count) {
    mix_voice_part(buffer, voice, count, BlockPart{true, count});
}

void mix_voice_part(int32_t* buffer, int32_t voice, int32_t count, BlockPart part) {
    Voice& v = voice_table[voice];
    const bool mono = current_output->encoding & FLAG_MONO;
    if (v.status == VOICE_DYING) return mix_fading(buffer, voice, count, part, mono);
    const int16_t* points = resample_voice(voice, &count);
    if (count <= 0) return;
    bool& moves = in_block[voice].moves;
    if (part.starts_block) moves = v.env_step != 0 || v.tremolo_phase_step != 0;
    if (mono) return mix_with<Layout::mono>(points, buffer, voice, count, moves);
    switch (v.pan_mode) {
        case PAN_SPREAD: return mix_with<Layout::spread>(points, buffer, voice, count, moves);
        case PAN_LEFT: return mix_with<Layout::left_only>(points, buffer, voice, count, moves);
        case PAN_RIGHT: return mix_with<Layout::right_only>(points, buffer, voice, count, moves);
        default: return mix_with<Layout::centre>(points, buffer, voice, count, moves);
    }
}

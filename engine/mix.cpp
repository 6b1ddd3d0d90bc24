#include "engine/mix.h"

#include <algorithm>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/envelope.h"
#include "engine/resample.h"
#include "engine/settings.h"
#include "engine/voice.h"

namespace {

constexpr int32_t FADE_POINTS = 20;

// Where the points of a voice go. Single-channel stereo layouts are given the
// buffer position of their channel and step over the other one.
enum class Layout { spread, centre, single, mono };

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
            add(buffer[values_per_frame<L> * k], left_gain * s);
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

// Four frames at a time for both stereo values, eight for mono; single-channel
// stereo keeps the scalar loop, which touches its own channel only.
template <Layout L>
inline void mix_run(const int16_t* points, int32_t* buffer, int32_t count, int32_t left_gain, int32_t right_gain) {
    if constexpr (L == Layout::single) {
        mix_run_scalar<L>(points, buffer, count, left_gain, right_gain);
    } else {
        if (L == Layout::centre) right_gain = left_gain;
        if (!fits_16_bits(left_gain) || !fits_16_bits(right_gain))
            return mix_run_scalar<L>(points, buffer, count, left_gain, right_gain);
        int32_t k = 0;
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
}
#else
template <Layout L>
inline void mix_run(const int16_t* points, int32_t* buffer, int32_t count, int32_t left_gain, int32_t right_gain) {
    mix_run_scalar<L>(points, buffer, count, left_gain, right_gain);
}
#endif

// mix_spread_fixed, mix_centre_fixed, mix_single_fixed, mix_mono_fixed.
template <Layout L>
void mix_fixed(const int16_t* points, int32_t* buffer, const Voice& v, int32_t count) {
    mix_run<L>(points, buffer, count, v.left_gain, v.right_gain);
}

// mix_spread, mix_centre, mix_single, mix_mono: the gains change every
// control_ratio samples of the voice's life, counted across blocks.
template <Layout L>
void mix_moving(const int16_t* points, int32_t* buffer, int32_t voice, int32_t count) {
    Voice& v = voice_table[voice];
    const int32_t ratio = std::max(engine_settings.control_ratio, 1);
    int32_t countdown = v.control_countdown;
    if (countdown == 0) {
        countdown = ratio;
        if (update_voice_controls(voice)) return;
    }
    while (countdown < count) {
        mix_run<L>(points, buffer, countdown, v.left_gain, v.right_gain);
        points += countdown;
        buffer += values_per_frame<L> * countdown;
        count -= countdown;
        countdown = ratio;
        if (update_voice_controls(voice)) return;
    }
    mix_run<L>(points, buffer, count, v.left_gain, v.right_gain);
    v.control_countdown = countdown - count;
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
    if (moves) {
        mix_moving<L>(points, buffer, voice, count);
    } else {
        mix_fixed<L>(points, buffer, voice_table[voice], count);
    }
}

}  // namespace

void mix_voice(int32_t* buffer, int32_t voice, int32_t count) {
    Voice& v = voice_table[voice];
    const bool mono = current_output->encoding & FLAG_MONO;
    if (v.status == VOICE_DYING) {
        int32_t n = std::min(count, FADE_POINTS);
        const int16_t* points = resample_voice(voice, &n);
        fade_out(points, buffer, v, n, mono);
        v.status = VOICE_FREE;
        return;
    }
    const int16_t* points = resample_voice(voice, &count);
    if (count <= 0) return;
    const bool moves = v.env_step != 0 || v.tremolo_phase_step != 0;
    if (mono) return mix_with<Layout::mono>(points, buffer, voice, count, moves);
    switch (v.pan_mode) {
        case PAN_SPREAD: return mix_with<Layout::spread>(points, buffer, voice, count, moves);
        case PAN_LEFT: return mix_with<Layout::single>(points, buffer, voice, count, moves);
        case PAN_RIGHT: return mix_with<Layout::single>(points, buffer + 1, voice, count, moves);
        default: return mix_with<Layout::centre>(points, buffer, voice, count, moves);
    }
}

#include "engine/reverb.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <limits>

uint8_t reverb_side = 0;
int32_t reverb_feedback = 0;
int32_t reverb_filter[2] = {0, 0};
int32_t reverb_average[2] = {0, 0};
int32_t reverb_pos = 0;
int32_t reverb_pos2 = 0;
int32_t reverb_line1[2][MAX_REVERB_DELAY] = {};
int32_t reverb_line2[2][MAX_REVERB_DELAY2] = {};

// The reverb was first written with its products taken in 64-bit-mantissa
// floating point and truncated once per step; its output is what files made
// with it hold. The steps below give the very same integers with integer
// arithmetic alone, in 64-bit types on every build:
// - half of x minus or plus two int32 values is exact in that form, so it is
//   (x -+ 2P -+ 2d) / 2 truncated;
// - the level (a float) times an integer below 2^34 needs at most 57 bits, so
//   that product is exact too;
// - the filter's double 0.54 is 27/50 + 0.32 / 2^53, so for |y| < 2^34 the
//   product y * 0.54 is 27y/50 plus less than 2^-20: its fraction is either
//   below 2^-20 or between 1/50 and 49/50 + 2^-20. Rounding it to 64
//   significant bits (a unit of at most 2^-30 there) never carries it onto the
//   next integer, so the truncated product is 27y/50 truncated.

namespace {

constexpr int64_t INT32_LOW = std::numeric_limits<int32_t>::min();
constexpr int64_t INT32_HIGH = std::numeric_limits<int32_t>::max();

// Values beyond int32 only arise from runaway feedback; they stick at the limit.
// Branches that music never takes keep the limits off the chain of dependent
// steps from one value to the next.
inline int32_t saturate_to_int32(int64_t v) {
    if (v > INT32_HIGH) [[unlikely]]
        return std::numeric_limits<int32_t>::max();
    if (v < INT32_LOW) [[unlikely]]
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The level as m / 2^shift (m a signed integer of 24 bits), worked out again
// only when the setting changes. Levels from 2^-39 to below 2^24, and 0 (every
// level a user can set), take the plain shift; the rest go the long way.
struct LevelFactor {
    uint32_t bits = 0xFFFFFFFF;  // the float's bits it was made from (a NaN no setting holds)
    int64_t mantissa = 0;
    int32_t shift = 0;      // for the plain form: trunc(mantissa * wet / 2^shift)
    bool plain = true;
    float level = 0.0f;
};
LevelFactor level_factor;

void refresh_level_factor(float level) {
    uint32_t bits;
    std::memcpy(&bits, &level, sizeof bits);
    if (bits == level_factor.bits) return;
    level_factor.bits = bits;
    level_factor.level = level;
    int exponent = 0;
    const float fraction = std::frexp(std::isfinite(level) ? level : 0.0f, &exponent);
    // fraction * 2^24 is a whole number of at most 24 bits.
    level_factor.mantissa = static_cast<int64_t>(std::ldexp(fraction, 24));
    level_factor.shift = 24 - exponent;
    level_factor.plain = std::isfinite(level) && level_factor.shift >= 0 && level_factor.shift < 63;
}

// trunc(level * wet) for the levels that are not plain.
int32_t scale_by_odd_level(int64_t wet) {
    const float level = level_factor.level;
    if (std::isnan(level) || wet == 0 || level == 0.0f) return 0;
    const bool positive = (wet > 0) == (level > 0);
    constexpr int32_t HIGH = std::numeric_limits<int32_t>::max();
    constexpr int32_t LOW = std::numeric_limits<int32_t>::min();
    if (std::isinf(level)) return positive ? HIGH : LOW;
    if (level_factor.shift >= 63) return 0;  // |m * wet| < 2^57
    // A level of 2^24 or more: m * wet * 2^up, where m * wet is below 2^57.
    const int32_t up = -level_factor.shift;
    const int64_t product = level_factor.mantissa * wet;
    if (up >= 32 || product > (INT32_HIGH >> up)) return positive ? HIGH : LOW;
    if (product < (INT32_LOW >> up)) return LOW;
    return static_cast<int32_t>(product * (int64_t{1} << up));
}

// trunc(level * wet), which is exact: |wet| < 2^33 and the level has 24 bits.
// `Plain` is level_factor.plain, fixed for a block.
template <bool Plain>
inline int32_t scale_by_level(int64_t wet, int64_t mantissa, int32_t shift) {
    if constexpr (!Plain) {
        return scale_by_odd_level(wet);
    } else {
        const int64_t product = mantissa * wet;
        // Toward zero: a negative product gets 2^shift - 1 added before the shift.
        const int64_t bias = (product >> 63) & ((int64_t{1} << shift) - 1);
        return saturate_to_int32((product + bias) >> shift);
    }
}

}  // namespace

int32_t scale_by_filter_gain(int64_t y) { return saturate_to_int32(27 * y / 50); }

namespace {

// A delay changed by a command or a setting may have left a position at or past
// its end, or be outside what the lines hold; neither may index past a line.
int32_t line_length(int32_t delay, int32_t largest) { return delay < 1 ? 1 : (delay > largest ? largest : delay); }

void advance(int32_t& pos, int32_t length) {
    if (++pos >= length) pos = 0;
}

// The state a block of values works on, held in locals while it runs.
struct Running {
    int64_t feedback;
    int32_t filter[2];
    int32_t average[2];
    int64_t level_mantissa;
    int32_t level_shift;
};

// One value through side k at the given places of its lines.
template <int k, bool PlainLevel>
inline int32_t reverb_step(Running& r, int32_t x, int32_t& line1, int32_t& line2) {
    const int64_t feedback = r.feedback;
    const int64_t delayed = line1;

    // The left path subtracts what the right one adds: that sign swap is what keeps
    // the cross-feed from building up.
    int32_t e;
    int64_t f;
    if constexpr (k == 0) {
        e = saturate_to_int32((x - 2 * (feedback + delayed)) / 2);
        f = static_cast<int64_t>(e) + feedback / 2;
    } else {
        e = saturate_to_int32((x + 2 * (feedback + delayed)) / 2);
        f = static_cast<int64_t>(e) - feedback / 2;
    }

    const int32_t g = scale_by_filter_gain(r.filter[k] + f);
    r.filter[k] = saturate_to_int32(static_cast<int64_t>(g) - f);

    const int32_t a = x / 2 + r.average[k] / 2;
    r.average[k] = a;

    r.feedback = line2;
    line2 = g;

    const int64_t wet = static_cast<int64_t>(e) + a;
    line1 = scale_by_level<PlainLevel>(wet, r.level_mantissa, r.level_shift);
    return saturate_to_int32(wet);
}

#if defined(__SSE2__)
// Both sides of a frame at once, as the two lanes of a pair of doubles. Every
// value the steps hold is an integer below 2^35, exact in a double, so the
// sums and halvings are those of the integer form; the limits are the lanes'
// minimum and maximum, the truncations conversions to int32. The filter's
// product rounded to a double truncates to the same integer (see the top of
// this file). The level's product is not exact in a double: it is taken as
// two exact parts, wet's high and low 16 bits, and the truncation of their
// rounded sum is put right by the sign of what the rounding left out. That
// holds for levels of 2^-11 and more (and 0); smaller ones take the scalar way.
constexpr int32_t SIMD_LARGEST_LEVEL_SHIFT = 35;

struct PairLimits {
    __m128d low = _mm_set1_pd(-2147483648.0);
    __m128d high = _mm_set1_pd(2147483647.0);
};

inline __m128d limited(__m128d v, const PairLimits& l) { return _mm_min_pd(_mm_max_pd(v, l.low), l.high); }
// The truncation of v limited to int32: a value below the range converts to
// the lowest int32 by itself, so only the top needs the limit.
inline __m128d whole_limited(__m128d v, const PairLimits& l) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_min_pd(v, l.high))); }
// Truncation toward zero of values inside the int32 range, as int32 and as doubles.
inline __m128i truncated(__m128d v) { return _mm_cvttpd_epi32(v); }
inline __m128d whole(__m128d v) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(v)); }

inline __m128d pair_of(int32_t left, int32_t right) {
    return _mm_cvtepi32_pd(_mm_unpacklo_epi32(_mm_cvtsi32_si128(left), _mm_cvtsi32_si128(right)));
}
inline int32_t lane0(__m128i v) { return _mm_cvtsi128_si32(v); }
inline int32_t lane1(__m128i v) { return _mm_cvtsi128_si32(_mm_srli_si128(v, 4)); }
inline int32_t lane(__m128d v, int k) { return k == 0 ? lane0(truncated(v)) : lane1(truncated(v)); }

// trunc(level * wet) for both lanes, limited to int32.
inline __m128i scale_pair_by_level(__m128d wet, __m128d level, __m128d level_high, const PairLimits& l) {
    const __m128d high_part = whole(_mm_mul_pd(wet, _mm_set1_pd(1.0 / 65536)));
    const __m128d low_part = _mm_sub_pd(wet, _mm_mul_pd(high_part, _mm_set1_pd(65536.0)));
    const __m128d a = _mm_mul_pd(high_part, level_high);
    const __m128d b = _mm_mul_pd(low_part, level);
    const __m128d t = whole_limited(_mm_add_pd(a, b), l);
    const __m128d rest = _mm_add_pd(_mm_sub_pd(a, t), b);  // exactly a + b - t
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d below = _mm_and_pd(_mm_cmpgt_pd(t, zero), _mm_cmplt_pd(rest, zero));
    const __m128d above = _mm_and_pd(_mm_cmplt_pd(t, zero), _mm_cmpgt_pd(rest, zero));
    return truncated(_mm_add_pd(_mm_sub_pd(t, _mm_and_pd(below, one)), _mm_and_pd(above, one)));
}

// Whole frames from in[0], out[0] on, with the side at 0; returns the values done.
int32_t run_frames_in_pairs(Running& r, const int32_t* in, int32_t* out, int32_t count, int32_t& pos,
                            int32_t& pos2, int32_t delay1, int32_t delay2) {
    const PairLimits l;
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d sign = _mm_setr_pd(-1.0, 1.0);  // the left path subtracts, the right one adds
    const __m128d filter_gain = _mm_set1_pd(0.54);
    float level_float;
    std::memcpy(&level_float, &level_factor.bits, sizeof level_float);
    const __m128d level = _mm_set1_pd(level_float);
    const __m128d level_high = _mm_set1_pd(static_cast<double>(level_float) * 65536.0);
    __m128d filter = pair_of(r.filter[0], r.filter[1]);
    __m128d average = pair_of(r.average[0], r.average[1]);
    // (the right line's last read, unused): the left side's feedback comes first.
    __m128d read_before = _mm_set_pd(static_cast<double>(r.feedback), 0.0);
    int32_t i = 0;
    for (; i + 1 < count; i += 2) {
        const __m128d x = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
        const __m128d delayed = pair_of(reverb_line1[0][pos], reverb_line1[1][pos]);
        const __m128d read = pair_of(reverb_line2[0][pos2], reverb_line2[1][pos2]);
        // The left side takes what the right one read a frame before, the right
        // side what the left one has just read.
        const __m128d feedback = _mm_shuffle_pd(read_before, read, 1);
        const __m128d e = whole_limited(_mm_add_pd(_mm_mul_pd(x, half), _mm_mul_pd(sign, _mm_add_pd(feedback, delayed))), l);
        const __m128d f = _mm_sub_pd(e, _mm_mul_pd(sign, whole(_mm_mul_pd(feedback, half))));
        const __m128d g = whole_limited(_mm_mul_pd(_mm_add_pd(filter, f), filter_gain), l);
        filter = limited(_mm_sub_pd(g, f), l);
        average = _mm_add_pd(whole(_mm_mul_pd(x, half)), whole(_mm_mul_pd(average, half)));
        const __m128d wet = _mm_add_pd(e, average);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), truncated(limited(wet, l)));
        const __m128i g_values = truncated(g);
        reverb_line2[0][pos2] = lane0(g_values);
        reverb_line2[1][pos2] = lane1(g_values);
        const __m128i echo = scale_pair_by_level(wet, level, level_high, l);
        reverb_line1[0][pos] = lane0(echo);
        reverb_line1[1][pos] = lane1(echo);
        read_before = read;
        advance(pos, delay1);
        advance(pos2, delay2);
    }
    if (i > 0) r.feedback = lane(read_before, 1);
    for (int k = 0; k < 2; ++k) {
        r.filter[k] = lane(filter, k);
        r.average[k] = lane(average, k);
    }
    return i;
}
#endif

template <bool PlainLevel>
void run_block(const int32_t* in, int32_t* out, int32_t count, int32_t delay1, int32_t delay2) {
    Running r = {reverb_feedback,          {reverb_filter[0], reverb_filter[1]}, {reverb_average[0], reverb_average[1]},
                 level_factor.mantissa, level_factor.shift};
    int32_t pos = reverb_pos;
    int32_t pos2 = reverb_pos2;
    int32_t i = 0;
    if (count > 0 && reverb_side == 1) {
        out[0] = reverb_step<1, PlainLevel>(r, in[0], reverb_line1[1][pos], reverb_line2[1][pos2]);
        advance(pos, delay1);
        advance(pos2, delay2);
        i = 1;
    }
#if defined(__SSE2__)
    if (PlainLevel && level_factor.shift <= SIMD_LARGEST_LEVEL_SHIFT)
        i += run_frames_in_pairs(r, in + i, out + i, count - i, pos, pos2, delay1, delay2);
#endif
    for (; i + 1 < count; i += 2) {
        const int32_t right = in[i + 1];  // read before out[i] may overwrite it
        out[i] = reverb_step<0, PlainLevel>(r, in[i], reverb_line1[0][pos], reverb_line2[0][pos2]);
        out[i + 1] = reverb_step<1, PlainLevel>(r, right, reverb_line1[1][pos], reverb_line2[1][pos2]);
        advance(pos, delay1);
        advance(pos2, delay2);
    }
    reverb_side = 0;
    if (i < count) {
        out[i] = reverb_step<0, PlainLevel>(r, in[i], reverb_line1[0][pos], reverb_line2[0][pos2]);
        reverb_side = 1;
    }
    reverb_feedback = static_cast<int32_t>(r.feedback);
    for (int k = 0; k < 2; ++k) {
        reverb_filter[k] = r.filter[k];
        reverb_average[k] = r.average[k];
    }
    reverb_pos = pos;
    reverb_pos2 = pos2;
}

}  // namespace

void reverb_values(const int32_t* in, int32_t* out, int32_t count) {
    const int32_t delay1 = line_length(engine_settings.reverb_delay, MAX_REVERB_DELAY);
    const int32_t delay2 = line_length(engine_settings.reverb_delay2, MAX_REVERB_DELAY2);
    if (reverb_pos >= delay1) reverb_pos = 0;
    if (reverb_pos2 >= delay2) reverb_pos2 = 0;
    refresh_level_factor(engine_settings.reverb_level);
    if (level_factor.plain)
        run_block<true>(in, out, count, delay1, delay2);
    else
        run_block<false>(in, out, count, delay1, delay2);
}

int32_t reverb_sample(int32_t x) {
    int32_t r;
    reverb_values(&x, &r, 1);
    return r;
}

void reset_reverb() {
    reverb_side = 0;
    reverb_feedback = 0;
    std::memset(reverb_filter, 0, sizeof reverb_filter);
    std::memset(reverb_average, 0, sizeof reverb_average);
    reverb_pos = 0;
    reverb_pos2 = 0;
    std::memset(reverb_line1, 0, sizeof reverb_line1);
    std::memset(reverb_line2, 0, sizeof reverb_line2);
}

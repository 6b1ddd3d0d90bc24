#include "engine/reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>

#include "engine/reverb_steps.h"
#include "engine/vector_level.h"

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
// with it hold. The steps below give the very same integers with arithmetic
// that is exact, integers in 64-bit types on every build (engine/reverb_steps.h
// holds the steps of one value):
// - half of x minus or plus two int32 values, truncated, is the integer
//   division (x -+ 2P -+ 2d) / 2;
// - the level (a float) times an integer below 2^34 needs at most 57 bits, so
//   that product is exact too;
// - the filter's double 0.54 is 27/50 + 0.32 / 2^53, so for |y| < 2^34 the
//   product y * 0.54 is 27y/50 plus less than 2^-20: its fraction is either
//   below 2^-20 or between 1/50 and 49/50 + 2^-20. Rounding it to 64
//   significant bits (a unit of at most 2^-30 there) never carries it onto the
//   next integer, so the truncated product is 27y/50 truncated.

namespace reverb_steps {

namespace {
LevelFactor level_factor;
}  // namespace

const LevelFactor& refreshed_level_factor(float level) {
    uint32_t bits;
    std::memcpy(&bits, &level, sizeof bits);
    if (bits == level_factor.bits) return level_factor;
    level_factor.bits = bits;
    level_factor.level = level;
    int exponent = 0;
    const float fraction = std::frexp(std::isfinite(level) ? level : 0.0f, &exponent);
    // fraction * 2^24 is a whole number of at most 24 bits.
    level_factor.mantissa = static_cast<int64_t>(std::ldexp(fraction, 24));
    level_factor.shift = 24 - exponent;
    level_factor.plain = std::isfinite(level) && level_factor.shift >= 0 && level_factor.shift < 63;
    return level_factor;
}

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

}  // namespace reverb_steps

using namespace reverb_steps;

int32_t scale_by_filter_gain(int64_t y) {
    return saturate_to_int32(filter_product(y));
}

namespace {

// A run never goes past a line's end; at the end the line starts again.
void advance(int32_t& pos, int32_t frames, int32_t length) {
    pos += frames;
    if (pos >= length) pos = 0;
}

// The reverb above, as general_step takes it.
struct GlobalReverb {
    int32_t& feedback() { return reverb_feedback; }
    int32_t& filter(int32_t k) { return reverb_filter[k]; }
    int32_t& average(int32_t k) { return reverb_average[k]; }
    int32_t& line1(int32_t k) { return reverb_line1[k][reverb_pos]; }
    int32_t& line2(int32_t k) { return reverb_line2[k][reverb_pos2]; }
};

// One value, the exact way for every state.
template <bool PlainLevel>
int32_t general_value(int32_t x, int32_t delay1, int32_t delay2) {
    const int32_t k = reverb_side;
    GlobalReverb state;
    const int32_t out = general_step<PlainLevel>(state, k, x, level_factor);
    if (k == 1) {
        advance(reverb_pos, 1, delay1);
        advance(reverb_pos2, 1, delay2);
    }
    reverb_side = static_cast<uint8_t>(1 - k);
    return out;
}

inline __m128i load_pair(const int32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load4(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store4(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128 as_floats(__m128i v) { return _mm_castsi128_ps(v); }
inline __m128i as_integers(__m128 v) { return _mm_castps_si128(v); }

// Halves toward zero, as int32 division by 2 does, with one shift (vector
// shifts have one port on some processors): a negative value gets one added
// first.
inline __m128i halved(__m128i v) { return _mm_srai_epi32(_mm_sub_epi32(v, _mm_cmplt_epi32(v, _mm_setzero_si128())), 1); }

// Most values go a faster way: a run of whole frames from a left value on,
// inside both lines, whose inputs are all as music leaves them (below 2^28
// in magnitude, where a full-scale 16-bit value is 2^28) and whose level is
// at most 1. There every step fits int32 with no limit reached:
// |x|, |P|, |d| < 2^28 give |x - 2P - 2d| < 5 * 2^28 (so e is below 5 * 2^27
// and f below 6 * 2^27); a filter below 2^30 stays below it (the new one is
// at most 0.54 of it plus 0.46 of f, plus one) and keeps |y| < 7 * 2^28; an
// average below 2^28 stays below it, so |e + a| < 7 * 2^27. A group of
// frames that does not fit is left to the form above, which holds for every
// state.
constexpr int32_t FAST_FRAMES = 256;
constexpr int32_t SMALL_INPUT = 1 << 28;
constexpr int32_t SMALL_FILTER = 1 << 30;
constexpr int32_t SMALL_AVERAGE = 1 << 28;

// The fast form is written once for every vector level; the wider levels
// only swap in shorter instructions for a few steps, which give the same
// numbers. Each level's run is compiled for its processors (see the entry
// points at the end), which also gives the widest level the three-operand
// encoding, with fewer copies between registers.
__attribute__((target("ssse3"))) inline __m128i absolute_ssse3(__m128i v) { return _mm_abs_epi32(v); }
__attribute__((target("ssse3"))) inline __m128i signed_ssse3(__m128i v, __m128i sign) { return _mm_sign_epi32(v, sign); }
__attribute__((target("sse4.1"))) inline bool all_clear_sse41(__m128i v, __m128i mask) { return _mm_testz_si128(v, mask); }

// |v| for |v| < 2^31.
template <VectorLevel Level>
inline __m128i magnitude(__m128i v) {
    if constexpr (Level >= VectorLevel::ssse3) {
        return absolute_ssse3(v);
    } else {
        const __m128i sign = _mm_srai_epi32(v, 31);
        return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
    }
}

// v + 2^28 for an input; ORed over all of them it stays below 2^29 exactly
// when every input is below 2^28 in magnitude.
inline __m128i biased(__m128i v) { return _mm_add_epi32(v, _mm_set1_epi32(SMALL_INPUT)); }
template <VectorLevel Level>
inline bool all_small(__m128i reach) {
    if constexpr (Level == VectorLevel::avx2)
        return all_clear_sse41(reach, _mm_set1_epi32(-(2 * SMALL_INPUT)));
    else
        return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(reach, 29), _mm_setzero_si128())) == 0xFFFF;
}

// A fast run goes a group of four frames at a time, in one loop, so that
// the vector work of one group runs while the filters of the group before
// it, a chain of multiplies, are still under way: a group's inputs (e, f
// and x / 2) are made one group ahead of its filter steps, and its outputs
// right after them.
struct FastBuffers {
    alignas(16) int32_t e[2][FAST_FRAMES];
    alignas(16) int32_t f_step[2][FAST_FRAMES];  // f of the next frame less f of this one
    alignas(16) int32_t half_x[2 * FAST_FRAMES];  // left, right, frame by frame
};

// The run's first frames in the lines.
struct FastLines {
    int32_t* line1_left;
    int32_t* line1_right;
    int32_t* line2_left;
    int32_t* line2_right;
};

// What gathering a group leaves for the next one.
struct Gathered {
    __m128i feedback;  // lane 0: the right side's old second-line value of the last frame gathered
    __m128i f_left;    // f of the group gathered last
    __m128i f_right;
};

// f's steps from each frame of a group to the next, the last one to the first of `next`.
inline void store_f_steps(int32_t* steps, __m128i f, __m128i next) {
    const __m128i following = _mm_or_si128(_mm_srli_si128(f, 4), _mm_slli_si128(next, 12));
    store4(steps, _mm_sub_epi32(following, f));
}

// e and f of one side's four frames. The left path subtracts what the right one adds.
template <int Side>
inline __m128i filter_inputs(int32_t* e_out, __m128i x, __m128i feedback, __m128i delayed) {
    const __m128i sum = _mm_add_epi32(feedback, delayed);
    const __m128i twice_sum = _mm_add_epi32(sum, sum);
    const __m128i e = halved(Side == 0 ? _mm_sub_epi32(x, twice_sum) : _mm_add_epi32(x, twice_sum));
    const __m128i half_feedback = halved(feedback);
    store4(e_out, e);
    return Side == 0 ? _mm_add_epi32(e, half_feedback) : _mm_sub_epi32(e, half_feedback);
}

// The inputs of frames i .. i + 3 from the input, read straight from the
// lines, and f's steps of the group before. Returns false, having changed
// nothing that counts, when one of them is too large for the fast form: then
// what it stored is stored again or never read.
template <VectorLevel Level>
inline bool gather_group(FastBuffers& b, const FastLines& lines, Gathered& g, const int32_t* in, int32_t i) {
    const __m128i first = load4(in + 2 * i);
    const __m128i second = load4(in + 2 * i + 4);
    const __m128i x_l = as_integers(_mm_shuffle_ps(as_floats(first), as_floats(second), 0x88));
    const __m128i x_r = as_integers(_mm_shuffle_ps(as_floats(first), as_floats(second), 0xDD));
    const __m128i delayed_l = load4(lines.line1_left + i);
    const __m128i delayed_r = load4(lines.line1_right + i);
    // A right value takes what the left value of its frame read from its
    // second line; a left value what the right value before it read.
    const __m128i feedback_r = load4(lines.line2_left + i);
    const __m128i old_r = load4(lines.line2_right + i);
    const __m128i feedback_l = _mm_or_si128(_mm_slli_si128(old_r, 4), g.feedback);
    const __m128i f_l = filter_inputs<0>(b.e[0] + i, x_l, feedback_l, delayed_l);
    const __m128i f_r = filter_inputs<1>(b.e[1] + i, x_r, feedback_r, delayed_r);
    if (i > 0) {
        store_f_steps(b.f_step[0] + i - 4, g.f_left, f_l);
        store_f_steps(b.f_step[1] + i - 4, g.f_right, f_r);
    }
    store4(b.half_x + 2 * i, halved(first));
    store4(b.half_x + 2 * i + 4, halved(second));
    const __m128i reach = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(biased(first), biased(second)), _mm_or_si128(biased(delayed_l), biased(delayed_r))),
        _mm_or_si128(biased(feedback_r), biased(old_r)));
    if (!all_small<Level>(reach)) return false;
    g.feedback = _mm_srli_si128(old_r, 12);
    g.f_left = f_l;
    g.f_right = f_r;
    return true;
}

// The filters and averages in locals while a run goes.
struct FastChains {
    int64_t y_left;  // filter + f of the frame in hand
    int64_t y_right;
    __m128i average;  // left and right in the low lanes
};

// The filter runs as y = filter + f, which goes from one frame to the next
// by y' = g + (f' - f): the multiply and one add on its path, the rest beside
// it. g goes straight to the second lines, whose old values are gathered.
inline void filter_and_average_group(const FastBuffers& b, const FastLines& lines, FastChains& c, int32_t i,
                                     __m128i (&averages)[2]) {
    int32_t* line_l = lines.line2_left + i;
    int32_t* line_r = lines.line2_right + i;
    int64_t y_l = c.y_left, y_r = c.y_right;
    __m128i average = c.average;
    __m128i pair = average;
#pragma GCC unroll 4
    for (int32_t j = 0; j < 4; ++j) {
        const int64_t g_l = filter_product(y_l);
        const int64_t g_r = filter_product(y_r);
        line_l[j] = static_cast<int32_t>(g_l);
        line_r[j] = static_cast<int32_t>(g_r);
        y_l = g_l + b.f_step[0][i + j];
        y_r = g_r + b.f_step[1][i + j];
        average = _mm_add_epi32(load_pair(b.half_x + 2 * (i + j)), halved(average));
        if (j % 2 == 0)
            pair = average;
        else
            averages[j / 2] = _mm_unpacklo_epi64(pair, average);
    }
    c.y_left = y_l;
    c.y_right = y_r;
    c.average = average;
}

// trunc(level * wet) for values of |wet| < 2^31 and a level of at most 1
// (m / 2^shift with |m| < 2^24 and shift >= 23): |m| |wet| / 2^shift in
// 64 bits, the sign put back after.
struct FastLevel {
    __m128i magnitude;  // |m| in each 64-bit lane's low half
    __m128i shift;
    __m128i negative;   // all ones when the level is negative
    __m128i sign;       // -1 in every lane when the level is negative, else 1
};

FastLevel fast_level() {
    const int64_t m = level_factor.mantissa;
    const int32_t negative = m < 0 ? -1 : 0;
    return {_mm_set1_epi64x(m < 0 ? -m : m), _mm_cvtsi32_si128(level_factor.shift), _mm_set1_epi32(negative),
            _mm_set1_epi32(negative | 1)};
}

// The products of the even lanes of `magnitudes` (|wet| each) as 64-bit lanes.
inline __m128i scaled_even_lanes(__m128i magnitudes, const FastLevel& level) {
    return _mm_srl_epi64(_mm_mul_epu32(magnitudes, level.magnitude), level.shift);
}

// The product's magnitude with the sign of wet times the level's.
template <VectorLevel Level>
inline __m128i with_sign(__m128i product, __m128i wet, const FastLevel& level) {
    if constexpr (Level >= VectorLevel::ssse3) {
        return signed_ssse3(product, signed_ssse3(wet, level.sign));
    } else {
        const __m128i sign = _mm_xor_si128(_mm_srai_epi32(wet, 31), level.negative);
        return _mm_sub_epi32(_mm_xor_si128(product, sign), sign);
    }
}

// e + a of frames i .. i + 3 to the output, and the level's share of it to
// the first lines. Left values sit in the even lanes of the output order, so
// the products of even lanes are the left side's.
template <VectorLevel Level>
inline void write_group(const FastBuffers& b, const FastLines& lines, const FastLevel& level, int32_t* out,
                        int32_t i, const __m128i (&averages)[2]) {
    const __m128i e_l = load4(b.e[0] + i);
    const __m128i e_r = load4(b.e[1] + i);
    const __m128i wet_first = _mm_add_epi32(_mm_unpacklo_epi32(e_l, e_r), averages[0]);
    const __m128i wet_second = _mm_add_epi32(_mm_unpackhi_epi32(e_l, e_r), averages[1]);
    store4(out + 2 * i, wet_first);
    store4(out + 2 * i + 4, wet_second);
    const __m128i first = magnitude<Level>(wet_first);
    const __m128i second = magnitude<Level>(wet_second);
    const __m128 left_first = as_floats(scaled_even_lanes(first, level));
    const __m128 left_second = as_floats(scaled_even_lanes(second, level));
    const __m128 right_first = as_floats(scaled_even_lanes(_mm_srli_epi64(first, 32), level));
    const __m128 right_second = as_floats(scaled_even_lanes(_mm_srli_epi64(second, 32), level));
    const __m128i wet_l = as_integers(_mm_shuffle_ps(as_floats(wet_first), as_floats(wet_second), 0x88));
    const __m128i wet_r = as_integers(_mm_shuffle_ps(as_floats(wet_first), as_floats(wet_second), 0xDD));
    store4(lines.line1_left + i,
           with_sign<Level>(as_integers(_mm_shuffle_ps(left_first, left_second, 0x88)), wet_l, level));
    store4(lines.line1_right + i,
           with_sign<Level>(as_integers(_mm_shuffle_ps(right_first, right_second, 0x88)), wet_r, level));
}

bool level_suits_fast_runs() {
    return level_factor.plain && std::fabs(level_factor.level) <= 1.0f;
}

bool state_suits_fast_runs() {
    for (int32_t k = 0; k < 2; ++k) {
        if (reverb_filter[k] < -SMALL_FILTER || reverb_filter[k] >= SMALL_FILTER) return false;
        if (reverb_average[k] < -SMALL_AVERAGE || reverb_average[k] >= SMALL_AVERAGE) return false;
    }
    return reverb_feedback >= -SMALL_INPUT && reverb_feedback < SMALL_INPUT;
}

// Up to `frames` frames (a multiple of four) from a left value on, inside
// both lines, as far as their inputs suit the fast form. Returns the frames
// done; the state is then exactly as the values one at a time leave it.
template <VectorLevel Level>
int32_t run_fast_frames_at(const int32_t* in, int32_t* out, int32_t frames) {
    if (!state_suits_fast_runs()) return 0;
    FastBuffers b;
    const FastLines lines = {&reverb_line1[0][reverb_pos], &reverb_line1[1][reverb_pos], &reverb_line2[0][reverb_pos2],
                             &reverb_line2[1][reverb_pos2]};
    Gathered g = {_mm_cvtsi32_si128(reverb_feedback), _mm_setzero_si128(), _mm_setzero_si128()};
    if (!gather_group<Level>(b, lines, g, in, 0)) return 0;
    FastChains chains = {int64_t{reverb_filter[0]} + _mm_cvtsi128_si32(g.f_left),
                         int64_t{reverb_filter[1]} + _mm_cvtsi128_si32(g.f_right),
                         _mm_unpacklo_epi32(_mm_cvtsi32_si128(reverb_average[0]), _mm_cvtsi32_si128(reverb_average[1]))};
    const FastLevel level = fast_level();
    int32_t done = 0;
    bool next_gathered = true;
    while (next_gathered && done < frames) {
        const int32_t i = done;
        next_gathered = i + 4 < frames && gather_group<Level>(b, lines, g, in, i + 4);
        if (!next_gathered) {
            // The step after the last frame is not used.
            store_f_steps(b.f_step[0] + i, g.f_left, _mm_setzero_si128());
            store_f_steps(b.f_step[1] + i, g.f_right, _mm_setzero_si128());
        }
        __m128i averages[2];
        filter_and_average_group(b, lines, chains, i, averages);
        write_group<Level>(b, lines, level, out, i, averages);
        done = i + 4;
    }
    // The filter is what the last frame left: its g less its f.
    reverb_filter[0] = lines.line2_left[done - 1] - _mm_cvtsi128_si32(_mm_srli_si128(g.f_left, 12));
    reverb_filter[1] = lines.line2_right[done - 1] - _mm_cvtsi128_si32(_mm_srli_si128(g.f_right, 12));
    reverb_average[0] = _mm_cvtsi128_si32(chains.average);
    reverb_average[1] = _mm_cvtsi128_si32(_mm_srli_si128(chains.average, 4));
    reverb_feedback = _mm_cvtsi128_si32(g.feedback);
    return done;
}

// One entry point for each level, compiled for its processors, with the
// whole run inlined into it so that every step gets that level's code.
int32_t run_fast_frames_sse2(const int32_t* in, int32_t* out, int32_t frames) {
    return run_fast_frames_at<VectorLevel::sse2>(in, out, frames);
}
__attribute__((target("ssse3"), flatten)) int32_t run_fast_frames_ssse3(const int32_t* in, int32_t* out,
                                                                         int32_t frames) {
    return run_fast_frames_at<VectorLevel::ssse3>(in, out, frames);
}
__attribute__((target("avx2"), flatten)) int32_t run_fast_frames_avx2(const int32_t* in, int32_t* out,
                                                                       int32_t frames) {
    return run_fast_frames_at<VectorLevel::avx2>(in, out, frames);
}

using FastRun = int32_t (*)(const int32_t*, int32_t*, int32_t);

FastRun fast_run_for_processor() {
    switch (vector_level()) {
        case VectorLevel::avx2: return run_fast_frames_avx2;
        case VectorLevel::ssse3: return run_fast_frames_ssse3;
        case VectorLevel::sse2: break;
    }
    return run_fast_frames_sse2;
}

// Any run, the exact way for every state.
void run_general(const int32_t* in, int32_t* out, int32_t count, int32_t delay1, int32_t delay2) {
    if (level_factor.plain)
        for (int32_t i = 0; i < count; ++i) out[i] = general_value<true>(in[i], delay1, delay2);
    else
        for (int32_t i = 0; i < count; ++i) out[i] = general_value<false>(in[i], delay1, delay2);
}

}  // namespace

void reverb_values(const int32_t* in, int32_t* out, int32_t count) {
    const int32_t delay1 = line_length(engine_settings.reverb_delay, MAX_REVERB_DELAY);
    const int32_t delay2 = line_length(engine_settings.reverb_delay2, MAX_REVERB_DELAY2);
    if (reverb_pos >= delay1) reverb_pos = 0;
    if (reverb_pos2 >= delay2) reverb_pos2 = 0;
    refreshed_level_factor(engine_settings.reverb_level);
    int32_t done = 0;
    if (level_suits_fast_runs()) {
        const FastRun run_fast_frames = fast_run_for_processor();
        if (reverb_side == 1 && count > 0) {
            run_general(in, out, 1, delay1, delay2);
            done = 1;
        }
        while (count - done >= 2) {
            const int32_t frames = std::min({(count - done) / 2, FAST_FRAMES, delay1 - reverb_pos, delay2 - reverb_pos2});
            const int32_t fast = frames & ~3;
            const int32_t done_fast = fast > 0 ? run_fast_frames(in + done, out + done, fast) : 0;
            if (done_fast > 0) {
                advance(reverb_pos, done_fast, delay1);
                advance(reverb_pos2, done_fast, delay2);
                done += 2 * done_fast;
            }
            if (done_fast < frames) {
                // The group the fast form refused (or the last frames of a
                // run, fewer than a group) the exact way; then fast again.
                const int32_t general = std::min(4, frames - done_fast);
                run_general(in + done, out + done, 2 * general, delay1, delay2);
                done += 2 * general;
            }
        }
    }
    if (done < count) run_general(in + done, out + done, count - done, delay1, delay2);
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

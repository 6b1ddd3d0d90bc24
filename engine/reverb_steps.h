// The reverb's exact arithmetic for one value, shared by the reverb of the
// mix (engine/reverb.cpp) and the stems' bank of reverbs
// (engine/reverb_bank.cpp). See reverb.cpp for why these integer steps give
// the very numbers of the floating-point form the reverb was first written in.
//
// Threads: play thread only (the level factor is the play thread's).
#pragma once

#include <cstdint>
#include <limits>

namespace reverb_steps {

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

// The factor of `level`, made again only when it changed.
const LevelFactor& refreshed_level_factor(float level);

// trunc(level * wet) for the levels that are not plain.
int32_t scale_by_odd_level(int64_t wet);

// trunc(level * wet), which is exact: |wet| < 2^33 and the level has 24 bits.
// `Plain` is the factor's plain, fixed for a block.
template <bool Plain>
inline int32_t scale_by_level(int64_t wet, const LevelFactor& factor) {
    if constexpr (!Plain) {
        return scale_by_odd_level(wet);
    } else {
        const int64_t product = factor.mantissa * wet;
        // Toward zero: a negative product gets 2^shift - 1 added before the shift.
        const int64_t bias = (product >> 63) & ((int64_t{1} << factor.shift) - 1);
        return saturate_to_int32((product + bias) >> factor.shift);
    }
}

// The signed high half of the 128-bit product a * b.
inline int64_t multiply_high(int64_t a, int64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ using int128 = __int128;
    return static_cast<int64_t>((static_cast<int128>(a) * b) >> 64);
#else
    // From 32-bit halves, none of whose partial sums can leave int64.
    const uint64_t a_low = static_cast<uint32_t>(a);
    const uint64_t b_low = static_cast<uint32_t>(b);
    const int64_t a_high = a >> 32;
    const int64_t b_high = b >> 32;
    const int64_t middle = a_high * static_cast<int64_t>(b_low) + static_cast<int64_t>((a_low * b_low) >> 32);
    const int64_t other_middle = static_cast<int64_t>(static_cast<uint32_t>(middle)) + static_cast<int64_t>(a_low) * b_high;
    return a_high * b_high + (middle >> 32) + (other_middle >> 32);
#endif
}

// 27/50 rounded up to 62 fraction bits: 27 * 2^62 / 50 = 27q + 27r/50 with
// 2^62 = 50q + r.
constexpr int64_t FIFTIETH_QUOTIENT = (int64_t{1} << 62) / 50;
constexpr int64_t FIFTIETH_REMAINDER = (int64_t{1} << 62) % 50;
constexpr int64_t FILTER_GAIN_Q62 = 27 * FIFTIETH_QUOTIENT + (27 * FIFTIETH_REMAINDER + 49) / 50;
static_assert(FILTER_GAIN_Q62 == 2490310449950789469);

// trunc(27y / 50) for |y| < 2^34 in one multiply-high, since this sits on
// the filter's chain from one value to the next. 4y * FILTER_GAIN_Q62 / 2^64
// lies above 27y/50 (below it for negative y) by less than |y| / 2^62 <
// 2^-28, while 27y/50 is an integer or at least 1/50 away from one. So the
// floor of it, the high half, is floor(27y/50) for y >= 0, and for y < 0 one
// less than the truncation, which the sign (0 or -1) puts right. |4y| < 2^36
// and the constant is below 2^62, so the product fits 128 bits.
inline int64_t filter_product(int64_t y) { return multiply_high(4 * y, FILTER_GAIN_Q62) - (y >> 63); }

// A delay changed by a command or a setting may have left a position at or past
// its end, or be outside what the lines hold; neither may index past a line.
inline int32_t line_length(int32_t delay, int32_t largest) { return delay < 1 ? 1 : (delay > largest ? largest : delay); }

// One value of side k (0 left, 1 right), the exact way for every state: the
// steps as first written, in 64-bit integers, with the limits where the
// floating-point form had them. `State` gives the reverb's parts as int32_t
// references: feedback(), filter(k), average(k), and line1(k), line2(k) at
// the lines' present places. The caller moves the places on after a right value.
template <bool PlainLevel, typename State>
inline int32_t general_step(State& state, int32_t k, int32_t x, const LevelFactor& factor) {
    const int64_t feedback = state.feedback();
    int32_t& line1 = state.line1(k);
    int32_t& line2 = state.line2(k);
    // The left path subtracts what the right one adds: that sign swap is what
    // keeps the cross-feed from building up.
    const int64_t sign = k == 0 ? -1 : 1;
    const int32_t e = saturate_to_int32((x + sign * 2 * (feedback + line1)) / 2);
    const int64_t f = e - sign * (feedback / 2);
    int32_t& filter = state.filter(k);
    const int32_t g = saturate_to_int32(filter_product(filter + f));
    filter = saturate_to_int32(g - f);
    int32_t& average = state.average(k);
    const int32_t a = x / 2 + average / 2;
    average = a;
    state.feedback() = line2;
    line2 = g;
    const int64_t wet = int64_t{e} + a;
    line1 = scale_by_level<PlainLevel>(wet, factor);
    return saturate_to_int32(wet);
}

}  // namespace reverb_steps

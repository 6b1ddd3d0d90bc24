#include "engine/reverb.h"

#include <algorithm>
#include <cmath>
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

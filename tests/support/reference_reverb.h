// The reverb in the form it was first written: products in 64-bit-mantissa
// floating point (long double), truncated once per step. The engine's integer
// form must give the same numbers for every input and state; this form lives
// only here, as its yardstick.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/reverb.h"
#include "engine/settings.h"

#if defined(_WIN32) && defined(__i386__)
#include <float.h>
#endif

struct ReferenceReverbState {
    uint8_t side = 0;
    int32_t feedback = 0;
    int32_t filter[2] = {0, 0};
    int32_t average[2] = {0, 0};
    int32_t pos = 0;
    int32_t pos2 = 0;
    int32_t line1[2][MAX_REVERB_DELAY] = {};
    int32_t line2[2][MAX_REVERB_DELAY2] = {};

    // The engine's state as it is now, and back.
    void take_engine_state() {
        side = reverb_side;
        feedback = reverb_feedback;
        std::memcpy(filter, reverb_filter, sizeof filter);
        std::memcpy(average, reverb_average, sizeof average);
        pos = reverb_pos;
        pos2 = reverb_pos2;
        std::memcpy(line1, reverb_line1, sizeof line1);
        std::memcpy(line2, reverb_line2, sizeof line2);
    }
    bool same_as_engine_state() const {
        return side == reverb_side && feedback == reverb_feedback && std::memcmp(filter, reverb_filter, sizeof filter) == 0 &&
               std::memcmp(average, reverb_average, sizeof average) == 0 && pos == reverb_pos &&
               pos2 == reverb_pos2 && std::memcmp(line1, reverb_line1, sizeof line1) == 0 &&
               std::memcmp(line2, reverb_line2, sizeof line2) == 0;
    }
};

namespace reference_reverb {

// The 32-bit Windows runtime starts the x87 unit at 53-bit precision, where
// these products round differently; the form this stands for is the 64-bit one.
class ExtendedPrecision {
public:
#if defined(_WIN32) && defined(__i386__)
    ExtendedPrecision() : saved_(_controlfp(0, 0)) { _controlfp(_PC_64, _MCW_PC); }
    ~ExtendedPrecision() { _controlfp(saved_, _MCW_PC); }

private:
    unsigned int saved_;
#else
    ExtendedPrecision() = default;
#endif
};

inline int32_t truncate_to_int32(long double v) {
    if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

inline int32_t saturate_to_int32(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// The filter's product.
inline int32_t filter_product(int64_t y) {
    [[maybe_unused]] ExtendedPrecision extended;
    return truncate_to_int32(static_cast<long double>(y) * static_cast<long double>(0.54));
}

inline int32_t line_length(int32_t delay, int32_t largest) {
    return delay < 1 ? 1 : (delay > largest ? largest : delay);
}

// One value, with the engine's settings.
inline int32_t sample(ReferenceReverbState& s, int32_t x) {
    [[maybe_unused]] ExtendedPrecision extended;
    const int32_t delay1 = line_length(engine_settings.reverb_delay, MAX_REVERB_DELAY);
    const int32_t delay2 = line_length(engine_settings.reverb_delay2, MAX_REVERB_DELAY2);
    if (s.pos >= delay1) s.pos = 0;
    if (s.pos2 >= delay2) s.pos2 = 0;
    const int k = s.side;
    const int64_t feedback = s.feedback;
    int32_t& line1 = s.line1[k][s.pos];
    int32_t& line2 = s.line2[k][s.pos2];
    const int64_t delayed = line1;
    const long double half = static_cast<long double>(x) * 0.5L;
    int32_t e;
    int64_t f;
    if (k == 0) {
        e = truncate_to_int32(half - static_cast<long double>(feedback) - static_cast<long double>(delayed));
        f = static_cast<int64_t>(e) + feedback / 2;
    } else {
        e = truncate_to_int32(half + static_cast<long double>(feedback) + static_cast<long double>(delayed));
        f = static_cast<int64_t>(e) - feedback / 2;
    }
    const int32_t g = filter_product(s.filter[k] + f);
    s.filter[k] = saturate_to_int32(static_cast<int64_t>(g) - f);
    const int32_t a = x / 2 + s.average[k] / 2;
    s.average[k] = a;
    const int32_t t = line2;
    line2 = g;
    const int64_t wet = static_cast<int64_t>(e) + a;
    line1 = truncate_to_int32(static_cast<long double>(engine_settings.reverb_level) * static_cast<long double>(wet));
    if (k == 1) {
        if (++s.pos >= delay1) s.pos = 0;
        if (++s.pos2 >= delay2) s.pos2 = 0;
        s.side = 0;
    } else {
        s.side = 1;
    }
    s.feedback = t;
    return saturate_to_int32(wet);
}

}  // namespace reference_reverb

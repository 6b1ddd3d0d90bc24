#include "engine/reverb.h"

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

namespace {

// The filter's coefficient is the double 0.54, widened like its integer operand.
const long double FILTER_GAIN = static_cast<long double>(0.54);

constexpr long double INT32_LOW = std::numeric_limits<int32_t>::min();
constexpr long double INT32_HIGH = std::numeric_limits<int32_t>::max();

// Truncation toward zero. Values beyond int32 only arise from runaway feedback;
// they stick at the limit instead of being undefined.
int32_t truncate_to_int32(long double v) {
    if (v <= INT32_LOW) return std::numeric_limits<int32_t>::min();
    if (v >= INT32_HIGH) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

int32_t saturate_to_int32(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// A delay changed by a command or a setting may have left a position at or past
// its end, or be outside what the lines hold; neither may index past a line.
int32_t line_length(int32_t delay, int32_t largest) { return delay < 1 ? 1 : (delay > largest ? largest : delay); }

void advance(int32_t& pos, int32_t length) {
    if (++pos >= length) pos = 0;
}

}  // namespace

int32_t reverb_sample(int32_t x) {
    const int32_t delay1 = line_length(engine_settings.reverb_delay, MAX_REVERB_DELAY);
    const int32_t delay2 = line_length(engine_settings.reverb_delay2, MAX_REVERB_DELAY2);
    if (reverb_pos >= delay1) reverb_pos = 0;
    if (reverb_pos2 >= delay2) reverb_pos2 = 0;

    const int k = reverb_side;
    const int64_t feedback = reverb_feedback;
    int32_t& line1 = reverb_line1[k][reverb_pos];
    int32_t& line2 = reverb_line2[k][reverb_pos2];
    const int64_t delayed = line1;
    const long double half = static_cast<long double>(x) * 0.5L;

    // The left path subtracts what the right one adds: that sign swap is what keeps
    // the cross-feed from building up.
    int32_t e;
    int64_t f;
    if (k == 0) {
        e = truncate_to_int32(half - static_cast<long double>(feedback) - static_cast<long double>(delayed));
        f = static_cast<int64_t>(e) + feedback / 2;
    } else {
        e = truncate_to_int32(half + static_cast<long double>(feedback) + static_cast<long double>(delayed));
        f = static_cast<int64_t>(e) - feedback / 2;
    }

    const int32_t g = truncate_to_int32(static_cast<long double>(reverb_filter[k] + f) * FILTER_GAIN);
    reverb_filter[k] = saturate_to_int32(static_cast<int64_t>(g) - f);

    const int32_t a = x / 2 + reverb_average[k] / 2;
    reverb_average[k] = a;

    const int32_t t = line2;
    line2 = g;

    const int64_t wet = static_cast<int64_t>(e) + a;
    line1 = truncate_to_int32(static_cast<long double>(engine_settings.reverb_level) * static_cast<long double>(wet));

    if (k == 1) {
        advance(reverb_pos, delay1);
        advance(reverb_pos2, delay2);
        reverb_side = 0;
    } else {
        reverb_side = 1;
    }
    reverb_feedback = t;
    return saturate_to_int32(wet);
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

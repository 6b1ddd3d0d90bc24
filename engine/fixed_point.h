// Conversions from floating point into the engine's integer units.
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>

// Truncates toward zero, saturating at the int32 limits; NaN gives 0.
inline int32_t saturating_int32(double value) {
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Mix buffers for the tests of the sound-card modes, and the bytes the
// conversion makes of them: what the device must receive.
// Threads: the test's own.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/convert.h"
#include "engine/reverb.h"
#include "engine/settings.h"

// Mix values of one buffer, different for every `seed`, some beyond full scale.
inline std::vector<int32_t> mix_buffer(int32_t frames, int32_t channels, int32_t seed) {
    std::vector<int32_t> v(static_cast<size_t>(frames * channels));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<int32_t>((static_cast<int64_t>(i) * 7919 + seed * 104729) % 600000 - 300000) * 1024;
    return v;
}

// The bytes the conversion makes of these buffers, from a quiet reverb.
inline std::vector<uint8_t> converted_bytes(std::vector<std::vector<int32_t>> buffers, int32_t encoding) {
    reset_reverb();
    std::vector<uint8_t> bytes;
    int32_t channels = (encoding & FLAG_MONO) ? 1 : 2;
    for (auto& b : buffers) {
        uint32_t n = convert_frames(b.data(), static_cast<int32_t>(b.size()) / channels, encoding);
        const auto* p = reinterpret_cast<const uint8_t*>(b.data());
        bytes.insert(bytes.end(), p, p + n);
    }
    reset_reverb();
    return bytes;
}

// Samples made in code and voice slots set up to play them (start_sounding_voice),
// for the envelope, resampler and mixer tests. Threads: the test's own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/voice.h"
#include "instruments/instrument.h"
#include "tools/fixtures/sounding_voice.h"

// A sample owning data allocated exactly as the loaders do (with guard points),
// so that AddressSanitizer sees any read past them.
class OwnedSample {
public:
    explicit OwnedSample(const std::vector<int16_t>& points, int32_t sample_rate = 22050,
                         int32_t root_frequency = 261626) {
        int32_t count = static_cast<int32_t>(points.size());
        sample.data = alloc_sample_data(count);
        if (count > 0) std::memcpy(sample.data, points.data(), points.size() * sizeof(int16_t));
        sample.length = count << FRACTION_BITS;
        sample.sample_rate = sample_rate;
        sample.root_frequency = root_frequency;
        sample.volume = 1.0f;
        set_sample_guard(&sample);
    }
    ~OwnedSample() { std::free(sample.data); }
    OwnedSample(const OwnedSample&) = delete;
    OwnedSample& operator=(const OwnedSample&) = delete;

    // Loop bounds in whole points.
    OwnedSample& loop(int32_t start, int32_t end, uint8_t flags) {
        sample.loop_start = start << FRACTION_BITS;
        sample.loop_end = end << FRACTION_BITS;
        sample.mode_flags |= flags | MODE_LOOP;
        return *this;
    }

    Sample sample{};
};

inline std::vector<int16_t> ramp_points(int32_t count, int32_t slope) {
    std::vector<int16_t> points(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) points[static_cast<size_t>(i)] = static_cast<int16_t>(i * slope);
    return points;
}

// Saves the voice table and puts it back when the test ends.
class VoiceTableScope {
public:
    VoiceTableScope() : saved_(new Voice[256]) {
        std::memcpy(saved_.get(), voice_table, sizeof voice_table);
        std::memset(voice_table, 0, sizeof voice_table);
    }
    ~VoiceTableScope() { std::memcpy(voice_table, saved_.get(), sizeof voice_table); }
    VoiceTableScope(const VoiceTableScope&) = delete;
    VoiceTableScope& operator=(const VoiceTableScope&) = delete;

private:
    std::unique_ptr<Voice[]> saved_;
};

// Long runs through the resampler and the mixer against their arithmetic written
// out point by point: the loops that take several points at a time must give
// the values of one point at a time for any data, step, position, gain and
// layout, the extremes of 16-bit data and the run's ragged end included.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/mix.h"
#include "engine/resample.h"
#include "engine/voice.h"
#include "support/layout_cases.h"
#include "support/recorder.h"
#include "support/synth_voice.h"

namespace {

constexpr int32_t POINTS = 6000;

std::vector<int16_t> random_points(std::mt19937& random) {
    std::vector<int16_t> points(POINTS);
    for (size_t i = 0; i < points.size(); ++i) {
        // Stretches of full-scale swings between the extremes, and noise.
        const bool extreme = (i / 64) % 3 == 0;
        points[i] = extreme ? static_cast<int16_t>((random() & 1) ? 32767 : -32768)
                            : static_cast<int16_t>(static_cast<int32_t>(random() % 65536) - 32768);
    }
    return points;
}

int16_t interpolated(const std::vector<int16_t>& data, int64_t p) {
    const auto i = static_cast<size_t>(p >> 12);
    const int32_t a = data[i];
    const int32_t b = i + 1 < data.size() ? data[i + 1] : data.back();  // the guard point
    return static_cast<int16_t>(a + ((static_cast<int32_t>(p & 4095) * (b - a)) >> 12));
}

class VoiceLoopArithmetic : public ::testing::Test {
protected:
    RecordingScope scope;
    VoiceTableScope voices;
};

TEST_F(VoiceLoopArithmetic, PlainResamplingGivesTheInterpolationOfEveryPoint) {
    std::mt19937 random(606);
    const std::vector<int16_t> data = random_points(random);
    OwnedSample owned(data);
    // Steps from a crawl to leaps of many points, positions anywhere.
    const int32_t steps[] = {1, 7, 2048, 4095, 4096, 4097, 6133, 12288, 70001, (1 << 20) + 5};
    for (int32_t step : steps) {
        for (int trial = 0; trial < 20; ++trial) {
            const auto start = static_cast<int32_t>(random() % (POINTS / 2 * 4096));
            Voice& v = start_sounding_voice(5, owned.sample, step);
            v.position = start;
            const int32_t wanted = 1 + static_cast<int32_t>(random() % 4096);
            int32_t count = wanted;
            const int16_t* got = resample_voice(5, &count);
            int64_t p = start;
            for (int32_t k = 0; k < count; ++k, p += step)
                ASSERT_EQ(got[k], interpolated(data, p)) << "step " << step << " from " << start << ", point " << k;
            if (count == wanted) {
                EXPECT_EQ(v.position, p) << "step " << step;
            }
        }
    }
}

class MixArithmetic : public ::testing::TestWithParam<LayoutCase> {
protected:
    MixArithmetic() : scope(44100, FLAG_16BIT | FLAG_SIGNED | (GetParam().mono ? FLAG_MONO : 0)) {}
    RecordingScope scope;
    VoiceTableScope voices;
};

// The voice plays its data at one point a sample with fixed gains; the buffer
// must end up holding its old values plus each point times the gains.
TEST_P(MixArithmetic, AddsEveryPointTimesItsGains) {
    const LayoutCase& c = GetParam();
    std::mt19937 random(77);
    const std::vector<int16_t> data = random_points(random);
    OwnedSample owned(data);
    const int32_t gains[][2] = {{8191, 8191}, {8191, 0}, {1, 8190}, {4000, 123}, {0, 0}, {40000, 3}, {-8191, 77}};
    const int32_t channels = c.mono ? 1 : 2;
    for (const auto& gain : gains) {
        for (int trial = 0; trial < 10; ++trial) {
            Voice& v = start_sounding_voice(5, owned.sample, 4096);
            v.pan_mode = c.pan_mode;
            v.env_step = 0;
            v.tremolo_phase_step = 0;
            v.left_gain = gain[0];
            v.right_gain = gain[1];
            const auto first = static_cast<int32_t>(random() % 1000);
            v.position = first * 4096;
            const int32_t count = 1 + static_cast<int32_t>(random() % 4096);
            std::vector<int32_t> buffer(static_cast<size_t>(2 * 4096));
            for (int32_t& value : buffer) value = static_cast<int32_t>(random());
            std::vector<int32_t> want = buffer;
            for (int32_t k = 0; k < count; ++k) {
                const int32_t s = data[static_cast<size_t>(first + k)];
                const auto at = static_cast<size_t>(channels * k);
                auto add = [&](size_t i, int32_t g) {
                    want[i] = static_cast<int32_t>(static_cast<uint32_t>(want[i]) + static_cast<uint32_t>(g * s));
                };
                if (c.mono) {
                    add(at, gain[0]);
                } else if (c.pan_mode == PAN_SPREAD) {
                    add(at, gain[0]);
                    add(at + 1, gain[1]);
                } else if (c.pan_mode == PAN_CENTRE) {
                    add(at, gain[0]);
                    add(at + 1, gain[0]);
                } else {
                    add(at + (c.pan_mode == PAN_RIGHT ? 1 : 0), gain[0]);
                }
            }
            mix_voice(buffer.data(), 5, count);
            ASSERT_EQ(buffer, want) << c.name << ", gains " << gain[0] << ", " << gain[1] << ", " << count
                                    << " points";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MixArithmetic, every_layout(), layout_name);

}  // namespace

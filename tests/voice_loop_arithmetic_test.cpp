// Long runs through the resampler and the mixer against their arithmetic written
// out point by point: the loops that take several points at a time must give
// the values of one point at a time for any data, step, position, gain and
// layout, the extremes of 16-bit data and the run's ragged end included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/envelope.h"
#include "engine/mix.h"
#include "engine/resample.h"
#include "engine/vector_level.h"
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

enum class Kind { plain, forward, bidir };

constexpr int32_t LOOP_START = 1000 * 4096;
constexpr int32_t LOOP_END = 5000 * 4096 + 1234;

// The vibrato forms of the resampler one point at a time: runs end at the
// loop's boundary (or, plainly, before the data's end) and at the vibrato's
// countdown, the loop wraps or turns between runs, and the step is renewed
// from vibrato_update of `voice`, which starts as a copy of the voice played.
struct VibratoModel {
    int32_t voice;
    Kind kind;
    int64_t position;
    int32_t step;
    int32_t countdown;
    bool ended = false;

    std::vector<int16_t> take(const std::vector<int16_t>& data, int32_t count) {
        const Voice& v = voice_table[voice];
        const int64_t length = v.sample->length;
        std::vector<int16_t> out;
        int64_t remaining = count;
        while (remaining > 0) {
            if (kind == Kind::forward && position >= LOOP_END) {
                position -= LOOP_END - LOOP_START;
                if (position >= LOOP_END) position = LOOP_START + (position - LOOP_START) % (LOOP_END - LOOP_START);
            }
            if (countdown <= 0) {
                const int32_t size = std::abs(vibrato_update(voice, kind == Kind::bidir && step < 0));
                step = step < 0 && kind == Kind::bidir ? -size : size;
                countdown = kind == Kind::plain ? v.vibrato_interval + 1 : v.vibrato_interval;
            }
            const bool before_loop = kind == Kind::bidir && position <= LOOP_START && step > 0;
            int64_t boundary = kind == Kind::plain ? length - 1 : LOOP_END;
            if (kind == Kind::bidir && (before_loop || step < 0)) boundary = LOOP_START;
            int64_t run = 0;
            const int64_t most = std::min<int64_t>(remaining, countdown);
            for (int64_t p = position; run < most && (step > 0 ? p <= boundary : p >= boundary); p += step) ++run;
            for (int64_t k = 0; k < run; ++k, position += step) out.push_back(interpolated(data, position));
            remaining -= run;
            countdown -= static_cast<int32_t>(run);
            if (kind == Kind::plain && position >= length) {
                ended = true;
                if (!out.empty()) out.pop_back();  // the point at the end is not handed out
                break;
            }
            if (kind == Kind::bidir && !before_loop && (position >= LOOP_END || position <= LOOP_START)) {
                if (position >= LOOP_END) {
                    position = 2 * int64_t{LOOP_END} - position;
                    step = -step;
                } else {
                    position = 2 * int64_t{LOOP_START} - position;
                    step = -step;
                }
                position = std::clamp<int64_t>(position, LOOP_START, LOOP_END);
            }
        }
        return out;
    }
};

struct VibratoCase {
    Kind kind;
    int32_t interval;
    VectorLevel level;
};

class VibratoArithmetic : public ::testing::TestWithParam<VibratoCase> {
protected:
    VibratoArithmetic() { limit_vector_level(GetParam().level); }
    ~VibratoArithmetic() override { limit_vector_level(VectorLevel::avx2); }
    RecordingScope scope;
    VoiceTableScope voices;
};

// A voice whose step the vibrato renews every `interval` points, from every
// few points to runs long enough for the vector loops, with and without a
// sweep (which leaves nothing cached), at pitches from below to above the
// data's (steps beyond two points among them), on data that goes on past the
// loop and on data that ends at the loop's end point: each block holds the
// points of the model, and the voice ends in the model's state.
TEST_P(VibratoArithmetic, EveryBlockHoldsThePointsOfOneAtATime) {
    const VibratoCase c = GetParam();
    std::mt19937 random(4242 + c.interval);
    const std::vector<int16_t> all_points = random_points(random);
    for (size_t points : {all_points.size(), size_t{LOOP_END / 4096 + 1}}) {
        const std::vector<int16_t> data(all_points.begin(), all_points.begin() + static_cast<std::ptrdiff_t>(points));
        OwnedSample owned(data);
        if (c.kind != Kind::plain) {
            owned.sample.loop_start = LOOP_START;
            owned.sample.loop_end = LOOP_END;
            owned.sample.mode_flags |= MODE_LOOP | (c.kind == Kind::bidir ? MODE_BIDIR : 0);
        }
        owned.sample.vibrato_depth = 200;
        const int32_t blocks[] = {13, 8, 1, 100, 7, 250, 64, 31, 4096, 999, 2};
        for (int32_t rate : {6000, 22050, 47000, 100000}) {
            for (int32_t sweep : {0, 3000}) {
                owned.sample.sample_rate = rate;
                owned.sample.vibrato_sweep_step = sweep;
                Voice& v = start_sounding_voice(5, owned.sample, 4096);
                v.vibrato_interval = c.interval;
                v.vibrato_sweep = sweep;
                v.position = static_cast<int32_t>(random() % (LOOP_END / 2));
                voice_table[6] = v;
                VibratoModel model{6, c.kind, v.position, c.kind == Kind::bidir ? v.step : std::abs(v.step), 0};
                const std::string where = std::to_string(points) + " points, rate " + std::to_string(rate) + ", sweep " +
                                          std::to_string(sweep);
                for (int32_t round = 0; round < 3 && !model.ended; ++round) {
                    for (int32_t block : blocks) {
                        const std::vector<int16_t> want = model.take(data, block);
                        int32_t count = block;
                        const int16_t* got = resample_voice(5, &count);
                        ASSERT_EQ(std::vector<int16_t>(got, got + count), want) << where << ", block of " << block;
                        if (model.ended) break;
                    }
                }
                EXPECT_EQ(v.position, static_cast<int32_t>(std::min<int64_t>(model.position, INT32_MAX))) << where;
                EXPECT_EQ(v.step, model.step) << where;
                EXPECT_EQ(v.vibrato_countdown, model.countdown) << where;
                EXPECT_EQ(v.vibrato_phase, voice_table[6].vibrato_phase) << where;
                EXPECT_EQ(v.status == VOICE_FREE, model.ended) << where;
            }
        }
    }
}

std::vector<VibratoCase> vibrato_cases() {
    std::vector<VibratoCase> cases;
    for (Kind kind : {Kind::plain, Kind::forward, Kind::bidir})
        for (int32_t interval : {1, 2, 3, 7, 15, 16, 17, 40})
            for (VectorLevel level : {VectorLevel::sse2, VectorLevel::ssse3, VectorLevel::avx2})
                cases.push_back({kind, interval, level});
    return cases;
}

std::string vibrato_case_name(const ::testing::TestParamInfo<VibratoCase>& info) {
    const char* kinds[] = {"plain", "forward", "bidir"};
    const char* levels[] = {"sse2", "ssse3", "avx2"};
    return std::string(kinds[static_cast<int>(info.param.kind)]) + "_every_" + std::to_string(info.param.interval) +
           "_" + levels[static_cast<int>(info.param.level)];
}

INSTANTIATE_TEST_SUITE_P(Vibrato, VibratoArithmetic, ::testing::ValuesIn(vibrato_cases()), vibrato_case_name);

}  // namespace

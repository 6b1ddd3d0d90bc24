/*
 * Runs mix_voice on voices whose points, gains and envelope fields are set by hand, then compares
 * the 32-bit sums in the buffer, the voice's status and the recorded notices. The usual order is
 * to start a voice in slot 5, overwrite the fields under test and mix a number of frames. Many
 * tests use points of value 1, so that a buffer value is simply the gain its frame was given. The
 * last suite compares the 128-bit and 256-bit forms on the same random input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/envelope.h"
#include "engine/mix.h"
#include "engine/vector_level.h"
#include "engine/voice.h"
#include "support/layout_cases.h"
#include "support/recorder.h"
#include "support/synth_voice.h"

namespace {

// A step or position of one whole point, with 12 fraction bits below it. Voices started with this
// step read one point per frame, so frame f of a ramp in steps of 10 carries the value 10 * f.
constexpr int32_t ONE = 4096;
// The gain curve is indexed by level >> 23, so two of these units make one curve entry. The target
// of 255 units used below is 1069547520 and falls in entry 127.
constexpr int32_t LEVEL_UNIT = 1 << 22;
constexpr int32_t STEREO = FLAG_16BIT | FLAG_SIGNED;
constexpr int32_t MONO = FLAG_16BIT | FLAG_SIGNED | FLAG_MONO;

std::vector<int16_t> constant_points(int32_t count, int16_t value) {
    return std::vector<int16_t>(static_cast<size_t>(count), value);
}

class MixTest : public ::testing::Test {
protected:
    explicit MixTest(int32_t encoding = STEREO) : scope(22050, encoding) {}

    RecordingScope scope;
    VoiceTableScope voices;

    std::vector<int32_t> left_of(const std::vector<int32_t>& buffer) const {
        std::vector<int32_t> values;
        for (size_t i = 0; i < buffer.size(); i += 2) values.push_back(buffer[i]);
        return values;
    }
    std::vector<int32_t> right_of(const std::vector<int32_t>& buffer) const {
        std::vector<int32_t> values;
        for (size_t i = 1; i < buffer.size(); i += 2) values.push_back(buffer[i]);
        return values;
    }
    // Counts the notices recorded for slot 5. A voice whose envelope runs out gives one, while a
    // voice cut by a fade gives none, so the count tells the two endings apart.
    int32_t note_notices() const {
        return static_cast<int32_t>(std::count(scope.recorder.calls.begin(), scope.recorder.calls.end(), "note 5"));
    }

    // A voice in slot 5 on points of 1 at full level, its envelope in `stage`
    // going from `level` to `target` by `step` at each control update, one
    // every 10 frames, the next after `countdown` frames.
    OwnedSample ones{constant_points(200, 1)};
    Voice& enveloped_voice(int32_t stage, int32_t level, int32_t target, int32_t step, int32_t countdown) {
        engine_settings.control_ratio = 10;
        ones.sample.mode_flags = MODE_ENVELOPE;
        // The sample is a fixture member, not a local, so that it outlives this helper and is
        // still there for mixing. The envelope fields are written after the start, so these values
        // are the ones mix_voice sees.
        Voice& v = start_sounding_voice(5, ones.sample, ONE);
        v.left_level = 1.0f;
        v.env_stage = stage;
        v.env_level = level;
        v.env_target = target;
        v.env_step = step;
        v.control_countdown = countdown;
        return v;
    }
};

// A voice at full envelope speed: each control update raises the level by 8
// curve entries, so every update shows as a new gain.
TEST_F(MixTest, ControlUpdatesEveryRatioSamplesAcrossFourFrameBlocks) {
    Voice& v = enveloped_voice(1, 0, 255 * LEVEL_UNIT, 8 << 23, 0);
    v.left_gain = 0;

    std::vector<int32_t> buffer(2 * 40, 0);
    std::vector<int32_t> countdowns;
    for (int32_t block = 0; block < 10; ++block) {
        // Blocks of 4 frames do not divide the control interval of 10, so the updates at frames 10
        // and 30 fall inside a block and the countdown has to carry over between calls. It is set
        // to 10 and drops to 6, then 2; the third block uses up those 2 frames, updates and ends
        // at 8.
        mix_voice(buffer.data() + 2 * 4 * block, 5, 4);
        countdowns.push_back(v.control_countdown);
    }
    std::vector<int32_t> left = left_of(buffer);
    EXPECT_GT(left[0], 0);  // updated before the first sample
    std::vector<int32_t> changes;
    for (int32_t f = 1; f < 40; ++f)
        if (left[static_cast<size_t>(f)] != left[static_cast<size_t>(f - 1)]) changes.push_back(f);
    EXPECT_EQ(changes, (std::vector<int32_t>{10, 20, 30}));
    EXPECT_EQ(countdowns, (std::vector<int32_t>{6, 2, 8, 4, 0, 6, 2, 8, 4, 0}));
    EXPECT_EQ(v.env_level, 4 * (8 << 23));
    EXPECT_EQ(left_of(buffer), right_of(buffer));
}

// Half a curve entry an update: every other update leaves the gain as it was,
// and each frame still gets the gain of the update before it.
TEST_F(MixTest, SlowEnvelopeGivesEachFrameTheGainOfItsUpdate) {
    Voice& v = enveloped_voice(1, 0, 255 * LEVEL_UNIT, 1 << 22, 0);

    std::vector<int32_t> buffer(2 * 75, 0);
    mix_voice(buffer.data(), 5, 75);
    std::vector<int32_t> expected;
    for (int32_t f = 0; f < 75; ++f) {
        // The first update comes before frame 0, hence the + 1. Frames 10 to 19 have level 2 <<
        // 22, curve entry 1, and frames 20 to 29 have 3 << 22, which still shifts down to entry 1.
        const int32_t level = (f / 10 + 1) << 22;
        expected.push_back(static_cast<int32_t>(env_curve[static_cast<size_t>(level >> 23)] * 4096.0f));
    }
    EXPECT_EQ(left_of(buffer), expected);
    EXPECT_EQ(right_of(buffer), expected);
    EXPECT_EQ(v.env_level, 8 << 22);
    EXPECT_EQ(v.control_countdown, 5);
}

// The updates before the end keep the gain: the frames up to the end are
// mixed all the same.
TEST_F(MixTest, EnvelopeEndingAfterUpdatesThatKeptTheGainMixesUpToTheEnd) {
    Voice& v = enveloped_voice(6, 3 << 21, 0, -(1 << 21), 4);
    v.status = VOICE_OFF;
    v.left_gain = 64;  // the curve's first entry, 2^-6, on which the level stays

    std::vector<int32_t> buffer(2 * 40, 0);
    mix_voice(buffer.data(), 5, 40);
    std::vector<int32_t> expected(40, 0);
    // From level 3 << 21 the updates at frames 4, 14 and 24 give 2 << 21, 1 << 21 and 0. The first
    // two stay in curve entry 0, and the third reaches the target, so 24 frames are heard.
    std::fill(expected.begin(), expected.begin() + 24, 64);
    EXPECT_EQ(left_of(buffer), expected);
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(note_notices(), 1);
}

TEST_F(MixTest, EnvelopeEndingInsideABlockStopsTheMixing) {
    OwnedSample owned(constant_points(200, 1));
    owned.sample.mode_flags = MODE_ENVELOPE;
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.status = VOICE_OFF;
    v.env_stage = 6;
    v.env_level = 10 << 23;
    v.env_target = 0;
    v.env_step = -(20 << 23);
    v.control_countdown = 3;
    // This gain is not derived from the level, so the 3 frames before the update must show the
    // stored value. The update then takes 10 << 23 down by 20 << 23, past the target of 0, and the
    // voice ends there with the rest of the buffer untouched.
    v.left_gain = 500;

    std::vector<int32_t> buffer(2 * 8, 0);
    mix_voice(buffer.data(), 5, 8);
    EXPECT_EQ(left_of(buffer), (std::vector<int32_t>{500, 500, 500, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(note_notices(), 1);
}

TEST_F(MixTest, FixedGainsLeaveTheCountdownAlone) {
    OwnedSample owned(ramp_points(100, 10));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.pan_mode = PAN_SPREAD;
    v.left_gain = 3;
    v.right_gain = 5;
    v.control_countdown = 7;
    std::vector<int32_t> buffer(2 * 6, 0);
    mix_voice(buffer.data(), 5, 6);
    EXPECT_EQ(left_of(buffer), (std::vector<int32_t>{0, 30, 60, 90, 120, 150}));
    EXPECT_EQ(right_of(buffer), (std::vector<int32_t>{0, 50, 100, 150, 200, 250}));
    EXPECT_EQ(v.control_countdown, 7);
}

// `moving` selects a voice whose gain is recomputed at control updates instead of a fixed one;
// both must route the points alike. PAN_SPREAD is not among the cases because it uses two gains,
// where these modes use left_gain for whichever channel sounds.
struct PanCase {
    int32_t pan_mode;
    bool moving;
    bool to_left;
    bool to_right;
};

// Names the case in test listings.
void PrintTo(const PanCase& c, std::ostream* os) { *os << "pan mode " << c.pan_mode << (c.moving ? ", moving" : ", still"); }

class PanRouting : public MixTest, public ::testing::WithParamInterface<PanCase> {};

TEST_P(PanRouting, PointsGoOnlyToTheirChannels) {
    const PanCase& c = GetParam();
    OwnedSample owned(ramp_points(100, 10));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.pan_mode = c.pan_mode;
    // 7 / 4096 is exact in a float and comes back as 7 when scaled by 4096, so a recomputed gain
    // equals the one set here. The right gain of 99 must not show up, even under PAN_RIGHT.
    v.left_level = 7.0f / 4096;
    v.left_gain = 7;
    v.right_gain = 99;
    if (c.moving) {
        v.tremolo_phase_step = 1;  // depth 0: the gain is recomputed but stays 7
        v.control_countdown = 3;
    }
    std::vector<int32_t> buffer(2 * 12);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = 1000 + static_cast<int32_t>(i);
    const std::vector<int32_t> before = buffer;
    mix_voice(buffer.data(), 5, 12);
    for (size_t f = 0; f < 12; ++f) {
        int32_t added = 7 * 10 * static_cast<int32_t>(f);
        EXPECT_EQ(buffer[2 * f], before[2 * f] + (c.to_left ? added : 0)) << "frame " << f;
        EXPECT_EQ(buffer[2 * f + 1], before[2 * f + 1] + (c.to_right ? added : 0)) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PanRouting,
                         ::testing::Values(PanCase{PAN_LEFT, false, true, false}, PanCase{PAN_LEFT, true, true, false},
                                           PanCase{PAN_RIGHT, false, false, true},
                                           PanCase{PAN_RIGHT, true, false, true},
                                           PanCase{PAN_CENTRE, false, true, true},
                                           PanCase{PAN_CENTRE, true, true, true}));

TEST_F(MixTest, ShortenedBlockMixesOnlyThePointsThatCame) {
    OwnedSample owned(constant_points(5, 1));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.left_gain = 100;
    std::vector<int32_t> buffer(2 * 10, 0);
    mix_voice(buffer.data(), 5, 10);
    EXPECT_EQ(left_of(buffer), (std::vector<int32_t>{100, 100, 100, 100, 100, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v.status, VOICE_FREE);
}

TEST_F(MixTest, SumsWrapAroundInsteadOfSaturating) {
    OwnedSample owned(constant_points(10, 1000));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.pan_mode = PAN_LEFT;
    v.left_gain = 8191;
    // The product 1000 * 8191 = 8191000 is added to the largest int32_t. The expected value is
    // formed in uint32_t because signed overflow is undefined in C++, while unsigned arithmetic
    // wraps.
    std::vector<int32_t> buffer(2 * 1, INT32_MAX);
    mix_voice(buffer.data(), 5, 1);
    EXPECT_EQ(buffer[0], static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) + 8191000u));
    EXPECT_EQ(buffer[1], INT32_MAX);
}

struct FadeCase {
    int32_t pan_mode;
    int32_t left_gain;
    int32_t right_gain;
    std::vector<int32_t> left;   // left (or only) gain at each of the 20 points
    std::vector<int32_t> right;  // empty: right values untouched
};

// Names the case in test listings.
void PrintTo(const FadeCase& c, std::ostream* os) { *os << "pan mode " << c.pan_mode << ", gains " << c.left_gain << " " << c.right_gain; }

// The gain falls before a point is mixed, so the first entry is already from - step. falling(10,
// 1, 10, 20) is 9, 8 and so on down to 0, followed by ten more zeros.
std::vector<int32_t> falling(int32_t from, int32_t step, int32_t points, int32_t total) {
    std::vector<int32_t> gains;
    for (int32_t k = 1; k <= points; ++k) gains.push_back(from - step * k);
    gains.resize(static_cast<size_t>(total), 0);
    return gains;
}

class Fade : public MixTest, public ::testing::WithParamInterface<FadeCase> {};

TEST_P(Fade, CutVoiceFadesOverTwentyPointsAndIsFreedQuietly) {
    const FadeCase& c = GetParam();
    OwnedSample owned(constant_points(100, 1));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.status = VOICE_DYING;
    v.pan_mode = c.pan_mode;
    v.left_gain = c.left_gain;
    v.right_gain = c.right_gain;
    std::vector<int32_t> buffer(2 * 64, 0);
    mix_voice(buffer.data(), 5, 64);
    std::vector<int32_t> left = left_of(buffer);
    std::vector<int32_t> right = right_of(buffer);
    if (c.pan_mode == PAN_RIGHT) std::swap(left, right);
    std::vector<int32_t> expected_left = c.left;
    expected_left.resize(64, 0);
    EXPECT_EQ(left, expected_left);
    std::vector<int32_t> expected_right = c.right.empty() ? std::vector<int32_t>(64, 0) : c.right;
    if (c.pan_mode == PAN_CENTRE) expected_right = expected_left;
    expected_right.resize(64, 0);
    EXPECT_EQ(right, expected_right);
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(note_notices(), 0);
}

// The step is the gain divided by 20: 8191 gives 409 and 100 gives 5. A left gain of 10 would give
// 0 and falls by 1 instead, reaching silence after 10 points. Under PAN_SPREAD, right gains of 15
// and 10 are expected to hold their value for the 20 points.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fade,
    ::testing::Values(FadeCase{PAN_LEFT, 8191, 0, falling(8191, 409, 20, 20), {}},
                      FadeCase{PAN_LEFT, 10, 0, falling(10, 1, 10, 20), {}},
                      FadeCase{PAN_RIGHT, 10, 0, falling(10, 1, 10, 20), {}},
                      FadeCase{PAN_CENTRE, 10, 0, falling(10, 1, 10, 20), {}},
                      FadeCase{PAN_SPREAD, 100, 15, falling(100, 5, 20, 20), std::vector<int32_t>(20, 15)},
                      FadeCase{PAN_SPREAD, 10, 10, falling(10, 1, 10, 20), std::vector<int32_t>(20, 10)}));

TEST_F(MixTest, FullGainFadeStepsBy409DownToEleven) {
    OwnedSample owned(constant_points(100, 1));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.status = VOICE_DYING;
    v.left_gain = 8191;
    std::vector<int32_t> buffer(2 * 20, 0);
    mix_voice(buffer.data(), 5, 20);
    std::vector<int32_t> left = left_of(buffer);
    EXPECT_EQ(left[0], 7782);
    EXPECT_EQ(left[1], 7373);
    EXPECT_EQ(left[19], 11);
}

TEST_F(MixTest, FadeOfDataEndingEarlyMixesWhatRemains) {
    OwnedSample owned(constant_points(5, 1));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.status = VOICE_DYING;
    v.pan_mode = PAN_LEFT;
    v.left_gain = 8191;
    std::vector<int32_t> buffer(2 * 32, 0);
    mix_voice(buffer.data(), 5, 32);
    // With five points left the fall is spread over those five: 8191 / 5 = 1638, giving 6553,
    // 4915, 3277, 1639 and 1.
    std::vector<int32_t> expected = falling(8191, 8191 / 5, 5, 32);
    EXPECT_EQ(left_of(buffer), expected);
    EXPECT_EQ(v.status, VOICE_FREE);
}

class MonoMixTest : public MixTest {
protected:
    MonoMixTest() : MixTest(MONO) {}
};

TEST_F(MonoMixTest, OneValuePerFrameWhateverThePan) {
    OwnedSample owned(ramp_points(100, 10));
    for (int32_t pan_mode : {PAN_SPREAD, PAN_RIGHT, PAN_CENTRE}) {
        Voice& v = start_sounding_voice(5, owned.sample, ONE);
        v.pan_mode = pan_mode;
        v.left_gain = 3;
        v.right_gain = 1000;
        // Starting from -1 tells added frames from untouched ones, and 12 values leave room to
        // notice a second value per frame. Left gain 3 gives 30 * f - 1 at frame f; the right gain
        // of 1000 plays no part, not even under PAN_RIGHT.
        std::vector<int32_t> buffer(12, -1);
        mix_voice(buffer.data(), 5, 6);
        EXPECT_EQ(buffer, (std::vector<int32_t>{-1, 29, 59, 89, 119, 149, -1, -1, -1, -1, -1, -1}));
    }
}

TEST_F(MonoMixTest, FadeStopsOnceTheGainPassesZero) {
    OwnedSample owned(constant_points(100, 1));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.status = VOICE_DYING;
    v.left_gain = 10;
    std::vector<int32_t> buffer(30, 0);
    mix_voice(buffer.data(), 5, 30);
    EXPECT_EQ(buffer, falling(10, 1, 10, 30));
}

// The 256-bit form against the 128-bit one over the same points: counts around
// its steps of 8 and the shortest runs it takes (32 stereo frames, 128 mono
// points), gains at and past the 16-bit limits (past them both take the
// scalar loop), sums that wrap, buffers at any offset.
class VectorForms : public ::testing::TestWithParam<LayoutCase> {
protected:
    VectorForms() : scope(22050, GetParam().mono ? MONO : STEREO) {}
    void TearDown() override { limit_vector_level(VectorLevel::avx2); }

    // Mixes `count` points from `first` at the given level into a copy of `start`.
    std::vector<int32_t> mixed(VectorLevel level, Sample& sample, int32_t first, int32_t count,
                               const int32_t (&gain)[2], int32_t offset, const std::vector<int32_t>& start) {
        limit_vector_level(level);
        Voice& v = start_sounding_voice(5, sample, ONE);
        v.pan_mode = GetParam().pan_mode;
        v.env_step = 0;
        v.tremolo_phase_step = 0;
        v.left_gain = gain[0];
        v.right_gain = gain[1];
        v.position = first * ONE;
        std::vector<int32_t> buffer = start;
        mix_voice(buffer.data() + offset, 5, count);
        return buffer;
    }

    RecordingScope scope;
    VoiceTableScope voices;
};

// Points 0 to 7 are extremes, 8 to 23 noise, 24 to 31 extremes again, and so on. The output of
// mt19937 is fixed by the standard and modulo replaces the library's distributions, so a seed
// gives the same points everywhere.
std::vector<int16_t> full_range_points(std::mt19937& random, int32_t count) {
    std::vector<int16_t> points(static_cast<size_t>(count));
    for (size_t i = 0; i < points.size(); ++i) {
        // Runs at the extremes, where the products are largest, between noise.
        const bool extreme = (i / 8) % 3 == 0;
        points[i] = extreme ? static_cast<int16_t>((random() & 1) ? INT16_MAX : INT16_MIN)
                            : static_cast<int16_t>(static_cast<int32_t>(random() % 65536) - 32768);
    }
    return points;
}

// Every length up to 40 and from 120 to 160, where the wide forms start, and
// some between.
std::vector<int32_t> run_lengths() {
    std::vector<int32_t> lengths;
    for (int32_t n = 0; n <= 160; n += n < 40 || n >= 120 ? 1 : 10) lengths.push_back(n);
    return lengths;
}

TEST_P(VectorForms, WideFormGivesTheSumsOfTheNarrowOne) {
    if (vector_level() != VectorLevel::avx2) GTEST_SKIP() << "the processor has no 256-bit form";
    std::mt19937 random(2024);
    OwnedSample owned(full_range_points(random, 500));
    // The last four pairs leave the signed 16-bit range on the left, on the right or on both
    // sides. Even the largest product there, -65535 * -32768 = 2147450880, still fits in an
    // int32_t.
    const int32_t gains[][2] = {{32767, -32768}, {-32768, 32767}, {-32768, -32768}, {0, 32767}, {-1, 0},
                                {8191, 4000},    {32768, 5},      {-32769, 7},      {9, 40000}, {65535, -65535}};
    for (const auto& gain : gains) {
        for (int32_t count : run_lengths()) {
            // A start below 300 plus at most 160 points stays within the 500 points, so the data
            // never runs out. The offset shifts the buffer by 0 to 3 values, and 3 + 2 * 160 = 323
            // fits in the 336 values of `start`.
            const auto first = static_cast<int32_t>(random() % 300);
            const auto offset = static_cast<int32_t>(random() % 4);
            // Values anywhere in 32 bits: with products up to 2^30 many sums wrap.
            std::vector<int32_t> start(2 * 168);
            for (int32_t& value : start) value = static_cast<int32_t>(random());
            const std::vector<int32_t> narrow =
                mixed(VectorLevel::sse2, owned.sample, first, count, gain, offset, start);
            const std::vector<int32_t> wide =
                mixed(VectorLevel::avx2, owned.sample, first, count, gain, offset, start);
            ASSERT_EQ(wide, narrow) << GetParam().name << ", gains " << gain[0] << ", " << gain[1] << ", " << count
                                    << " points from " << first << " at offset " << offset;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, VectorForms, every_layout(), layout_name);

}  // namespace

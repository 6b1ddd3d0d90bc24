/*
 * Plays ramps and noise through resample_voice and pre_resample and checks the points, position,
 * step and status that result. Most tests build an OwnedSample, start voice 5 on it and then ask
 * for one or more blocks; the voice table carries position and direction from one block to the
 * next. Ramps make a point's value tell its position, so a wrong place in the data shows as a
 * wrong number. Further tests compare the vector forms with each other and pre-resampled data with
 * a cubic worked out in doubles. The sample has to outlive the voice's use of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "engine/channel.h"
#include "engine/resample.h"
#include "engine/vector_level.h"
#include "engine/voice.h"
#include "support/recorder.h"
#include "support/synth_voice.h"

namespace {

// One whole point in the fixed-point format of positions and steps, which keeps 12 bits of
// fraction: 6144 is point 1 and a half.
constexpr int32_t ONE = 4096;

class ResampleTest : public ::testing::Test {
protected:
    RecordingScope scope;
    VoiceTableScope voices;

    // Resamples `count` points and returns what came back.
    std::vector<int16_t> take(int32_t count) {
        // The count goes in as the number wanted and comes back as the number made, which can be
        // smaller when the voice ends. The copy below must therefore use the changed value.
        const int16_t* points = resample_voice(5, &count);
        return std::vector<int16_t>(points, points + count);
    }

    // Data values at whole-point positions, from the ramp of slope 100.
    static std::vector<int16_t> at_points(const std::vector<int32_t>& indexes) {
        std::vector<int16_t> values;
        for (int32_t i : indexes) values.push_back(static_cast<int16_t>(100 * i));
        return values;
    }

    // Wants exactly one "note 5" call since the recorder was last empty, so a second notice fails
    // as well. A test that ends the voice repeatedly has to clear the calls in between.
    bool freed_with_notice() const {
        return voice_table[5].status == VOICE_FREE &&
               std::count(scope.recorder.calls.begin(), scope.recorder.calls.end(), "note 5") == 1;
    }
};

// Eight points at step ONE bring the position exactly to the end, 8 * ONE. Plain data that ends
// within the request returns one point less than it made, hence 7, and frees the voice.
TEST_F(ResampleTest, PlainDataEndingWithTheBlockReturnsOneLess) {
    OwnedSample owned(ramp_points(8, 100));
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    int32_t count = 8;
    const int16_t* points = resample_voice(5, &count);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(v.position, 8 * ONE);
    EXPECT_TRUE(freed_with_notice());
    EXPECT_EQ(std::vector<int16_t>(points, points + 7), at_points({0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(ResampleTest, PlainDataWithPointsLeftKeepsTheVoice) {
    OwnedSample owned(ramp_points(20, 100));
    Voice& v = start_sounding_voice(5, owned.sample, ONE / 2);
    std::vector<int16_t> got = take(6);
    EXPECT_EQ(got, (std::vector<int16_t>{0, 50, 100, 150, 200, 250}));
    EXPECT_EQ(v.position, 3 * ONE);
    EXPECT_EQ(v.status, VOICE_ON);
}

// On plain data a negative step still moves forward, by its size, and the stored sign is left as
// it was.
TEST_F(ResampleTest, PlainUsesTheStepsMagnitude) {
    OwnedSample owned(ramp_points(20, 100));
    Voice& v = start_sounding_voice(5, owned.sample, -2 * ONE);
    EXPECT_EQ(take(3), at_points({0, 2, 4}));
    EXPECT_EQ(v.step, -2 * ONE);
}

// The step is 5096, so the ninth position is 8 * 5096 = 40768: point 9 plus 3904/4096.
// Interpolating there needs a point after the last one, and the guard copy supplies 900 again.
// Anything else read there could break the rising order or the limit of 900.
TEST_F(ResampleTest, PlainEndReadsOnlyTheGuardCopiesOfTheLastPoint) {
    OwnedSample owned(ramp_points(10, 100));
    start_sounding_voice(5, owned.sample, ONE + 1000);
    std::vector<int16_t> got = take(100);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_LE(got.back(), 900);
    EXPECT_EQ(voice_table[5].status, VOICE_FREE);
}

// Passing the loop end moves the position back by the loop length: after 8 comes 9, which becomes
// 9 - 4 = 5. Point 4 is therefore heard only on the way in.
TEST_F(ResampleTest, ForwardLoopPlaysToLoopEndThenJumpsBack) {
    OwnedSample owned(ramp_points(16, 100));
    owned.loop(4, 8, 0);
    start_sounding_voice(5, owned.sample, ONE);
    std::vector<int32_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    while (expected.size() < 40) expected.insert(expected.end(), {5, 6, 7, 8});
    expected.resize(40);
    // Splitting the 40 points into 25 and 15 puts a block boundary inside the loop, so the
    // position has to carry over.
    std::vector<int16_t> got = take(25);
    std::vector<int16_t> rest = take(15);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, at_points(expected));
    EXPECT_EQ(voice_table[5].status, VOICE_ON);
}

// The position is mirrored at the ends, so 9 becomes 7, and each end point sounds once per turn.
// The direction is kept in the sign of the step and has to survive the block boundaries, which
// fall at different places in the loop.
TEST_F(ResampleTest, BidirectionalLoopReflectsAtBothEnds) {
    OwnedSample owned(ramp_points(16, 100));
    owned.loop(4, 8, MODE_BIDIR);
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    std::vector<int32_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    while (expected.size() < 41) expected.insert(expected.end(), {7, 6, 5, 4, 5, 6, 7, 8});
    expected.resize(41);
    std::vector<int16_t> got;
    for (int32_t block : {3, 9, 1, 16, 12}) {
        std::vector<int16_t> part = take(block);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, at_points(expected));
    EXPECT_LT(v.step, 0);  // the 41st point, 8, turned it backwards
}

// The tenth point is the first after the turn at 8, so the step is negative when the bend arrives.
// compute_frequency must change its size without losing that sign, or the voice would turn round
// in mid-loop.
TEST_F(ResampleTest, BidirectionalDirectionSurvivesAPitchBend) {
    OwnedSample owned(ramp_points(16, 100));
    owned.loop(4, 8, MODE_BIDIR);
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    owned.sample.sample_rate = 22050;
    take(10);
    ASSERT_LT(v.step, 0);

    // The channel table is global, so the entry is put back right after the one call that needs
    // the bend.
    Channel saved = channels[0];
    channels[0] = Channel{0, 0, 90, 0, -1, 16383, 127, 2, 0.0f};
    v.channel = 0;
    compute_frequency(5);
    channels[0] = saved;
    EXPECT_LT(v.step, -ONE);  // about two semitones faster, still backwards
    EXPECT_GT(v.step, -ONE * 3 / 2);
}

// Once released, a loop without MODE_ENVELOPE no longer holds the voice: from point 6 it runs past
// the loop end at 8 to the end of the data.
TEST_F(ResampleTest, ReleasedLoopWithoutEnvelopePlaysOnToTheEnd) {
    OwnedSample owned(ramp_points(16, 100));
    owned.loop(4, 8, 0);
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.position = 6 * ONE;
    v.status = VOICE_OFF;
    int32_t count = 20;
    resample_voice(5, &count);
    EXPECT_EQ(count, 10);  // points 6..16 produced, one less returned
    EXPECT_TRUE(freed_with_notice());
}

// With MODE_ENVELOPE the release leaves the loop running, so each block comes back full and the
// status stays VOICE_OFF without the voice being freed.
TEST_F(ResampleTest, ReleasedLoopWithEnvelopeKeepsLooping) {
    OwnedSample owned(ramp_points(16, 100));
    owned.loop(4, 8, MODE_ENVELOPE);
    Voice& v = start_sounding_voice(5, owned.sample, ONE);
    v.status = VOICE_OFF;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(take(50).size(), 50u);
    EXPECT_EQ(v.status, VOICE_OFF);
    EXPECT_LE(v.position, 9 * ONE);
}

// A loop and a step that can be far longer than it. With loop 5 to 6 and step 3 * ONE + 1234, one
// move overshoots by more than a whole loop length, so a single jump or reflection would not bring
// the position back inside.
struct ShortLoopCase {
    uint8_t flags;
    int32_t loop_start;
    int32_t loop_end;
    int32_t step;
};

// Names the case in test listings.
void PrintTo(const ShortLoopCase& c, std::ostream* os) { *os << "modes " << int{c.flags} << ", loop " << c.loop_start << " to " << c.loop_end << ", step " << c.step; }

class ShortLoop : public ResampleTest, public ::testing::WithParamInterface<ShortLoopCase> {};

TEST_P(ShortLoop, PositionStaysInsideTheData) {
    const ShortLoopCase& c = GetParam();
    OwnedSample owned(ramp_points(16, 100));
    owned.loop(c.loop_start, c.loop_end, c.flags);
    Voice& v = start_sounding_voice(5, owned.sample, c.step);
    // A loop end beyond the 16 points counts as 16, so the limits below follow the data and not
    // the loop's own figure.
    int32_t last = std::min(c.loop_end, 16);
    for (int block = 0; block < 20; ++block) {
        std::vector<int16_t> got = take(97);
        ASSERT_EQ(got.size(), 97u);
        // The position is stored after its last move, before it must be folded back, so it may lie
        // up to one step beyond the end.
        EXPECT_LE(v.position, (last + 1) * ONE + (c.step < 0 ? -c.step : c.step));
        EXPECT_GE(v.position, 0);
        for (int16_t value : got) {
            // On this ramp a value is 100 times its position, so limits on the values are limits
            // on where the data was read.
            EXPECT_GE(value, 0);
            EXPECT_LE(value, 100 * last);
        }
    }
    // After the attack, only points of the loop are heard.
    for (int16_t value : take(50)) {
        EXPECT_GE(value, 100 * c.loop_start);
        EXPECT_LE(value, 100 * last);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortLoop,
    ::testing::Values(ShortLoopCase{0, 5, 6, 3 * ONE + 1234}, ShortLoopCase{MODE_BIDIR, 5, 6, 3 * ONE + 1234},
                      ShortLoopCase{0, 10, 16, 7 * ONE + 5}, ShortLoopCase{MODE_BIDIR, 0, 16, 40 * ONE},
                      ShortLoopCase{MODE_BIDIR, 10, 16, 7 * ONE + 5},
                      // A loop end past the data is played as ending with the data.
                      ShortLoopCase{0, 4, 40, ONE + 77}, ShortLoopCase{MODE_BIDIR, 4, 40, ONE + 77}));

// The loop spans the whole data. Beyond point 15 the interpolation uses the guard copy, which
// keeps the values at 1500 or less. A step one short of a point shifts the fraction slightly each
// time, so that the turns happen at changing fractions.
TEST_F(ResampleTest, LoopAtTheVeryEndsOfTheDataInterpolatesWithinIt) {
    for (uint8_t flags : {uint8_t{0}, MODE_BIDIR}) {
        OwnedSample owned(ramp_points(16, 100));
        owned.loop(0, 16, flags);
        start_sounding_voice(5, owned.sample, ONE - 1);
        for (int block = 0; block < 5; ++block) {
            for (int16_t value : take(64)) {
                EXPECT_GE(value, 0);
                EXPECT_LE(value, 1500);
            }
        }
    }
}

// Runs the plain, forward and bidirectional cases, where a step of zero must neither end the voice
// nor move it.
TEST_F(ResampleTest, ZeroStepHoldsThePoint) {
    for (uint8_t flags : {uint8_t{0}, MODE_LOOP, uint8_t(MODE_LOOP | MODE_BIDIR)}) {
        OwnedSample owned(ramp_points(16, 100));
        if (flags) owned.loop(2, 10, static_cast<uint8_t>(flags & ~MODE_LOOP));
        Voice& v = start_sounding_voice(5, owned.sample, 0);
        v.position = 3 * ONE;
        EXPECT_EQ(take(5), at_points({3, 3, 3, 3, 3}));
        EXPECT_EQ(v.status, VOICE_ON);
    }
}

// A step of zero never carries the voice to the end, so a position already beyond it, 20 of 16
// points, has to be noticed by itself.
TEST_F(ResampleTest, ZeroStepPastTheEndEndsTheVoice) {
    OwnedSample owned(ramp_points(16, 100));
    Voice& v = start_sounding_voice(5, owned.sample, 0);
    v.position = 20 * ONE;
    int32_t count = 64;
    resample_voice(5, &count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(freed_with_notice());
}

TEST_F(ResampleTest, RootFrequencyZeroIsSilent) {
    OwnedSample owned(ramp_points(16, 100), 22050, 0);
    start_sounding_voice(5, owned.sample, ONE);
    int32_t count = 64;
    resample_voice(5, &count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(freed_with_notice());
}

// A sample rate of 0 marks data already at its final pitch. The result then points straight into
// the sample, the step of 12345 is ignored and the position moves by whole points, from 3 to 7.
// The second request finds only points 7, 8 and 9 and returns all three, without the one-less rule
// of plain data.
TEST_F(ResampleTest, PreResampledDataIsReadInPlace) {
    OwnedSample owned(ramp_points(10, 100), 0);
    Voice& v = start_sounding_voice(5, owned.sample, 12345);
    v.position = 3 * ONE;
    int32_t count = 4;
    const int16_t* points = resample_voice(5, &count);
    EXPECT_EQ(points, owned.sample.data + 3);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(v.position, 7 * ONE);
    EXPECT_EQ(v.status, VOICE_ON);

    count = 5;
    points = resample_voice(5, &count);
    EXPECT_EQ(points, owned.sample.data + 7);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(freed_with_notice());
}

struct VibratoCase {
    uint8_t flags;  // 0: plain data
    int32_t points;
    // How often the step must have been renewed after that many points.
    int32_t updates;
};

// Names the case in test listings.
void PrintTo(const VibratoCase& c, std::ostream* os) { *os << "modes " << int{c.flags} << ", points " << c.points; }

class VibratoSchedule : public ResampleTest, public ::testing::WithParamInterface<VibratoCase> {};

TEST_P(VibratoSchedule, StepRenewedEveryIntervalAcrossBlocks) {
    const VibratoCase& c = GetParam();
    OwnedSample owned(ramp_points(2000, 10));
    if (c.flags) owned.loop(100, 1900, static_cast<uint8_t>(c.flags & ~MODE_LOOP));
    owned.sample.vibrato_depth = 0;
    // Starts with a step three times too large, so the final check for ONE fails unless a renewal
    // took place.
    Voice& v = start_sounding_voice(5, owned.sample, 3 * ONE);
    v.vibrato_interval = 10;
    int32_t left = c.points;
    // The first four blocks add up to 40 points, and none of their boundaries may restart the
    // interval.
    for (int32_t block : {7, 13, 4, 16, 200}) {
        int32_t n = std::min(block, left);
        if (n == 0) break;
        EXPECT_EQ(take(n).size(), static_cast<size_t>(n));
        left -= n;
    }
    EXPECT_EQ(v.vibrato_phase, c.updates);
    // The renewed step is the unbent step of the sample's own pitch: one point.
    EXPECT_EQ(v.step, ONE);
}

// With interval 10 the looped counts fit renewals before points 1, 11, 21, 31 and 41, so the 41st
// point adds one. The plain counts fit renewals before points 1, 12, 23, 34 and 45: four by point
// 41, five by point 45.
INSTANTIATE_TEST_SUITE_P(Cases, VibratoSchedule,
                         ::testing::Values(VibratoCase{0, 41, 4}, VibratoCase{0, 45, 5},
                                           VibratoCase{MODE_LOOP, 40, 4}, VibratoCase{MODE_LOOP, 41, 5},
                                           VibratoCase{MODE_LOOP | MODE_BIDIR, 41, 5}));

TEST_F(ResampleTest, PlainVibratoEndsLikePlain) {
    // Short intervals cut the runs before the end, the long one does not: the
    // end must be found the same way in both.
    for (int32_t interval : {3, 50}) {
        OwnedSample owned(ramp_points(8, 100));
        Voice& v = start_sounding_voice(5, owned.sample, ONE);
        v.vibrato_interval = interval;
        // Both intervals share one recorder, and freed_with_notice accepts exactly one notice.
        scope.recorder.calls.clear();
        int32_t count = 20;
        const int16_t* points = resample_voice(5, &count);
        // Each point is followed by its step; reaching the end ends the voice at
        // once: points 0..7, one less returned.
        ASSERT_EQ(count, 7) << "interval " << interval;
        EXPECT_EQ(std::vector<int16_t>(points, points + count), at_points({0, 1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(v.position, 8 * ONE) << "interval " << interval;
        EXPECT_TRUE(freed_with_notice()) << "interval " << interval;
    }
}

// Voices that play data of every kind of value, from starts that reach the
// end of the data or of a loop within a few points.
struct LevelScenario {
    const char* name;
    uint8_t flags;  // 0: plain data
    int32_t loop_start;
    int32_t loop_end;
    int32_t position;
};

// Names the case in test listings.
void PrintTo(const LevelScenario& c, std::ostream* os) { *os << c.name; }

constexpr int32_t SCENARIO_POINTS = 200;

// A fraction of 4095 is the largest there is, so even a step of 1 carries into the next point. The
// late starts put the end of the data or loop within the first few blocks for most steps.
const LevelScenario LEVEL_SCENARIOS[] = {
    {"plain", 0, 0, 0, 3 * ONE + 4095},
    {"plain_ending_soon", 0, 0, 0, (SCENARIO_POINTS - 12) * ONE + 4095},
    {"plain_four_points_from_the_end", 0, 0, 0, (SCENARIO_POINTS - 4) * ONE + 17},
    {"forward", MODE_LOOP, 20, 150, 5 * ONE + 4001},
    {"forward_to_the_data_end", MODE_LOOP, 150, SCENARIO_POINTS, 140 * ONE + 4095},
    {"bidir", MODE_LOOP | MODE_BIDIR, 30, 180, 170 * ONE + 2048},
    {"bidir_short_at_the_data_end", MODE_LOOP | MODE_BIDIR, SCENARIO_POINTS - 9, SCENARIO_POINTS,
     (SCENARIO_POINTS - 2) * ONE + 4095},
};

// The steps crowd around one and two points, where the number of source points skipped changes.
// Negative ones start a bidirectional loop backwards and count by their size on plain data.
const int32_t LEVEL_STEPS[] = {0,        1,        7,        1000,     ONE - 1,  ONE,      ONE + 1, 6000,
                               2 * ONE - 1, 2 * ONE, 3 * ONE + 5, -1,      -ONE - 1, -2 * ONE + 1, -2 * ONE};

// Points over the whole 16-bit range, the extremes among them, so that a wrong
// pair or fraction changes the result.
std::vector<int16_t> scattered_points(int32_t count) {
    std::vector<int16_t> points(static_cast<size_t>(count));
    uint32_t state = 12345;
    for (int16_t& point : points) {
        state = state * 1103515245u + 12345u;
        // Takes the upper half of the state, since the low bits of such a generator repeat after
        // short periods.
        point = static_cast<int16_t>(state >> 16);
    }
    // Neighbours at opposite extremes differ by 65535, which does not fit in 16 bits, so a form
    // that takes the difference too narrowly gives other points. The last two points repeat this
    // at the end.
    points[7] = 32767;
    points[8] = -32768;
    points[static_cast<size_t>(count) - 2] = -32768;
    points[static_cast<size_t>(count) - 1] = 32767;
    return points;
}

struct Rendering {
    std::vector<int16_t> points;
    int32_t position;
    int32_t step;
    uint8_t status;
};

class VectorLevelForms : public ResampleTest,
                         public ::testing::WithParamInterface<std::tuple<LevelScenario, int32_t>> {
protected:
    // The limit is global and would otherwise slow or alter the tests that follow.
    void TearDown() override { limit_vector_level(VectorLevel::avx2); }

    // Blocks of sizes that leave every remainder of eight, until the voice ends.
    Rendering render(VectorLevel level) {
        // Builds the same sample and voice anew for each level, since playing changes the voice
        // and the generator's fixed start gives identical data. The end state is copied out before
        // the sample goes away.
        const auto& [scenario, step] = GetParam();
        limit_vector_level(level);
        OwnedSample owned(scattered_points(SCENARIO_POINTS));
        if (scenario.flags) owned.loop(scenario.loop_start, scenario.loop_end, scenario.flags & ~MODE_LOOP);
        Voice& v = start_sounding_voice(5, owned.sample, step);
        v.position = scenario.position;
        Rendering rendering;
        for (int32_t block : {13, 8, 1, 100, 7, 250, 64, 31}) {
            std::vector<int16_t> part = take(block);
            rendering.points.insert(rendering.points.end(), part.begin(), part.end());
            if (v.status == VOICE_FREE) break;
        }
        rendering.position = v.position;
        rendering.step = v.step;
        rendering.status = v.status;
        return rendering;
    }
};

// Names the case in test listings.
std::string level_case_name(const ::testing::TestParamInfo<std::tuple<LevelScenario, int32_t>>& info) {
    // GoogleTest allows only letters, digits and underscores in these names, so the sign is
    // spelled out: "plain" with step -8192 becomes "plain_step_minus_8192".
    const int32_t step = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + "_step_" + (step < 0 ? "minus_" : "") +
           std::to_string(step < 0 ? -step : step);
}

TEST_P(VectorLevelForms, EveryLevelMakesTheSamePoints) {
    // Without a wider form both renderings would use the same code and prove nothing.
    if (vector_level() == VectorLevel::sse2) GTEST_SKIP() << "the processor offers only the SSE2 form";
    const Rendering widest = render(VectorLevel::avx2);
    const Rendering sse2 = render(VectorLevel::sse2);
    ASSERT_FALSE(sse2.points.empty());
    EXPECT_EQ(widest.points, sse2.points);
    EXPECT_EQ(widest.position, sse2.position);
    EXPECT_EQ(widest.step, sse2.step);
    EXPECT_EQ(widest.status, sse2.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, VectorLevelForms,
                         ::testing::Combine(::testing::ValuesIn(LEVEL_SCENARIOS), ::testing::ValuesIn(LEVEL_STEPS)),
                         level_case_name);

class PreResampleTest : public ::testing::Test {
protected:
    RecordingScope scope;
};

// With a rate of 22050 and the root at the note's own frequency the ratio is 1, so ten points stay
// ten and even the loop start's fraction of 256 is kept. The rate becomes 0, the mark by which
// resample_voice reads the data in place.
TEST_F(PreResampleTest, AtTheNotesOwnPitchNothingChanges) {
    std::vector<int16_t> points = {5, -7, 300, 32767, -32768, 12, 0, 99, 1000, -1};
    OwnedSample owned(points, 22050, note_frequencies[60]);
    owned.sample.fixed_note = 60;
    owned.sample.loop_start = 2 * ONE + 256;
    owned.sample.loop_end = 7 * ONE;
    pre_resample(&owned.sample);
    EXPECT_EQ(owned.sample.sample_rate, 0);
    EXPECT_EQ(owned.sample.length, 10 * ONE);
    EXPECT_EQ(owned.sample.loop_start, 2 * ONE + 256);
    EXPECT_EQ(owned.sample.loop_end, 7 * ONE);
    EXPECT_EQ(std::vector<int16_t>(owned.sample.data, owned.sample.data + 10), points);
    EXPECT_EQ(owned.sample.data[10], -1);  // guard copies of the last point
    EXPECT_EQ(owned.sample.data[11], -1);
    ASSERT_EQ(scope.recorder.messages.size(), 1u);
    EXPECT_EQ(scope.recorder.messages[0].text, " * pre-resampling for note 60 (C5)");
    EXPECT_EQ(scope.recorder.messages[0].kind, MSG_INFO);
    EXPECT_EQ(scope.recorder.messages[0].level, LEVEL_NOISY);
}

// The octave is the note divided by 12: 37 is 3 * 12 + 1, hence C#3, as 60 is C5.
TEST_F(PreResampleTest, NoteNameAndOctaveInTheMessage) {
    OwnedSample owned(ramp_points(10, 1), 22050, note_frequencies[37]);
    owned.sample.fixed_note = 37;
    pre_resample(&owned.sample);
    EXPECT_TRUE(scope.recorder.has_message(" * pre-resampling for note 37 (C#3)"));
}

TEST_F(PreResampleTest, HalvingUsesCubicInterpolation) {
    std::vector<int16_t> points;
    for (int32_t i = 0; i < 30; ++i) points.push_back(static_cast<int16_t>(30 * i * i));
    OwnedSample owned(points, 44100, note_frequencies[60]);
    owned.sample.fixed_note = 60;
    owned.sample.loop_start = 8 * ONE;
    owned.sample.loop_end = 20 * ONE;
    pre_resample(&owned.sample);

    ASSERT_EQ(owned.sample.length, 15 * ONE);
    EXPECT_EQ(owned.sample.loop_start, 4 * ONE);
    EXPECT_EQ(owned.sample.loop_end, 10 * ONE);
    const int16_t* data = owned.sample.data;
    EXPECT_EQ(data[0], 0);
    // The 29 gaps between the source points are spread over the 14 gaps of the result, 118784 / 14
    // = 8484 rounded down, so the first points coincide and the last ones nearly do.
    int32_t source_step = 29 * ONE / 14;
    // A cubic through a quadratic is exact; the linear estimate would be off by more.
    for (int32_t k = 1; k < 14; ++k) {
        double x = static_cast<double>(k * source_step) / ONE;
        EXPECT_NEAR(data[k], 30.0 * x * x, 1.0) << "point " << k;
    }
    // The last point is expected from a straight line, not the cubic: p = 14 * 8484 = 118776 gives
    // point 28 with fraction 4088.
    int32_t p = 14 * source_step;
    int32_t i = p >> 12;
    EXPECT_EQ(data[14], points[i] + (((p & 4095) * (points[i + 1] - points[i])) >> 12));
    EXPECT_EQ(data[15], data[14]);
}

// The cubic through data[i - 1] .. data[i + 2] as written out, in doubles,
// truncated and clipped to int16; `data` ends with the two guard copies.
int16_t reference_cubic(const std::vector<int16_t>& data, int32_t p) {
    const int32_t i = p >> 12;
    const double x = (p & 4095) / 4096.0;
    // Before the first point there is no neighbour, so point 0 stands in for it.
    const double pm = data[static_cast<size_t>(i > 0 ? i - 1 : 0)];
    const double p0 = data[static_cast<size_t>(i)];
    const double p1 = data[static_cast<size_t>(i + 1)];
    const double p2 = data[static_cast<size_t>(i + 2)];
    // At x = 0 this gives p0 and at x = 1 it gives p1, so the curve passes through both middle
    // points.
    const double value = p0 + (x / 6.0) * (x * (x * (p2 - pm + 3.0 * (p0 - p1)) + 3.0 * (pm - 2.0 * p0 + p1)) +
                                           (6.0 * p1 - p2 - 2.0 * pm - 3.0 * p0));
    // The first clamp keeps the conversion to an integer within range, the conversion cuts towards
    // zero, and the second clamp limits to 16 bits. Another order could round differently at the
    // limits.
    return static_cast<int16_t>(std::clamp(static_cast<int32_t>(std::clamp(value, -1e9, 1e9)), -32768, 32767));
}

// Every point between the first and the last is the cubic at its position,
// whatever the ratio, the length (odd or even counts of points) or the data
// (full-range noise, so that overshoots are clipped at both ends).
TEST_F(PreResampleTest, EveryInnerPointIsTheCubicAtItsPosition) {
    struct Case {
        int32_t points;
        int32_t sample_rate;
        int32_t note;
    };
    uint32_t seed = 12345;
    for (Case c : {Case{1000, 44100, 60}, Case{999, 44100, 67}, Case{4001, 22050, 48}, Case{257, 8000, 72},
                   Case{3000, 96000, 61}, Case{64, 44100, 59}, Case{7, 30000, 60}}) {
        std::vector<int16_t> points(static_cast<size_t>(c.points));
        for (int16_t& v : points) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<int16_t>(seed >> 16);
        }
        OwnedSample owned(points, c.sample_rate, note_frequencies[60]);
        owned.sample.fixed_note = static_cast<uint8_t>(c.note);
        pre_resample(&owned.sample);
        // The cubic reads up to two points past its own, so the reference needs the guard copies
        // as well.
        points.insert(points.end(), 2, points.back());
        ASSERT_EQ(owned.sample.sample_rate, 0) << c.points;
        const int32_t made = owned.sample.length >> 12;
        // Mirrors the spacing that maps first point to first: 1000 points made into 500 give 999 *
        // 4096 / 499 = 8200. Rounding down here matters, as the error grows with k.
        const int32_t step = (c.points * ONE - ONE) / (made - 1);
        ASSERT_GT(made, 2);
        EXPECT_EQ(owned.sample.data[0], points[0]);
        int32_t mismatches = 0;
        for (int32_t k = 1; k < made - 1; ++k) {
            if (owned.sample.data[k] == reference_cubic(points, k * step)) continue;
            // Only the first three mismatches are listed, while the total is still counted for the
            // check after the loop.
            if (++mismatches <= 3) ADD_FAILURE() << c.points << " points, note " << c.note << ": point " << k;
        }
        EXPECT_EQ(mismatches, 0) << c.points << " points, note " << c.note;
    }
}

TEST_F(PreResampleTest, OvershootIsClippedNotWrapped) {
    OwnedSample owned({0, 0, 32767, 32767, 0, 0, 0, 0}, 11025, note_frequencies[60]);
    owned.sample.fixed_note = 60;
    pre_resample(&owned.sample);
    ASSERT_EQ(owned.sample.length, 16 * ONE);
    // The step is 7 * 4096 / 15 = 1911, so k = 5 and 6 fall between the two points of 32767. With
    // zeros outside them the cubic bulges to about 36862 midway, which would wrap to a negative
    // value if it were not clipped.
    int32_t source_step = 7 * ONE / 15;
    int32_t between = 0;
    for (int32_t k = 1; k < 15; ++k) {
        if ((k * source_step) >> 12 != 2) continue;
        EXPECT_EQ(owned.sample.data[k], 32767) << "point " << k;
        ++between;
    }
    // Makes sure that the loop checked at least one point.
    EXPECT_GT(between, 0);
}

// Two points at 44100 would shrink to one and three at 88200 to none, too few to spread the source
// over. The sample then keeps its buffer, length and rate; a nonzero rate means that it is not
// taken for pre-resampled data.
TEST_F(PreResampleTest, TooShortResultLeavesTheSampleAlone) {
    struct Case {
        int32_t points;
        int32_t sample_rate;
        int32_t root_frequency;
    };
    for (Case c : {Case{2, 44100, note_frequencies[60]}, Case{3, 88200, note_frequencies[60]},
                   Case{1, 22050, note_frequencies[60]}, Case{0, 22050, note_frequencies[60]},
                   Case{10, 22050, 0}}) {
        OwnedSample owned(ramp_points(c.points, 100), c.sample_rate, c.root_frequency);
        owned.sample.fixed_note = 60;
        int16_t* before = owned.sample.data;
        pre_resample(&owned.sample);
        EXPECT_EQ(owned.sample.data, before);
        EXPECT_EQ(owned.sample.length, c.points * ONE);
        EXPECT_EQ(owned.sample.sample_rate, c.sample_rate);
    }
}

}  // namespace

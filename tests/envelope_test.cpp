/*
 * Drives the per-voice controls (envelope, gains, tremolo, vibrato) one update at a time and
 * compares the voice's fields with values worked out by hand. Nearly every test starts a voice in
 * slot 5 on the fixture's sample, overwrites the fields that matter, calls an engine function by
 * slot number and reads the same voice back. The flags and depths sit in the sample and the
 * running state in the voice, so a test usually sets both before its first call. Gains and sample
 * steps count in 1/4096.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engine/channel.h"
#include "engine/envelope.h"
#include "engine/voice.h"
#include "support/recorder.h"
#include "support/synth_voice.h"

namespace {

// Two units make one step of the gain curve, which is indexed by the level shifted right by 23:
// level 200 reads entry 100. The top level, 255 units, is 1069547520 and fits int32_t.
constexpr int32_t LEVEL_UNIT = 1 << 22;  // one step of an 8-bit envelope level

class EnvelopeTest : public ::testing::Test {
protected:
    RecordingScope scope;
    VoiceTableScope voices;
    // Has to stay ahead of sample: members are built in declaration order, and the reference binds
    // to a part of owned.
    OwnedSample owned{ramp_points(64, 100)};
    Sample& sample = owned.sample;

    // An enveloped voice in slot 5 at note start, before its first stage.
    Voice& enveloped_voice(const int32_t (&levels)[6], const int32_t (&rates)[6]) {
        sample.mode_flags |= MODE_ENVELOPE;
        for (int i = 0; i < 6; ++i) {
            sample.envelope_levels[i] = levels[i] * LEVEL_UNIT;
            sample.envelope_rates[i] = rates[i];
        }
        Voice& v = start_sounding_voice(5, sample, 4096);
        v.env_stage = 0;
        v.env_level = 0;
        return v;
    }

    int32_t note_notices() const {
        int32_t n = 0;
        for (const auto& call : scope.recorder.calls) n += call == "note 5";
        return n;
    }
};

// Entry i is 2^(6 x (i / 127 - 1)), a span of 64 to 1 or about 36 dB: entry 0 is 1/64 and entry 64
// is 2^-2.976 = 0.127064. Entry 0 is not zero, so envelope level 0 still has a small gain.
TEST(EnvCurve, ThirtySixDecibelCurve) {
    struct Case {
        int32_t index;
        float value;
    };
    for (Case c : {Case{0, 0.015625f}, Case{32, 0.044557f}, Case{64, 0.127064f}, Case{96, 0.362344f},
                   Case{126, 0.967783f}, Case{127, 1.0f}}) {
        EXPECT_NEAR(env_curve[c.index], c.value, 2e-6) << "entry " << c.index;
    }
    for (int32_t k = 1; k < 128; ++k) EXPECT_GT(env_curve[k], env_curve[k - 1]);
}

// At level 0 the targets of stages 0 to 2 are already met, so one call runs on to stage 3, where a
// voice that is still on is held with step 0. Once it is off, stages 3 to 5 are met too, and a
// single call frees the voice and sends one notice.
TEST_F(EnvelopeTest, AllLevelsZeroHoldSilentThenEndAtOnceOnRelease) {
    Voice& v = enveloped_voice({0, 0, 0, 0, 0, 0}, {100, 100, 100, 100, 100, 100});
    EXPECT_FALSE(next_envelope_stage(5));
    EXPECT_EQ(v.env_stage, 3);
    EXPECT_EQ(v.env_step, 0);
    EXPECT_EQ(v.status, VOICE_ON);

    v.status = VOICE_OFF;
    EXPECT_TRUE(next_envelope_stage(5));
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(note_notices(), 1);
}

TEST_F(EnvelopeTest, StagesWithTheLevelReachedAreSkippedAndFallingRatesNegated) {
    // Stage 0 rises to 200; stage 1 wants 200 again and is skipped; stage 2 falls.
    Voice& v = enveloped_voice({200, 200, 50, 0, 0, 0}, {7, 8, 9, 10, 11, 12});
    next_envelope_stage(5);
    EXPECT_EQ(v.env_stage, 1);
    EXPECT_EQ(v.env_target, 200 * LEVEL_UNIT);
    EXPECT_EQ(v.env_step, 7);

    // Puts the level on target by hand instead of stepping there. env_stage names the stage to
    // start next, so it reads 3 once stage 2 is running.
    v.env_level = 200 * LEVEL_UNIT;
    EXPECT_FALSE(next_envelope_stage(5));
    EXPECT_EQ(v.env_stage, 3);
    EXPECT_EQ(v.env_target, 50 * LEVEL_UNIT);
    EXPECT_EQ(v.env_step, -9);
}

TEST_F(EnvelopeTest, HeldAtStageThreeWhileOnOrSustainedUntilReleased) {
    for (uint8_t held : {VOICE_ON, VOICE_SUSTAINED}) {
        Voice& v = enveloped_voice({100, 100, 100, 40, 0, 0}, {0, 0, 0, 5, 5, 5});
        v.env_level = 100 * LEVEL_UNIT;
        v.env_stage = 3;
        // A step left over from an earlier stage: the hold must clear it, or the level would drift
        // while the note is held.
        v.env_step = 77;
        v.status = held;
        EXPECT_FALSE(next_envelope_stage(5));
        EXPECT_EQ(v.env_step, 0);
        EXPECT_EQ(v.env_stage, 3);
        EXPECT_EQ(v.env_level, 100 * LEVEL_UNIT);

        v.status = VOICE_OFF;
        EXPECT_FALSE(next_envelope_stage(5));
        EXPECT_EQ(v.env_stage, 4);
        EXPECT_EQ(v.env_target, 40 * LEVEL_UNIT);
        EXPECT_EQ(v.env_step, -5);
    }
}

// The level runs 4, 8, then 12 units against a target of 10. The update that reaches the target
// also starts stage 1, so its step of 3 units is in place without another next_envelope_stage
// call.
TEST_F(EnvelopeTest, StepReachesTargetExactlyAndMovesOn) {
    Voice& v = enveloped_voice({10, 255, 255, 0, 0, 0}, {4 * LEVEL_UNIT, 3 * LEVEL_UNIT, 1, 1, 1, 1});
    next_envelope_stage(5);
    EXPECT_FALSE(step_envelope(5));
    EXPECT_FALSE(step_envelope(5));
    EXPECT_EQ(v.env_level, 8 * LEVEL_UNIT);
    EXPECT_EQ(v.env_stage, 1);
    EXPECT_FALSE(step_envelope(5));  // 12 overshoots 10: clamped, next stage
    EXPECT_EQ(v.env_level, 10 * LEVEL_UNIT);
    EXPECT_EQ(v.env_stage, 2);
    EXPECT_EQ(v.env_step, 3 * LEVEL_UNIT);
}

TEST_F(EnvelopeTest, HugeRateNearFullLevelStopsAtTargetWithoutWrapping) {
    Voice& v = enveloped_voice({255, 0, 0, 0, 0, 0}, {INT32_MAX, 1, 1, 1, 1, 1});
    next_envelope_stage(5);
    // 250 units plus INT32_MAX is 3196059647, more than int32_t holds; a wrapped sum would be
    // negative and seem short of the target.
    v.env_level = 250 * LEVEL_UNIT;
    step_envelope(5);
    EXPECT_EQ(v.env_level, 255 * LEVEL_UNIT);
}

// Stage 6 lies past the last of the six stages, so the call ends the envelope at once. A voice
// that was VOICE_OFF sends a notice at this point; a dying one is freed without it.
TEST_F(EnvelopeTest, EndOfEnvelopeOfDyingVoiceSendsNoNotice) {
    Voice& v = enveloped_voice({0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1});
    v.env_stage = 6;
    v.status = VOICE_DYING;
    EXPECT_TRUE(next_envelope_stage(5));
    EXPECT_EQ(v.status, VOICE_FREE);
    EXPECT_EQ(note_notices(), 0);
}

TEST_F(EnvelopeTest, UpdateReportsEndAndLeavesGainsAlone) {
    Voice& v = enveloped_voice({0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1});
    v.status = VOICE_OFF;
    v.env_stage = 6;
    v.env_level = 3;
    v.env_target = 0;
    v.env_step = -5;
    // The step from 3 by -5 passes target 0 and ends the envelope. Gains computed after that would
    // overwrite this 1234.
    v.left_gain = 1234;
    v.left_level = 1.0f;
    EXPECT_TRUE(update_voice_controls(5));
    EXPECT_EQ(v.left_gain, 1234);
    EXPECT_EQ(v.status, VOICE_FREE);
}

// A gain is level x curve entry x 4096, cut to an integer and capped at 8191: 0.87907058 x 4096 =
// 3600.67 gives 3600, and 2.5 x 4096 = 10240 gives 8191. Of the modes listed, only PAN_SPREAD
// writes the right gain.
struct GainCase {
    int32_t pan_mode;
    float left_level;
    float right_level;
    int32_t env_index;  // -1: no envelope
    int32_t left_gain;
    int32_t right_gain;  // -1: untouched
};

// Names the case in test listings.
void PrintTo(const GainCase& c, std::ostream* os) { *os << "pan mode " << c.pan_mode << ", levels " << c.left_level << " " << c.right_level << ", envelope " << c.env_index << ", gains " << c.left_gain << " " << c.right_gain; }

class ApplyGains : public EnvelopeTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(ApplyGains, LevelsTimesCurveClampedAt8191) {
    const GainCase& c = GetParam();
    Voice& v = start_sounding_voice(5, sample, 4096);
    if (c.env_index >= 0) {
        sample.mode_flags |= MODE_ENVELOPE;
        v.env_level = c.env_index << 23;
    }
    v.pan_mode = c.pan_mode;
    v.left_level = c.left_level;
    v.right_level = c.right_level;
    // No computed gain here is negative, so a surviving -1 shows that the right side was not
    // written.
    v.right_gain = -1;
    apply_gains(5);
    EXPECT_EQ(v.left_gain, c.left_gain);
    EXPECT_EQ(v.right_gain, c.right_gain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyGains,
    ::testing::Values(GainCase{PAN_CENTRE, 0.43953529f, 0.0f, -1, 1800, -1},
                      GainCase{PAN_LEFT, 0.87907058f, 0.0f, -1, 3600, -1},
                      GainCase{PAN_CENTRE, 2.5f, 0.0f, 127, 8191, -1},
                      GainCase{PAN_SPREAD, 2.5f, 1.0f, 127, 8191, 4096},
                      GainCase{PAN_SPREAD, 0.5f, 1.0f, 64, 260, 520},  // 0.127064 x 2048 / 4096
                      GainCase{PAN_RIGHT, 1.0f, 9.0f, 0, 64, -1}));

// The level acts on the gain only through its curve entry. An update is therefore steady while the
// level stays short of the target and, with an envelope, inside one curve step. A running tremolo
// moves the gain by itself, so it allows none.
struct SteadyCase {
    const char* name;
    bool enveloped;
    int32_t level;
    int32_t target;
    int32_t step;
    int32_t tremolo_phase_step;
    int32_t expected;  // of at most STEADY_MOST updates
};

constexpr int32_t STEADY_MOST = 1000;
constexpr int32_t CURVE_STEP = 1 << 23;

void PrintTo(const SteadyCase& c, std::ostream* os) { *os << c.name; }

class SteadyUpdates : public EnvelopeTest, public ::testing::WithParamInterface<SteadyCase> {};

// The updates counted as steady, made one by one, change nothing but the
// envelope's level, step by step; when fewer than asked for, the one after
// them reaches the target (the next stage, or the hold) or another step of
// the curve.
TEST_P(SteadyUpdates, AreTheUpdatesThatOnlyMoveTheLevel) {
    const SteadyCase& c = GetParam();
    if (c.enveloped) sample.mode_flags |= MODE_ENVELOPE;
    sample.envelope_levels[3] = 0;
    sample.envelope_rates[3] = 1;
    Voice& v = start_sounding_voice(5, sample, 4096);
    v.pan_mode = PAN_SPREAD;
    v.left_level = 0.75f;
    v.right_level = 0.5f;
    v.env_stage = 3;
    v.env_level = c.level;
    v.env_target = c.target;
    v.env_step = c.step;
    v.tremolo_phase_step = c.tremolo_phase_step;
    // Brings the gains in line with the level before the copy is taken; otherwise the first update
    // could change them and fail the comparison.
    apply_gains(5);
    const Voice before = v;
    const int32_t steady = steady_control_updates(v, STEADY_MOST);
    EXPECT_EQ(steady, c.expected);
    for (int32_t k = 1; k <= steady; ++k) {
        ASSERT_FALSE(update_voice_controls(5)) << "update " << k;
        ASSERT_EQ(v.env_level, before.env_level + int64_t{k} * before.env_step) << "update " << k;
        ASSERT_EQ(v.env_stage, before.env_stage) << "update " << k;
        ASSERT_EQ(v.env_step, before.env_step) << "update " << k;
        ASSERT_EQ(v.left_gain, before.left_gain) << "update " << k;
        ASSERT_EQ(v.right_gain, before.right_gain) << "update " << k;
    }
    // When all the updates asked for were steady, no limit was met, and tremolo gives 0 for a
    // reason the level does not show.
    if (steady == STEADY_MOST || c.tremolo_phase_step != 0) return;
    const int32_t level = v.env_level;
    update_voice_controls(5);
    // A voice held at stage 3 keeps its stage number and only has its step cleared, so both fields
    // are compared.
    const bool next_stage = v.env_stage != before.env_stage || v.env_step != before.env_step;
    const bool other_curve_step = c.enveloped && (v.env_level >> 23) != (level >> 23);
    EXPECT_TRUE(next_stage || other_curve_step) << "level " << v.env_level;
}

// CURVE_STEP / 10 is 838860, and ten of them stop 8 short of the next curve step. Falling by 10
// from 99 above a boundary leaves 9 after nine updates and crosses on the tenth; from 100 the
// tenth lands on the boundary, which still belongs to the upper step. Steps of 7 reach a target 35
// away on the fifth update, so 4 count. In the last case the distance to the target is 2^32 - 2,
// too much for signed 32-bit arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Cases, SteadyUpdates,
    ::testing::Values(
        SteadyCase{"held", true, 100 * LEVEL_UNIT, 0, 0, 0, STEADY_MOST},
        SteadyCase{"tremolo", true, 100 * LEVEL_UNIT, 0, 0, 5, 0},
        SteadyCase{"rising within a curve step", true, 40 * CURVE_STEP, 90 * CURVE_STEP, CURVE_STEP / 10, 0, 10},
        SteadyCase{"rising from just below a curve step", true, 41 * CURVE_STEP - 1, 90 * CURVE_STEP, 1, 0, 0},
        SteadyCase{"falling within a curve step", true, 40 * CURVE_STEP + 99, 0, -10, 0, 9},
        SteadyCase{"falling onto a curve step's first level", true, 40 * CURVE_STEP + 100, 0, -10, 0, 10},
        SteadyCase{"rising short of the target", true, 40 * CURVE_STEP, 40 * CURVE_STEP + 35, 7, 0, 4},
        SteadyCase{"falling short of the target", true, 40 * CURVE_STEP + 35, 40 * CURVE_STEP, -7, 0, 4},
        SteadyCase{"at the target", true, 40 * CURVE_STEP, 40 * CURVE_STEP, 7, 0, 0},
        SteadyCase{"without an envelope, up to the target", false, 0, 3 * CURVE_STEP, CURVE_STEP / 4, 0, 11},
        SteadyCase{"without an envelope, more than asked for", false, 0, 255 * LEVEL_UNIT, 1, 0, STEADY_MOST},
        SteadyCase{"below the curve", true, -5 * CURVE_STEP + 20, 0, 10, 0, STEADY_MOST},
        SteadyCase{"a step wider than the levels", true, INT32_MIN + 1, INT32_MAX, INT32_MAX, 0, 0}));

TEST_F(EnvelopeTest, TremoloGainMultipliesTheLevel) {
    Voice& v = start_sounding_voice(5, sample, 4096);
    v.left_level = 1.0f;
    v.tremolo_phase_step = 1;
    v.tremolo_gain = 0.5f;
    apply_gains(5);
    EXPECT_EQ(v.left_gain, 2048);
}

TEST_F(EnvelopeTest, TremoloWithoutDepthStaysAtOne) {
    Voice& v = start_sounding_voice(5, sample, 4096);
    sample.tremolo_depth = 0;
    v.tremolo_phase_step = 1000;
    // 50 updates of 1000 cover one and a half turns of 32768, so both the peak and the trough of
    // the sine are passed.
    for (int i = 0; i < 50; ++i) {
        step_tremolo(5);
        EXPECT_EQ(v.tremolo_gain, 1.0f);
    }
}

TEST_F(EnvelopeTest, TremoloSwingsDownToHalfAtFullDepth) {
    Voice& v = start_sounding_voice(5, sample, 4096);
    sample.tremolo_depth = 255;
    // The phase holds 1024 sine steps with 5 fraction bits below them, so a turn is 32768. It
    // advances before the gain is taken, so the first call already sees the peak: 1 - 2 x 32640 /
    // 131072 = 0.50195.
    v.tremolo_phase_step = 256 << 5;  // a quarter period: the sine's peak
    step_tremolo(5);
    EXPECT_NEAR(v.tremolo_gain, 1.0 - 2.0 * 255 * 128 / 131072.0, 1e-6);
    step_tremolo(5);  // half a period: sine 0
    EXPECT_NEAR(v.tremolo_gain, 1.0 - 255 * 128 / 131072.0, 1e-6);
}

TEST_F(EnvelopeTest, TremoloSweepScalesDepthUntilItEnds) {
    Voice& v = start_sounding_voice(5, sample, 4096);
    sample.tremolo_depth = 200;
    v.tremolo_phase_step = 256 << 5;
    v.tremolo_sweep = 16384;
    step_tremolo(5);  // a quarter of the depth
    EXPECT_NEAR(v.tremolo_gain, 1.0 - 2.0 * (200 * 128 / 4) / 131072.0, 1e-6);
    EXPECT_EQ(v.tremolo_sweep_pos, 16384);
    for (int i = 0; i < 3; ++i) step_tremolo(5);
    // Four updates of 16384 make 65536, the full depth. The sweep set to 0 marks it as finished,
    // so the position stops growing.
    EXPECT_EQ(v.tremolo_sweep, 0);
    EXPECT_EQ(v.tremolo_sweep_pos, 65536);
    step_tremolo(5);
    EXPECT_EQ(v.tremolo_sweep_pos, 65536);
}

// Every depth at every one of the sine's 1024 phase steps gives the bits of
// the plain form, the swing times the depth divided by 2^17.
TEST_F(EnvelopeTest, TremoloGainHasTheBitsOfTheDividingForm) {
    Voice& v = start_sounding_voice(5, sample, 4096);
    v.tremolo_phase_step = 32;  // one of the sine's phase steps per update
    for (int32_t depth = 0; depth < 256; ++depth) {
        sample.tremolo_depth = static_cast<uint8_t>(depth);
        v.tremolo_phase = 0;
        for (int32_t turn = 1; turn <= 1024; ++turn) {
            step_tremolo(5);
            // Worked out in long double and rounded to float only at the end, which allows an
            // exact comparison instead of a tolerance.
            const long double swing = std::sin(6.283185307179586476925286766559 * (turn % 1024) / 1024) + 1.0L;
            const float expected = static_cast<float>(1.0L - swing * (depth * 128) / 131072.0L);
            ASSERT_EQ(v.tremolo_gain, expected) << "depth " << depth << ", phase step " << turn % 1024;
        }
    }
}

TEST_F(EnvelopeTest, TremoloPhaseWrapsWithoutAJump) {
    Voice& v = start_sounding_voice(5, sample, 4096);
    sample.tremolo_depth = 100;
    // The second step already reaches 2^31, past INT32_MAX. The fourth returns to 0 and the fifth
    // to 2^30, the phase gains[0] was taken at.
    v.tremolo_phase_step = 1 << 30;
    v.tremolo_phase = 0;
    float gains[5];
    for (float& g : gains) {
        step_tremolo(5);
        g = v.tremolo_gain;
    }
    // Four steps of 2^30 are one whole turn of the 32-bit phase.
    EXPECT_EQ(v.tremolo_phase, 1 << 30);
    EXPECT_FLOAT_EQ(gains[4], gains[0]);
}

// Slot 0 serves phases 15 and 16, slot 15 serves 0 and 31, slot 16 serves 32 and 63. Comparing
// whole sets also shows that no phase lands in two slots.
TEST(VibratoSlot, EachSlotServesTwoMirroredPhases) {
    std::vector<std::set<int32_t>> phases(32);
    for (int32_t p = 0; p < 64; ++p) {
        int32_t slot = vibrato_slot(p);
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, 32);
        phases[static_cast<size_t>(slot)].insert(p);
    }
    for (int32_t j = 0; j < 16; ++j) EXPECT_EQ(phases[static_cast<size_t>(j)], (std::set<int32_t>{15 - j, 16 + j}));
    for (int32_t j = 16; j < 32; ++j) EXPECT_EQ(phases[static_cast<size_t>(j)], (std::set<int32_t>{16 + j, 79 - j}));
}

// The voice plays at its sample's root frequency, so the step without vibrato is 8192, and the
// bends in these tests are measured against that number.
class VibratoTest : public EnvelopeTest {
protected:
    Voice& vibrato_voice(uint8_t depth) {
        sample.vibrato_depth = depth;
        sample.sample_rate = 44100;
        Voice& v = start_sounding_voice(5, sample, 8192);
        v.frequency = sample.root_frequency;
        v.vibrato_interval = 10;
        return v;
    }
};

TEST_F(VibratoTest, PhaseRunsZeroTo63AndWraps) {
    Voice& v = vibrato_voice(0);
    v.vibrato_phase = 62;
    vibrato_update(5, false);
    EXPECT_EQ(v.vibrato_phase, 63);
    vibrato_update(5, false);
    EXPECT_EQ(v.vibrato_phase, 0);
}

TEST_F(VibratoTest, WithoutDepthTheStepIsTheUnbentStep) {
    vibrato_voice(0);
    // 44100 Hz data played at its root at 22050 Hz: two points per sample.
    EXPECT_EQ(vibrato_update(5, false), 8192);
    EXPECT_EQ(vibrato_update(5, true), -8192);
}

TEST_F(VibratoTest, PeakPhaseBendsUpAndMirrorPhaseReusesTheCache) {
    Voice& v = vibrato_voice(255);
    v.vibrato_phase = 15;  // advances to 16: the sine's peak
    int32_t up = vibrato_update(5, false);
    int32_t depth = 255 * 128;
    // The coarse table takes whole semitones, 32640 >> 13 = 3, and the fine one 256ths, (32640 >>
    // 5) & 255 = 252. Together 3.98 semitones give a ratio of about 1.259 and a step near 10312.
    float ratio = bend_fine[(depth >> 5) & 255] * bend_coarse[depth >> 13];
    EXPECT_EQ(up, static_cast<int32_t>(8192.0 * ratio));
    EXPECT_GT(up, 8192 * 5 / 4);  // nearly four semitones up
    EXPECT_EQ(v.vibrato_steps[vibrato_slot(16)], up);

    // Phase 15 shares the slot: the cached step comes back, negated for backwards.
    v.vibrato_steps[vibrato_slot(16)] = 12345;
    // The largest bend gives a step near 10312, so 12345 can only come from the cache.
    v.vibrato_phase = 14;
    EXPECT_EQ(vibrato_update(5, true), -12345);
}

TEST_F(VibratoTest, TroughPhaseBendsDown) {
    Voice& v = vibrato_voice(255);
    v.vibrato_phase = 47;  // advances to 48: the sine's trough
    int32_t down = vibrato_update(5, false);
    EXPECT_LT(down, 8192 * 4 / 5);  // nearly four semitones down
    EXPECT_GT(down, 0);
}

// During the sweep the depth differs from update to update, so a step cached then would be wrong
// when its phase comes round again. 0 marks an empty slot. Three updates reach 60000, still short
// of 65536.
TEST_F(VibratoTest, NothingCachedUntilTheSweepHasEnded) {
    Voice& v = vibrato_voice(100);
    v.vibrato_sweep = 20000;
    for (int i = 0; i < 3; ++i) {
        vibrato_update(5, false);
        EXPECT_LT(v.vibrato_sweep_pos, 65536);
        for (int32_t cached : v.vibrato_steps) EXPECT_EQ(cached, 0);
    }
    vibrato_update(5, false);  // 80000: the sweep ends and this step is cached
    EXPECT_EQ(v.vibrato_sweep, 0);
    EXPECT_NE(v.vibrato_steps[vibrato_slot(v.vibrato_phase)], 0);
}

TEST_F(VibratoTest, SweepScalesTheBend) {
    Voice& full = vibrato_voice(255);
    full.vibrato_phase = 15;
    int32_t full_step = vibrato_update(5, false);

    // Both references name slot 5, so full_step had to be kept as a value. The restart must also
    // drop the step cached for phase 16.
    Voice& swept = vibrato_voice(255);
    swept.vibrato_phase = 15;
    swept.vibrato_sweep = 32768;
    int32_t half_step = vibrato_update(5, false);
    EXPECT_GT(half_step, 8192);
    EXPECT_LT(half_step, full_step);
    // Half the depth is half the semitones, and pitch is exponential, so the ratio becomes its
    // square root: about 1.122, a step near 9191.
    EXPECT_NEAR(half_step, 8192.0 * std::sqrt(full_step / 8192.0), 8192 * 0.002);
}

}  // namespace

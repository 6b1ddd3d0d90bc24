/*
 * Checks how note events become voices: which slot a note takes, which sample it plays, what
 * pitch, pan and gain it gets, and how it is released. The tests install instruments built from
 * sample shapes, set channel fields, send events through the engine's entry points, then read
 * voice_table and the play_state counters directly. Those tables are global, so they are reset
 * around the tests, by the VoiceTest fixture or, in the mono test, by hand. On an empty table
 * notes fill the slots from 0 upwards, which is why voices are named by fixed slot numbers in the
 * order of the presses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/play.h"
#include "engine/voice.h"
#include "support/instrument_builder.h"
#include "support/recorder.h"

namespace {

// Gives a test an empty voice table, fresh channels and zeroed loss counters, with a recorder
// listening. Instruments are locals of the test body, so they are gone before the destructor here
// clears the voices.
class VoiceTest : public ::testing::Test {
protected:
    VoiceTest() {
        reset_channels_and_voices();
        update_amp_factor();
        // The counters are zeroed by hand so that tests can compare them with absolute values such
        // as 1 instead of differences.
        play_state.notes_cut = 0;
        play_state.notes_lost = 0;
    }
    ~VoiceTest() override { reset_channels_and_voices(); }

    static void press(uint8_t channel, uint8_t note, uint8_t velocity = 127) {
        note_on(event_at(0, EV_NOTE_ON, channel, note, velocity));
    }
    static void lift(uint8_t channel, uint8_t note) { note_off(event_at(0, EV_NOTE_OFF, channel, note)); }

    static std::vector<int32_t> slots_in(uint8_t status) {
        std::vector<int32_t> slots;
        for (int32_t i = 0; i < MAX_VOICES; ++i)
            if (voice_table[i].status == status) slots.push_back(i);
        return slots;
    }

    // Compares whole strings, so "note 1" is not counted for "note 10". The count is the number of
    // times the voice was reported, whatever state it was in.
    int32_t notes_of(int32_t voice) const {
        int32_t n = 0;
        for (const auto& call : scope.recorder.calls) n += call == "note " + std::to_string(voice);
        return n;
    }

    // As a member it is built before the constructor body and destroyed after the destructor body,
    // so both resets run while it is in place.
    RecordingScope scope;
};

Instrument* one_sample_instrument(const SampleShape& shape = {}, int32_t kind = KIND_PATCH) {
    return build_instrument({build_sample(shape)}, kind);
}

TEST(NoteFrequencies, EqualTemperamentInMilliHertz) {
    EXPECT_EQ(note_frequencies[0], 8176);
    EXPECT_EQ(note_frequencies[60], 261626);
    EXPECT_EQ(note_frequencies[69], 440000);
    EXPECT_EQ(note_frequencies[127], 12543854);
    // Checks the whole table against 440000 * 2^((n - 69) / 12), rounded to the nearest integer.
    // For n = 60 that is 261625.57, hence the 261626 that many tests below rely on.
    for (int n = 0; n < 128; ++n)
        EXPECT_EQ(note_frequencies[n], std::llround(440000.0 * std::pow(2.0, (n - 69) / 12.0))) << "note " << n;
}

// The second press finds channel 0, note 60 still on in slot 0, turns it to VOICE_DYING and starts
// in slot 1, since a dying voice still holds its slot.
TEST_F(VoiceTest, RepeatedNoteCutsTheSoundingOneAndStartsInANewSlot) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    press(0, 60);
    press(0, 60);
    EXPECT_EQ(voice_table[0].status, VOICE_DYING);
    EXPECT_EQ(voice_table[1].status, VOICE_ON);
    EXPECT_EQ(voice_table[1].note, 60);
    // The same note on another channel is a different note.
    press(1, 60);
    EXPECT_EQ(voice_table[1].status, VOICE_ON);
    EXPECT_EQ(voice_table[2].status, VOICE_ON);
}

// With one slot, a voice that is still on is not given up: the new note is dropped and counted in
// notes_lost. Once the voice is VOICE_OFF, the same press takes the slot and counts in notes_cut
// instead.
TEST_F(VoiceTest, SingleVoiceIsLostWhileOnAndTakenOverOnceReleased) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    engine_settings.voices = 1;
    press(0, 60);
    press(1, 64);
    EXPECT_EQ(play_state.notes_lost, 1);
    EXPECT_EQ(play_state.notes_cut, 0);
    EXPECT_EQ(voice_table[0].note, 60);

    lift(0, 60);
    // The takeover below means something only if the voice is released but still in its slot; a
    // free slot would be filled without any cut.
    ASSERT_EQ(voice_table[0].status, VOICE_OFF);
    press(1, 64);
    EXPECT_EQ(play_state.notes_cut, 1);
    EXPECT_EQ(play_state.notes_lost, 1);
    EXPECT_EQ(voice_table[0].status, VOICE_ON);
    EXPECT_EQ(voice_table[0].channel, 1);
    EXPECT_EQ(voice_table[0].note, 64);
    EXPECT_EQ(slots_in(VOICE_ON).size(), 1u);
}

// The velocities of the notes in slots 3 and 7, and the slot that the ninth note is expected to
// take.
struct TakeoverCase {
    uint8_t velocity3;
    uint8_t velocity7;
    int32_t taken;
};

// Names the case in test listings.
void PrintTo(const TakeoverCase& c, std::ostream* os) { *os << "velocities " << int{c.velocity3} << " " << int{c.velocity7}; }

class TakeoverTest : public VoiceTest, public ::testing::WithParamInterface<TakeoverCase> {};

// Notes 40 to 47 fill slots 0 to 7, so lifting 43 and 47 releases exactly slots 3 and 7. The new
// note must take one of them and leave the other releasing.
TEST_P(TakeoverTest, QuietestReleasingVoiceGoesHighestSlotAmongEquals) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    engine_settings.voices = 8;
    for (uint8_t i = 0; i < 8; ++i) {
        // Velocity is the only thing that sets the gains apart, as the eight voices share sample,
        // channel and volume.
        uint8_t velocity = i == 3 ? GetParam().velocity3 : i == 7 ? GetParam().velocity7 : 127;
        press(0, static_cast<uint8_t>(40 + i), velocity);
    }
    lift(0, 43);
    lift(0, 47);
    press(2, 90);
    int32_t kept = GetParam().taken == 7 ? 3 : 7;
    EXPECT_EQ(voice_table[GetParam().taken].status, VOICE_ON);
    EXPECT_EQ(voice_table[GetParam().taken].note, 90);
    EXPECT_EQ(voice_table[kept].status, VOICE_OFF);
    EXPECT_EQ(play_state.notes_cut, 1);
}

// Equal velocities test the tie, which goes to slot 7. With 60 against 100 the quieter slot 3 wins
// although it is lower, and with 100 against 60 the quieter voice is also the higher slot.
INSTANTIATE_TEST_SUITE_P(Gains, TakeoverTest,
                         ::testing::Values(TakeoverCase{100, 100, 7}, TakeoverCase{60, 100, 3},
                                           TakeoverCase{100, 60, 7}));

// Slot 0 has the smaller left gain but the larger right one. A score taken from the left gain
// alone would give slot 0 away; the louder side makes the centred voice in slot 1 the quieter one.
TEST_F(VoiceTest, TakeoverScoresASpreadVoiceByItsLouderSide) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    engine_settings.voices = 2;
    // Slot 0 spread far right: its left gain is small, its right gain large.
    channels[0].panning = 120;
    press(0, 60);
    channels[0].panning = 64;
    press(0, 62, 100);
    // These three checks guard the setup: if the gains did not lie this way round, the test would
    // pass or fail for another reason.
    ASSERT_EQ(voice_table[0].pan_mode, PAN_SPREAD);
    ASSERT_LT(voice_table[0].left_gain, voice_table[1].left_gain);
    ASSERT_GT(voice_table[0].right_gain, voice_table[1].left_gain);
    lift(0, 60);
    lift(0, 62);
    press(1, 70);
    EXPECT_EQ(voice_table[1].note, 70);
    EXPECT_EQ(voice_table[0].note, 60);
}

// The two samples of one SoundFont instrument both answer the note and take slots in their listed
// order. The channel's panning is left unset, so each voice takes the panning of its own sample.
TEST_F(VoiceTest, StereoPairStartsTwoVoicesInTwoSlots) {
    SampleShape left;
    left.panning = 0;
    SampleShape right;
    right.panning = 127;
    InstalledInstrument pair(SlotTable::TONE_BANK, 0, 0,
                             build_instrument({build_sample(left), build_sample(right)}, KIND_SOUNDFONT));
    press(0, 60);
    ASSERT_EQ(slots_in(VOICE_ON), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(voice_table[0].sample, &pair.sample(0));
    EXPECT_EQ(voice_table[1].sample, &pair.sample(1));
    EXPECT_EQ(voice_table[0].pan_mode, PAN_LEFT);
    EXPECT_EQ(voice_table[1].pan_mode, PAN_RIGHT);
    // Releasing the note releases both layers.
    lift(0, 60);
    EXPECT_EQ(slots_in(VOICE_OFF), (std::vector<int32_t>{0, 1}));
}

// The ranges meet between 261625 and 261626. Note 60 is 261626 and belongs to the second sample
// only, which also shows that the lower limit is inclusive; note 59 lies below and gets the first.
TEST_F(VoiceTest, OnlySamplesWhoseRangeHoldsTheNoteSound) {
    SampleShape low;
    low.high_frequency = 261625;
    SampleShape high;
    high.low_frequency = 261626;
    InstalledInstrument split(SlotTable::TONE_BANK, 0, 0, build_instrument({build_sample(low), build_sample(high)}));
    press(0, 60);
    ASSERT_EQ(slots_in(VOICE_ON), (std::vector<int32_t>{0}));
    EXPECT_EQ(voice_table[0].sample, &split.sample(1));
    press(0, 59);
    EXPECT_EQ(voice_table[1].sample, &split.sample(0));
}

// When no range holds the note, a single sample is chosen by the distance of its root frequency
// from the note, not by the distance of its range.
TEST_F(VoiceTest, NoteOutsideEveryRangeTakesTheNearestRootFirstAmongEquals) {
    std::vector<Sample> samples;
    for (int32_t root : {100000, 300000, 223252, 300000}) {
        SampleShape shape;
        shape.root_frequency = root;
        shape.low_frequency = 0;
        // The lowest note is 8176, so a range of 0 to 1000 holds no note and forces the choice by
        // root.
        shape.high_frequency = 1000;
        samples.push_back(build_sample(shape));
    }
    InstalledInstrument instrument(SlotTable::TONE_BANK, 0, 0, build_instrument(samples));
    press(0, 60);  // 261626: 300000 and 223252 are both 38374 away; the first listed wins
    ASSERT_EQ(slots_in(VOICE_ON).size(), 1u);
    EXPECT_EQ(voice_table[0].sample, &instrument.sample(1));
}

// Samples that answer velocities low..high (high 0: every velocity), each with a
// root of its own so that a test can tell them apart.
struct VelocityLayer {
    uint8_t low;
    uint8_t high;
    // Middle C, so a layer that gives no root of its own is an exact match for the note 60 that
    // the velocity tests play.
    int32_t root = 261626;
    int32_t high_frequency = 20000000;  // 1000: answers no note
};

Instrument* layered_instrument(const std::vector<VelocityLayer>& layers, int32_t kind = KIND_SOUNDFONT) {
    std::vector<Sample> samples;
    for (const VelocityLayer& layer : layers) {
        SampleShape shape;
        shape.low_velocity = layer.low;
        shape.high_velocity = layer.high;
        shape.root_frequency = layer.root;
        shape.high_frequency = layer.high_frequency;
        samples.push_back(build_sample(shape));
    }
    return build_instrument(samples, kind);
}

// The samples (by index in the instrument) that the voices now on play, by slot.
std::vector<int32_t> sounding_samples(const InstalledInstrument& instrument) {
    // The index comes from subtracting sample pointers, which is valid only while every voice that
    // is on plays a sample of this same instrument.
    std::vector<int32_t> indices;
    for (int32_t i = 0; i < MAX_VOICES; ++i)
        if (voice_table[i].status == VOICE_ON) indices.push_back(static_cast<int32_t>(voice_table[i].sample - &instrument.sample(0)));
    return indices;
}

struct VelocityCase {
    // Also becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores only.
    const char* what;
    std::vector<VelocityLayer> layers;
    uint8_t velocity;
    std::vector<int32_t> expected;  // sample indices, in slot order
};

void PrintTo(const VelocityCase& c, std::ostream* os) { *os << c.what; }

class VelocitySelection : public VoiceTest, public ::testing::WithParamInterface<VelocityCase> {};

// Runs each case through a melodic channel and through the drum channel, so both paths must select
// samples by the same rules.
TEST_P(VelocitySelection, StartsTheSamplesThatAnswerKeyAndVelocity) {
    const VelocityCase& c = GetParam();
    for (SlotTable table : {SlotTable::TONE_BANK, SlotTable::DRUM_SET}) {
        // Voices of the first round would otherwise still hold the low slots and point to samples
        // of an instrument that has gone out of scope.
        reset_channels_and_voices();
        // The 60 is a program number in a tone bank but a key in a drum set. The program set on
        // channel 0 below serves the melodic round, and the pressed note 60 finds the drum.
        InstalledInstrument instrument(table, 0, 60, layered_instrument(c.layers));
        uint8_t channel = table == SlotTable::DRUM_SET ? 9 : 0;
        channels[0].program = 60;
        press(channel, 60, c.velocity);
        EXPECT_EQ(sounding_samples(instrument), c.expected) << (table == SlotTable::DRUM_SET ? "drums" : "melodic");
    }
}

const std::vector<VelocityLayer> THREE_LAYERS = {{1, 50}, {51, 100}, {101, 127}};
// Roots 200000, 250000 and 300000 Hz/1000 answer no note; middle C (261626) is
// nearest the second.
const std::vector<VelocityLayer> OUT_OF_RANGE = {
    {1, 60, 250000, 1000}, {61, 127, 200000, 1000}, {61, 127, 300000, 1000}};

// In fallback_with_velocity_match, velocity 100 leaves samples 1 and 2, whose roots are 61626 and
// 38374 away from 261626, so sample 2 is taken. Sample 0 is only 11626 away but stops at velocity
// 60. In key_held_but_not_velocity, sample 0 holds the key but ends at velocity 40, so sample 1
// answers through the fallback.
INSTANTIATE_TEST_SUITE_P(
    , VelocitySelection,
    ::testing::Values(
        VelocityCase{"soft_layer", THREE_LAYERS, 30, {0}},
        VelocityCase{"middle_layer", THREE_LAYERS, 80, {1}},
        VelocityCase{"loud_layer", THREE_LAYERS, 120, {2}},
        VelocityCase{"layer_edges", THREE_LAYERS, 51, {1}},
        VelocityCase{"overlap_both", {{1, 90}, {60, 127}}, 80, {0, 1}},
        VelocityCase{"overlap_first", {{1, 90}, {60, 127}}, 40, {0}},
        VelocityCase{"overlap_second", {{1, 90}, {60, 127}}, 100, {1}},
        VelocityCase{"unset_range_answers_all", {{0, 0}, {100, 127}}, 1, {0}},
        // Nothing holds the key: the nearest root among the samples that hold the
        // velocity, though a sample that does not is nearer.
        VelocityCase{"fallback_with_velocity_match", OUT_OF_RANGE, 100, {2}},
        VelocityCase{"fallback_within_the_layer", OUT_OF_RANGE, 20, {0}},
        // Nothing holds the velocity: the nearest root among all.
        VelocityCase{"fallback_without_velocity_match", {{1, 20, 200000, 1000}, {1, 20, 250000, 1000}}, 90, {1}},
        // The key is held but not at this velocity: the fallback picks the layer.
        VelocityCase{"key_held_but_not_velocity", {{1, 40}, {41, 80, 250000, 1000}}, 60, {1}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(VoiceTest, LayersByVelocitySoundAtTheirOwnLevel) {
    std::vector<Sample> samples;
    const float volumes[3] = {0.25f, 0.5f, 1.0f};
    const uint8_t ranges[3][2] = {{1, 50}, {51, 100}, {101, 127}};
    for (int32_t i = 0; i < 3; ++i) {
        SampleShape shape;
        shape.volume = volumes[i];
        shape.low_velocity = ranges[i][0];
        shape.high_velocity = ranges[i][1];
        samples.push_back(build_sample(shape));
    }
    InstalledInstrument instrument(SlotTable::TONE_BANK, 0, 0, build_instrument(samples, KIND_SOUNDFONT));
    channels[0].volume = 127;
    channels[0].panning = 64;
    const uint8_t velocities[3] = {30, 80, 120};
    for (int32_t i = 0; i < 3; ++i) {
        // Each press uses a new note, because repeating one would turn the earlier voice to
        // VOICE_DYING and the final count of three would fail.
        press(0, static_cast<uint8_t>(60 + i), velocities[i]);
        EXPECT_EQ(voice_table[i].sample, &instrument.sample(i));
        EXPECT_FLOAT_EQ(voice_table[i].left_level,
                        static_cast<float>(velocities[i]) * 127 * 127 * 0.45f * volumes[i] / (1 << 21));
    }
    EXPECT_EQ(slots_in(VOICE_ON).size(), 3u);
}

// The limit of 32 belongs to one note, not to the slots: with 256 voices allowed there is room for
// all 40. The eight samples left over are not counted as lost notes.
TEST_F(VoiceTest, MoreThan32MatchingSamplesPlayTheFirst32) {
    std::vector<Sample> samples;
    for (int i = 0; i < 40; ++i) samples.push_back(build_sample({}));
    InstalledInstrument thick(SlotTable::TONE_BANK, 0, 0, build_instrument(samples, KIND_SOUNDFONT));
    engine_settings.voices = 256;
    press(0, 60);
    auto on = slots_in(VOICE_ON);
    ASSERT_EQ(on.size(), 32u);
    for (int32_t i = 0; i < 32; ++i) EXPECT_EQ(voice_table[on[i]].sample, &thick.sample(i));
    EXPECT_EQ(play_state.notes_lost, 0);
}

TEST_F(VoiceTest, SampleWithoutRootFrequencyNeverSounds) {
    SampleShape broken;
    broken.root_frequency = 0;
    {
        // The inner block ends this instrument's life before another one is installed in the same
        // bank and program.
        InstalledInstrument only(SlotTable::TONE_BANK, 0, 0, one_sample_instrument(broken));
        press(0, 60);
        EXPECT_TRUE(slots_in(VOICE_ON).empty());
        EXPECT_TRUE(scope.recorder.calls.empty());
    }
    // Beside a usable sample it is passed over and the usable one answers.
    SampleShape usable;
    // This range holds no note, so the usable sample is reached through the nearest-root choice,
    // and the sample without a root must be passed over there as well.
    usable.low_frequency = 0;
    usable.high_frequency = 1000;
    InstalledInstrument mixed(SlotTable::TONE_BANK, 0, 0,
                              build_instrument({build_sample(broken), build_sample(usable)}));
    press(0, 60);
    ASSERT_EQ(slots_in(VOICE_ON).size(), 1u);
    EXPECT_EQ(voice_table[0].sample, &mixed.sample(1));

    // Reached directly, the step computation stays finite and still.
    voice_table[0].sample = &mixed.sample(0);
    // Any value other than zero will do here; it makes sure that the zero checked below was
    // written by compute_frequency.
    voice_table[0].step = 1234;
    compute_frequency(0);
    EXPECT_EQ(voice_table[0].step, 0);
}

// The fixed note sets only the pitch. The voice keeps the event's note 36, so a note-off for 60
// finds nothing to release and one for 36 does.
TEST_F(VoiceTest, FixedNoteDrumSoundsAtItsNoteAndStopsByTheEventNote) {
    SampleShape drum;
    drum.fixed_note = 60;
    InstalledInstrument kick(SlotTable::DRUM_SET, 0, 36, one_sample_instrument(drum));
    press(9, 36);
    ASSERT_EQ(voice_table[0].status, VOICE_ON);
    EXPECT_EQ(voice_table[0].frequency, 261626);
    EXPECT_EQ(voice_table[0].note, 36);
    lift(9, 60);
    EXPECT_EQ(voice_table[0].status, VOICE_ON);
    lift(9, 36);
    EXPECT_EQ(voice_table[0].status, VOICE_OFF);
}

// The fallback is made per key: set 5 exists and supplies key 40, while key 38, which it lacks,
// comes from set 0.
TEST_F(VoiceTest, DrumSetFallsBackToSetZero) {
    InstalledInstrument snare(SlotTable::DRUM_SET, 0, 38, one_sample_instrument());
    InstalledInstrument other(SlotTable::DRUM_SET, 5, 40, one_sample_instrument());
    channels[9].bank = 5;
    press(9, 38);
    ASSERT_EQ(voice_table[0].status, VOICE_ON);
    EXPECT_EQ(voice_table[0].sample, &snare.sample(0));
    press(9, 40);
    EXPECT_EQ(voice_table[1].sample, &other.sample(0));
}

TEST_F(VoiceTest, PatchDrumWithSeveralSamplesIsSilentWithAWarning) {
    InstalledInstrument odd(SlotTable::DRUM_SET, 0, 38, build_instrument({build_sample({}), build_sample({})}));
    press(9, 38);
    EXPECT_TRUE(slots_in(VOICE_ON).empty());
    // An assertion that ends the test here, since the lines below read the first message and there
    // has to be one.
    ASSERT_EQ(scope.recorder.count_messages("Strange: percussion instrument with 2 samples!"), 1);
    EXPECT_EQ(scope.recorder.messages[0].kind, MSG_WARNING);
    EXPECT_EQ(scope.recorder.messages[0].level, LEVEL_VERBOSE);
}

TEST_F(VoiceTest, SoundFontDrumMayHaveSeveralSamples) {
    InstalledInstrument pair(SlotTable::DRUM_SET, 0, 38,
                             build_instrument({build_sample({}), build_sample({})}, KIND_SOUNDFONT));
    press(9, 38);
    EXPECT_EQ(slots_in(VOICE_ON).size(), 2u);
    EXPECT_TRUE(scope.recorder.messages.empty());
}

// Looks in the channel's bank first, then in bank 0 for the same program. The default instrument
// answers only for program -1; a program mapped in neither bank stays silent and leaves slot 3
// free.
TEST_F(VoiceTest, MelodicChoiceFallsBackToBankZeroAndDefault) {
    InstalledInstrument bank0(SlotTable::TONE_BANK, 0, 5, one_sample_instrument());
    InstalledInstrument bank3(SlotTable::TONE_BANK, 3, 6, one_sample_instrument());
    InstalledInstrument fallback(one_sample_instrument());
    channels[0].bank = 3;
    channels[0].program = 5;
    press(0, 60);
    EXPECT_EQ(voice_table[0].sample, &bank0.sample(0));
    channels[0].program = 6;
    press(0, 61);
    EXPECT_EQ(voice_table[1].sample, &bank3.sample(0));
    channels[0].program = -1;
    press(0, 62);
    EXPECT_EQ(voice_table[2].sample, &fallback.sample(0));
    channels[0].program = 7;  // mapped nowhere
    press(0, 63);
    EXPECT_EQ(voice_table[3].status, VOICE_FREE);
}

struct PanCase {
    int32_t pan;
    int32_t mode;
};

// Names the case in test listings.
void PrintTo(const PanCase& c, std::ostream* os) { *os << "pan " << c.pan; }

class PanModeTest : public VoiceTest, public ::testing::WithParamInterface<PanCase> {};

// The channel's pan is stored in the voice unchanged, and the mode is derived from it.
TEST_P(PanModeTest, PanChoosesTheMode) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    channels[0].panning = GetParam().pan;
    press(0, 60);
    EXPECT_EQ(voice_table[0].pan, GetParam().pan);
    EXPECT_EQ(voice_table[0].pan_mode, GetParam().mode);
}

// The values stand on both sides of each limit: left up to 4, spread from 5 to 60, centre from 61
// to 67, spread again from 68 to 123, and right from 124.
INSTANTIATE_TEST_SUITE_P(Boundaries, PanModeTest,
                         ::testing::Values(PanCase{4, PAN_LEFT}, PanCase{5, PAN_SPREAD}, PanCase{60, PAN_SPREAD},
                                           PanCase{61, PAN_CENTRE}, PanCase{67, PAN_CENTRE},
                                           PanCase{68, PAN_SPREAD}, PanCase{123, PAN_SPREAD},
                                           PanCase{124, PAN_RIGHT}));

TEST_F(VoiceTest, VoiceWithoutChannelPanningTakesTheSamplePanning) {
    SampleShape shape;
    shape.panning = 10;
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument(shape));
    press(0, 60);
    EXPECT_EQ(voice_table[0].pan, 10);
    EXPECT_EQ(voice_table[0].pan_mode, PAN_SPREAD);
}

// Opens its own scope with a mono format, so it does not use the fixture and repeats its resets by
// hand. Pan 0 would give PAN_LEFT in stereo, so PAN_CENTRE can only come from the mono flag.
TEST(VoiceMono, MonoOutputCentresEveryVoice) {
    RecordingScope scope(22050, FLAG_16BIT | FLAG_SIGNED | FLAG_MONO);
    reset_channels_and_voices();
    update_amp_factor();
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    channels[0].panning = 0;
    note_on(event_at(0, EV_NOTE_ON, 0, 60, 127));
    EXPECT_EQ(voice_table[0].pan_mode, PAN_CENTRE);
    reset_channels_and_voices();
}

// A step of 4096 is one sample point per output point, so twice the sample rate gives 8192. An
// octave up, the rounded table has 523251 rather than 2 * 261626 = 523252, so the step comes to
// 16383.97 and truncates to 16383; hence the tolerance of 1.
TEST_F(VoiceTest, StepAdvancesTwoPointsForADoubleRateSample) {
    SampleShape shape;
    shape.sample_rate = 44100;
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument(shape));
    press(0, 60);
    EXPECT_EQ(voice_table[0].frequency, 261626);
    EXPECT_EQ(voice_table[0].step, 8192);
    press(0, 72);  // an octave up doubles the step (within truncation)
    EXPECT_NEAR(voice_table[1].step, 16384, 1);
}

// A negative step means the voice is moving backwards through its sample. Retuning must change the
// size of the step and keep its sign: a full upward bend makes it larger, but by less than an
// octave.
TEST_F(VoiceTest, BackwardStepKeepsItsDirectionWhenRetuned) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    press(0, 60);
    ASSERT_EQ(voice_table[0].step, 4096);
    voice_table[0].step = -4096;
    channels[0].pitch_bend = 16383;
    compute_frequency(0);
    EXPECT_LT(voice_table[0].step, -4096);
    EXPECT_GT(voice_table[0].step, -2 * 4096);
}

// A sample rate of 0 marks a sample whose step is not to be computed. The full downward bend would
// change the step if it were, so the 777 put in beforehand must survive.
TEST_F(VoiceTest, PreResampledSampleKeepsItsStep) {
    SampleShape shape;
    shape.sample_rate = 0;
    InstalledInstrument drum(SlotTable::TONE_BANK, 0, 0, one_sample_instrument(shape));
    press(0, 60);
    voice_table[0].step = 777;
    channels[0].pitch_bend = 0;
    compute_frequency(0);
    EXPECT_EQ(voice_table[0].step, 777);
    EXPECT_EQ(voice_table[0].frequency, 261626);
}

// The expected level and gains for one pan position. A gain is the level times 4096, truncated:
// 0.43953529 gives 1800.3 and so 1800.
struct LevelCase {
    int32_t pan;
    float left_level;
    int32_t left_gain;
    int32_t right_gain;  // -1: not a spread voice
};

// Names the case in test listings.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << "pan " << c.pan << ", level " << c.left_level; }

class LevelTest : public VoiceTest, public ::testing::WithParamInterface<LevelCase> {};

// Full velocity, volume and expression at amplification 45: 127^3 * 0.45 = 921772
// before the pan scaling (2^-21 centred, 2^-20 one side, 2^-27 * share when spread).
TEST_P(LevelTest, LevelsAndGainsAtFullLoudness) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    channels[0].volume = 127;
    channels[0].panning = GetParam().pan;
    press(0, 60, 127);
    const Voice& voice = voice_table[0];
    EXPECT_FLOAT_EQ(voice.left_level, GetParam().left_level);
    EXPECT_EQ(voice.left_gain, GetParam().left_gain);
    // A voice that is not spread has one gain, kept in left_gain even when it is panned hard
    // right, so there is nothing to expect of right_gain.
    if (GetParam().right_gain >= 0) {
        EXPECT_EQ(voice.right_gain, GetParam().right_gain);
    }
}

// At pan 60 the left share is 127 - 60 = 67 and the right share is 60: 921772 * 67 / 2^27 =
// 0.4601, or 1884 as a gain, against 1687 on the right. Pan 68 lies on the other side of the
// centre and makes the right side louder.
INSTANTIATE_TEST_SUITE_P(Pans, LevelTest,
                         ::testing::Values(LevelCase{64, 0.43953529f, 1800, -1}, LevelCase{0, 0.87907058f, 3600, -1},
                                           LevelCase{127, 0.87907058f, 3600, -1},
                                           LevelCase{60, 0.46013850f, 1884, 1687},
                                           LevelCase{68, 0.40519661f, 1659, 1912}));

TEST_F(VoiceTest, LevelsScaleWithVelocityVolumeAndSampleVolume) {
    SampleShape quiet;
    quiet.volume = 0.5f;
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument(quiet));
    channels[0].volume = 127;
    channels[0].panning = 64;
    press(0, 60, 127);
    // The volume is changed after the first note has started, and the checks below expect that
    // note to keep the level it was given at its start.
    channels[0].volume = 64;
    press(0, 61, 100);
    EXPECT_FLOAT_EQ(voice_table[0].left_level, 0.43953529f / 2);
    EXPECT_FLOAT_EQ(voice_table[1].left_level, 100.0f * 64 * 127 * 0.45f * 0.5f / (1 << 21));
}

// Only channel 0 has its sustain on, so the same note-off leads to VOICE_SUSTAINED there and to
// VOICE_OFF on channel 1.
TEST_F(VoiceTest, NoteOffHoldsUnderSustainAndReleasesOtherwise) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    press(0, 60);
    press(1, 60);
    channels[0].sustain = 127;
    lift(0, 60);
    lift(1, 60);
    EXPECT_EQ(voice_table[0].status, VOICE_SUSTAINED);
    EXPECT_EQ(voice_table[1].status, VOICE_OFF);
    // A sustained voice reports its new state; a release without envelope does not.
    EXPECT_EQ(notes_of(0), 2);
    EXPECT_EQ(notes_of(1), 1);
}

// Release jumps to the fourth segment of the envelope, with target 100 and rate 1 << 20. Levels
// are kept shifted left by 22, and env_stage names the stage after the running segment: 1 just
// after the start, 4 in release.
TEST_F(VoiceTest, ReleaseFollowsTheEnvelope) {
    Sample shape = build_sample({});
    set_envelope(shape, {1 << 22, 1 << 22, 1 << 22, 1 << 20, 1 << 20, 1 << 20}, {255, 200, 200, 100, 0, 0});
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, build_instrument({shape}));
    press(0, 60);
    ASSERT_EQ(voice_table[0].env_stage, 1);
    EXPECT_GT(voice_table[0].env_step, 0);
    EXPECT_EQ(voice_table[0].control_countdown, 0);
    // Puts the level at 200, above the release target of 100, so the step has to be negative. The
    // fall of 100 << 22 in steps of 1 << 20 takes 400 steps.
    voice_table[0].env_level = 200 << 22;
    release_voice(0);
    EXPECT_EQ(voice_table[0].status, VOICE_OFF);
    EXPECT_EQ(voice_table[0].env_stage, 4);
    EXPECT_EQ(voice_table[0].env_target, 100 << 22);
    EXPECT_EQ(voice_table[0].env_step, -(1 << 20));
    // One report for the start and one for the release; unlike a voice without an envelope, this
    // one reports when it is released.
    EXPECT_EQ(notes_of(0), 2);
}

// With every envelope target at 0 there is nothing left to fade, so the release runs straight
// through to VOICE_FREE without stopping at VOICE_OFF, and must not report twice on the way.
TEST_F(VoiceTest, SilentEnvelopeFreesOnReleaseWithOneNotice) {
    Sample shape = build_sample({});
    set_envelope(shape, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0});
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, build_instrument({shape}));
    press(0, 60);
    ASSERT_EQ(voice_table[0].status, VOICE_ON);
    lift(0, 60);
    EXPECT_EQ(voice_table[0].status, VOICE_FREE);
    EXPECT_EQ(notes_of(0), 2);  // the start and the end
}

// Both layers play the same note in slots 0 and 1, and only slot 1 takes the new velocity. Going
// from 100 to 50 halves its gain, within 1 for truncation, while slot 0 keeps both its values.
TEST_F(VoiceTest, KeyPressureRelevelsOnlyTheHighestMatchingSlot) {
    SampleShape shape;
    InstalledInstrument pair(SlotTable::TONE_BANK, 0, 0,
                             build_instrument({build_sample(shape), build_sample(shape)}, KIND_SOUNDFONT));
    channels[0].panning = 64;
    press(0, 60, 100);
    int32_t gain = voice_table[0].left_gain;
    key_pressure(event_at(0, EV_KEY_PRESSURE, 0, 60, 50));
    EXPECT_EQ(voice_table[1].velocity, 50);
    EXPECT_EQ(voice_table[0].velocity, 100);
    EXPECT_EQ(voice_table[0].left_gain, gain);
    EXPECT_NEAR(voice_table[1].left_gain, gain / 2, 1);
}

// A setting above the table size is cut to MAX_VOICES and a negative one to 0. The 2 * 128 = 256
// different notes must fill the table exactly: in a smaller table some would already be lost, and
// in a larger one the extra note would still find a slot.
TEST_F(VoiceTest, VoicesSettingIsKeptWithinTheTable) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument());
    engine_settings.voices = 100000;
    EXPECT_EQ(voices_in_use(), MAX_VOICES);
    for (uint8_t channel = 0; channel < 2; ++channel)
        for (uint8_t note = 0; note < 128; ++note) press(channel, note);
    EXPECT_EQ(slots_in(VOICE_ON).size(), static_cast<size_t>(MAX_VOICES));
    press(3, 60);
    EXPECT_EQ(play_state.notes_lost, 1);
    engine_settings.voices = -4;
    EXPECT_EQ(voices_in_use(), 0);
}

// Leaves marks in the position, vibrato and tremolo fields of a used slot and expects the next
// start to clear them, so that a note never begins in the middle of its sample or with old
// modulation.
TEST_F(VoiceTest, StartClearsWhatThePreviousNoteLeftInTheSlot) {
    SampleShape shape;
    shape.looped = true;
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, one_sample_instrument(shape));
    press(0, 60);
    Voice& voice = voice_table[0];
    voice.position = 5000;
    voice.vibrato_steps[3] = 99;
    voice.vibrato_phase = 12;
    voice.tremolo_sweep_pos = 400;
    // Frees the slot so that the next press lands in it again; otherwise note 62 would go to slot
    // 1 and the reference would still show the old note.
    voice.status = VOICE_FREE;
    press(0, 62);
    EXPECT_EQ(voice.position, 0);
    EXPECT_EQ(voice.vibrato_steps[3], 0);
    EXPECT_EQ(voice.vibrato_phase, 0);
    EXPECT_EQ(voice.tremolo_sweep_pos, 0);
    EXPECT_EQ(voice.note, 62);
    EXPECT_EQ(voice.velocity, 127);
}

}  // namespace

/*
 * Sends MIDI channel events to the engine and checks the channel fields, the sounding voices and
 * the calls made to the recording interface. Notes start and end through note_on() and note_off(),
 * other events go through handle_channel_event(). Voices take the lowest free slot, so
 * voice_table[0] is the first note pressed in a test, voice_table[1] the second. Channels and
 * voices are globals, reset before and after each test. Pitch is cached in each channel as
 * bend_factor, where zero means that it has to be computed again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/play.h"
#include "engine/voice.h"
#include "support/instrument_builder.h"
#include "support/recorder.h"

namespace {

// The recorder must exist before the constructor resets the engine and still exist when the
// destructor does so; being a member, it does both.
class ChannelTest : public ::testing::Test {
protected:
    ChannelTest() {
        reset_channels_and_voices();
        update_amp_factor();
    }
    ~ChannelTest() override { reset_channels_and_voices(); }

    // The meaning of a and b depends on the type: for a pitch bend they are the low and the high 7
    // bits, while most other controllers here use a alone.
    static void send(uint8_t type, uint8_t channel, uint8_t a, uint8_t b = 0) {
        handle_channel_event(event_at(0, type, channel, a, b));
    }
    // Calls note_on() directly, without going through handle_channel_event().
    static void press(uint8_t channel, uint8_t note, uint8_t velocity = 127) {
        note_on(event_at(0, EV_NOTE_ON, channel, note, velocity));
    }
    static void lift(uint8_t channel, uint8_t note) { note_off(event_at(0, EV_NOTE_OFF, channel, note)); }

    const std::vector<std::string>& calls() const { return scope.recorder.calls; }

    RecordingScope scope;
};

// Note 60 on this sample gives a frequency of 261626, in thousandths of a hertz, and a step of
// 4096; the bend tests use both as their reference.
Instrument* plain_instrument() { return build_instrument({build_sample({})}); }

// A bend is the product of one entry from each table. Fine entry i is 2^(i / 3072), so 255 stops
// one step short of a semitone; coarse entry n is 2^(n / 12), so 12 is an octave.
TEST(PitchTables, FineStepsAre256thSemitonesAndCoarseStepsSemitones) {
    EXPECT_FLOAT_EQ(bend_fine[0], 1.0f);
    EXPECT_NEAR(bend_fine[1], 1.0002257f, 1e-7);
    EXPECT_NEAR(bend_fine[255], 1.0592241f, 1e-7);
    EXPECT_FLOAT_EQ(bend_coarse[0], 1.0f);
    EXPECT_NEAR(bend_coarse[1], 1.0594631f, 1e-7);
    EXPECT_NEAR(bend_coarse[2], 1.1224620f, 1e-7);
    EXPECT_FLOAT_EQ(bend_coarse[12], 2.0f);
    EXPECT_FLOAT_EQ(bend_coarse[127], static_cast<float>(std::pow(2.0, 127 / 12.0)));
}

TEST_F(ChannelTest, ResetGivesEveryChannelItsStartValues) {
    // The reset copies initial_program into each channel. The global is put back right after the
    // call, before any check can fail.
    int32_t saved = initial_program;
    initial_program = -1;
    // None of these values equals its start value, so a field that the reset missed would show.
    channels[4] = Channel{3, 9, 10, 127, 20, 0, 5, 12, 1.5f};
    voice_table[200].status = VOICE_ON;
    reset_channels_and_voices();
    initial_program = saved;
    for (const Channel& c : channels) {
        EXPECT_EQ(c.bank, 0);
        EXPECT_EQ(c.program, -1);
        EXPECT_EQ(c.volume, 90);
        EXPECT_EQ(c.sustain, 0);
        EXPECT_EQ(c.panning, -1);
        EXPECT_EQ(c.pitch_bend, 8192);
        EXPECT_EQ(c.expression, 127);
        EXPECT_EQ(c.bend_range, 2);
        EXPECT_EQ(c.bend_factor, 0.0f);
    }
    EXPECT_EQ(voice_table[200].status, VOICE_FREE);
    EXPECT_TRUE(calls().empty());
}

// Volume, expression, pedal and bend return to their start values; pan, program, bank and bend
// range stay. Clearing bend_factor goes with the bend, as the cached value would no longer fit.
// The interface hears of the four changes in a fixed order.
TEST_F(ChannelTest, ResetControllersKeepsPanProgramBankAndRange) {
    channels[2] = Channel{4, 5, 30, 127, 20, 100, 40, 12, 1.25f};
    send(EV_RESET_CONTROLLERS, 2, 0);
    const Channel& c = channels[2];
    EXPECT_EQ(c.panning, 20);
    EXPECT_EQ(c.program, 5);
    EXPECT_EQ(c.bank, 4);
    EXPECT_EQ(c.bend_range, 12);
    EXPECT_EQ(c.volume, 90);
    EXPECT_EQ(c.expression, 127);
    EXPECT_EQ(c.sustain, 0);
    EXPECT_EQ(c.pitch_bend, 8192);
    EXPECT_EQ(c.bend_factor, 0.0f);
    EXPECT_EQ(calls(), (std::vector<std::string>{"volume 2 90", "expression 2 127", "sustain 2 0",
                                                 "pitch_bend 2 8192"}));
}

// The event changes the channel, not its voices. Volume falls from 127 to 90, yet the held voice
// keeps its gain, and the sustained one is not released although the pedal value is now 0.
TEST_F(ChannelTest, ResetControllersLeavesSoundingAndSustainedVoicesAlone) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    channels[0].sustain = 127;
    channels[0].volume = 127;
    press(0, 60);
    press(0, 62);
    lift(0, 62);
    int32_t gain = voice_table[0].left_gain;
    send(EV_RESET_CONTROLLERS, 0, 0);
    EXPECT_EQ(voice_table[0].left_gain, gain);
    EXPECT_EQ(voice_table[1].status, VOICE_SUSTAINED);
}

// Channel 9 plays drums, so a program change there goes into bank and leaves program alone. The
// interface is told the same thing in both cases.
TEST_F(ChannelTest, ProgramOnADrumChannelSelectsTheDrumSet) {
    channels[9].program = 0;
    send(EV_PROGRAM, 9, 3);
    EXPECT_EQ(channels[9].bank, 3);
    EXPECT_EQ(channels[9].program, 0);
    send(EV_PROGRAM, 0, 3);
    EXPECT_EQ(channels[0].program, 3);
    EXPECT_EQ(channels[0].bank, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"program 9 3", "program 0 3"}));
}

// 16383 is 8191 above the centre. With range 2 and 8192 steps to a full bend that is just under 2
// semitones: 511 whole steps of 1/256, or 1 semitone and 255 fine steps.
TEST_F(ChannelTest, BendFactorForFullUpwardBendWithRangeTwo) {
    channels[0].pitch_bend = 16383;
    float factor = compute_bend_factor(0);
    EXPECT_EQ(factor, bend_fine[255] * bend_coarse[1]);
    EXPECT_LT(factor, bend_coarse[2]);
    EXPECT_GT(factor, bend_coarse[1]);
    EXPECT_EQ(channels[0].bend_factor, factor);
    // The cached factor serves until an event clears it.
    channels[0].pitch_bend = 12000;
    EXPECT_EQ(compute_bend_factor(0), factor);
}

// The factor is at least 1 for bends in both directions; the side of the centre decides whether a
// frequency is multiplied or divided by it. A bend of 1024 with range 2 is 0.25 semitone, fine
// entry 64.
TEST_F(ChannelTest, BendFactorDownwardIsTheSizeOfTheBend) {
    channels[0].pitch_bend = 0;
    EXPECT_EQ(compute_bend_factor(0), bend_coarse[2]);
    channels[0].pitch_bend = 8192 - 1024;  // a quarter semitone with range 2
    channels[0].bend_factor = -0.0f;       // either zero means not computed
    EXPECT_EQ(compute_bend_factor(0), bend_fine[64]);
}

TEST_F(ChannelTest, PitchBendRetunesSoundingVoicesAndCentreRestores) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    press(0, 60);
    press(1, 60);
    // The value is 127 + 127 * 128 = 16383, the highest; further down 0 and 64 give 8192, the
    // centre. The voice on channel 1 must not follow.
    send(EV_PITCH_BEND, 0, 127, 127);
    EXPECT_EQ(channels[0].pitch_bend, 16383);
    float factor = bend_fine[255] * bend_coarse[1];
    EXPECT_EQ(voice_table[0].frequency, static_cast<int32_t>(261626.0 * factor));
    EXPECT_GT(voice_table[0].step, 4096);
    EXPECT_EQ(voice_table[1].frequency, 261626);
    send(EV_PITCH_BEND, 0, 0, 64);
    EXPECT_EQ(channels[0].pitch_bend, 8192);
    EXPECT_EQ(voice_table[0].frequency, 261626);
    EXPECT_EQ(voice_table[0].step, 4096);
    EXPECT_EQ(calls().back(), "pitch_bend 0 8192");
}

// Two semitones down from 440000 is about 391995.
TEST_F(ChannelTest, DownwardBendDividesTheFrequency) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    press(0, 69);
    send(EV_PITCH_BEND, 0, 0, 0);
    EXPECT_EQ(voice_table[0].frequency, static_cast<int32_t>(440000.0 / bend_coarse[2]));
}

// A new range clears the cached factor but leaves sounding voices alone. 12288 is half a full
// bend, 1 semitone with range 2 and 6 with range 12, and the next note is the first to use the new
// figure.
TEST_F(ChannelTest, BendRangeAloneDoesNotRetune) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    press(0, 60);
    send(EV_PITCH_BEND, 0, 0, 96);  // 12288: half the range up
    int32_t bent = voice_table[0].frequency;
    send(EV_BEND_RANGE, 0, 12);
    EXPECT_EQ(voice_table[0].frequency, bent);
    EXPECT_EQ(channels[0].bend_range, 12);
    EXPECT_EQ(channels[0].bend_factor, 0.0f);
    // The next note on the channel uses the new range: six semitones up.
    press(0, 62);
    EXPECT_EQ(voice_table[1].frequency, static_cast<int32_t>(293665.0 * bend_coarse[6]));
    EXPECT_EQ(voice_table[0].frequency, bent);
}

// Three voices tell the cases apart: slot 0 is lifted under the pedal, slot 1 is still held, and
// slot 2 is lifted under the pedal of channel 1. Only the first may be released.
TEST_F(ChannelTest, SustainZeroReleasesOnlySustainedVoices) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    send(EV_SUSTAIN, 0, 127);
    press(0, 60);
    press(0, 62);
    lift(0, 60);
    press(1, 64);
    channels[1].sustain = 127;
    lift(1, 64);
    ASSERT_EQ(voice_table[0].status, VOICE_SUSTAINED);
    send(EV_SUSTAIN, 0, 0);
    EXPECT_EQ(voice_table[0].status, VOICE_OFF);
    EXPECT_EQ(voice_table[1].status, VOICE_ON);
    EXPECT_EQ(voice_table[2].status, VOICE_SUSTAINED);  // another channel's pedal
    EXPECT_EQ(calls().back(), "sustain 0 0");
}

// The level follows the volume in proportion, 64 / 127 of what it was, and the gain is that level
// times 4096, cut to an integer. A voice already released keeps the level it had.
TEST_F(ChannelTest, VolumeAndExpressionRelevelHeldVoicesOnly) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    channels[0].panning = 64;
    channels[0].volume = 127;
    press(0, 60);
    press(0, 62);
    lift(0, 62);
    float held = voice_table[0].left_level;
    float released = voice_table[1].left_level;
    send(EV_VOLUME, 0, 127 / 2 + 1);  // 64
    EXPECT_FLOAT_EQ(voice_table[0].left_level, held * 64 / 127);
    EXPECT_EQ(voice_table[0].left_gain, static_cast<int32_t>(voice_table[0].left_level * 4096));
    EXPECT_EQ(voice_table[1].left_level, released);
    send(EV_EXPRESSION, 0, 0);
    EXPECT_EQ(voice_table[0].left_gain, 0);
    EXPECT_EQ(channels[0].expression, 0);
    EXPECT_EQ(calls()[calls().size() - 2], "volume 0 64");
    EXPECT_EQ(calls().back(), "expression 0 0");
}

// A pan event is always stored in the channel, so the next note uses it. Voices that already sound
// follow only while adjust_panning_immediately is set.
TEST_F(ChannelTest, PanMovesSoundingVoicesOnlyWhenAskedTo) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    channels[0].panning = 64;
    press(0, 60);
    send(EV_PAN, 0, 0);
    EXPECT_EQ(voice_table[0].pan, 64);
    EXPECT_EQ(voice_table[0].pan_mode, PAN_CENTRE);
    EXPECT_EQ(channels[0].panning, 0);
    press(0, 62);
    EXPECT_EQ(voice_table[1].pan_mode, PAN_LEFT);

    engine_settings.adjust_panning_immediately = 1;
    send(EV_PAN, 0, 127);
    EXPECT_EQ(voice_table[0].pan, 127);
    EXPECT_EQ(voice_table[0].pan_mode, PAN_RIGHT);
    EXPECT_EQ(voice_table[1].pan_mode, PAN_RIGHT);
    EXPECT_EQ(voice_table[0].left_gain, 2551);  // 127 * 90 * 127 * 0.45 / 2^20 * 4096, one side
    EXPECT_EQ(calls().back(), "panning 0 127");
}

// Covers a held voice, a released one, one already dying and one on another channel. The recorded
// calls are cleared after the notes, so that what remains comes from the cut alone.
TEST_F(ChannelTest, AllSoundOffCutsEveryVoiceNotAlreadyDying) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    press(0, 60);
    press(0, 62);
    lift(0, 62);
    press(0, 64);
    voice_table[2].status = VOICE_DYING;
    press(3, 60);
    scope.recorder.calls.clear();
    send(EV_ALL_SOUND_OFF, 0, 0);
    EXPECT_EQ(voice_table[0].status, VOICE_DYING);
    EXPECT_EQ(voice_table[1].status, VOICE_DYING);
    EXPECT_EQ(voice_table[3].status, VOICE_ON);
    // Highest slot first; the dying one is not cut again.
    EXPECT_EQ(calls(), (std::vector<std::string>{"note 1", "note 0"}));
}

// Held notes are treated as if their keys were lifted: they go off, or are sustained when the
// pedal is down. A pedal value of 1 is enough for that.
TEST_F(ChannelTest, AllNotesOffReleasesOrSustainsHeldVoices) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, plain_instrument());
    press(0, 60);
    press(1, 60);
    press(1, 62);
    channels[1].sustain = 1;
    send(EV_ALL_NOTES_OFF, 0, 0);
    send(EV_ALL_NOTES_OFF, 1, 0);
    EXPECT_EQ(voice_table[0].status, VOICE_OFF);
    EXPECT_EQ(voice_table[1].status, VOICE_SUSTAINED);
    EXPECT_EQ(voice_table[2].status, VOICE_SUSTAINED);
    EXPECT_TRUE(scope.recorder.has_message("All notes off on channel 0"));
    EXPECT_TRUE(scope.recorder.has_message("All notes off on channel 1"));
    EXPECT_EQ(scope.recorder.messages[0].level, LEVEL_DEBUG);
}

// The bank is stored for later notes; the program stays and the interface is not called.
TEST_F(ChannelTest, BankSelectChangesOnlyTheBank) {
    channels[5].program = 7;
    send(EV_BANK_SELECT, 5, 8);
    EXPECT_EQ(channels[5].bank, 8);
    EXPECT_EQ(channels[5].program, 7);
    EXPECT_TRUE(calls().empty());
}

// Channel 16 is the first past the end of the table. note_on() is tried separately with 200
// because it is called directly here and needs its own check. Comparing whole channels catches a
// write to any field.
TEST_F(ChannelTest, EventsForChannelsBeyondSixteenAreIgnored) {
    Channel before[CHANNEL_COUNT];
    std::copy(std::begin(channels), std::end(channels), before);
    for (uint8_t type : {EV_VOLUME, EV_PAN, EV_PROGRAM, EV_PITCH_BEND, EV_RESET_CONTROLLERS, EV_ALL_NOTES_OFF})
        send(type, 16, 5, 5);
    note_on(event_at(0, EV_NOTE_ON, 200, 60, 100));
    for (int32_t c = 0; c < CHANNEL_COUNT; ++c) EXPECT_EQ(std::memcmp(&before[c], &channels[c], sizeof(Channel)), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(voice_table[0].status, VOICE_FREE);
}

}  // namespace

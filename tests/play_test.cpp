/*
 * Plays hand-built event lists through the player and checks what reaches the output, the display
 * calls and the message log, all captured by a recorder. Commands are queued beforehand and read
 * by the player as it runs, so a test steers playback by choosing values that fit the position at
 * the first read. Some tests run a whole song or file, while others load a song and call the
 * command, seek or render functions directly. The player works on globals such as play_state,
 * channels, voice_table and engine_settings, so a RecordingScope must exist first and voices are
 * reset before the scope goes. Loading a song seeks to its start, which resets the channels, so a
 * test sets its own channel values after that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/channel.h"
#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/voice.h"
#include "input/search_path.h"
#include "support/instrument_builder.h"
#include "support/recorder.h"
#include "tools/fixtures/byte_writer.h"

namespace {

// A song: the events and the length of the list they make.
class Song {
public:
    // The list must not be empty, because length() reads the last event. The events must also be
    // in time order with the end event last, so that the last time is the length.
    explicit Song(std::vector<MidiEvent> events) : events_(std::move(events)) {}
    // Points into the vector, so whatever keeps this pointer depends on the Song staying alive.
    MidiEvent* data() { return events_.data(); }
    int32_t count() const { return static_cast<int32_t>(events_.size()); }
    int32_t length() const { return events_.back().time; }
    const MidiEvent* at(size_t i) const { return &events_[i]; }

private:
    std::vector<MidiEvent> events_;
};

// Two events are enough for a song: a placeholder at time 0 and the end event at the requested
// time. With length 0 the song has no body and only the tail is rendered.
Song silent_song(int32_t length = 0) {
    return Song({event_at(0, EV_NONE), event_at(length, EV_END_OF_SONG)});
}

// The length passed on is the time of the last event, in samples, not a count of events.
int32_t play(Song& song) { return play_event_list(song.data(), song.count(), song.length()); }

// Makes a song current without playing it, for commands and seeks.
void load_song(Song& song) {
    // play_state keeps a bare pointer to the song's events, so the Song has to outlive every later
    // call that uses it.
    play_state.song_events = song.data();
    play_state.song_length = song.length();
    play_state.current_sample = 0;
    // The seek comes last because it works on the events stored above. It also resets the channels
    // and records a "reset" call, which is why some tests clear the recorded calls after loading.
    seek_to(0);
}

// Gives each test a fresh recorder at 22050 Hz, 16-bit signed stereo, unless a derived fixture
// passes other values. At this rate the two-second tail is 44100 frames.
class PlayTest : public ::testing::Test {
protected:
    explicit PlayTest(int32_t rate = 22050, int32_t encoding = FLAG_16BIT | FLAG_SIGNED) : scope(rate, encoding) {
        // Runs after the scope member has been constructed. The factor is the amplification
        // divided by 100, and gains computed from a stale factor would be wrong.
        update_amp_factor();
    }
    // A destructor body runs before the members are destroyed, so the voices are reset while the
    // recorder is still in place.
    ~PlayTest() override { reset_channels_and_voices(); }

    Recorder& recorder() { return scope.recorder; }
    // Commands are taken in the order they were queued. During playback the first read comes after
    // the first full buffer, when the position is MIX_FRAMES.
    void queue(int32_t code, int32_t value = 0) { scope.recorder.commands.emplace_back(code, value); }
    // Counts exact matches of the whole recorded line, so "note 1" does not also count "note 10".
    int32_t count_calls(const std::string& text) const {
        return static_cast<int32_t>(std::count(scope.recorder.calls.begin(), scope.recorder.calls.end(), text));
    }

    RecordingScope scope;
};

// ---- whole songs ----

class SilentSongTest : public ::testing::TestWithParam<std::tuple<int32_t, int32_t>> {};

// A song of length 0 still gets the two-second tail, and the reported playing time is two seconds
// more than what is rendered. At 8000 Hz mono that makes 16000 frames and 16000 values; at 44100
// Hz stereo, 88200 frames and 176400 values.
TEST_P(SilentSongTest, RendersTwoSecondsOfSilenceAndReportsFourSeconds) {
    auto [rate, encoding] = GetParam();
    RecordingScope scope(rate, encoding);
    Song song = silent_song();
    EXPECT_EQ(play(song), CMD_TUNE_END);

    const Recorder& r = scope.recorder;
    int32_t frames = 2 * rate;
    int32_t values_per_frame = (encoding & FLAG_MONO) ? 1 : 2;
    EXPECT_EQ(r.delivered_frames(), frames);
    ASSERT_EQ(r.delivered.size(), static_cast<size_t>(frames * values_per_frame));
    EXPECT_TRUE(std::all_of(r.delivered.begin(), r.delivered.end(), [](int32_t v) { return v == 0; }));
    // The division gives the number of whole buffers, and the extra one is the partial buffer
    // pushed out by the closing flush.
    ASSERT_EQ(r.output_counts.size(), static_cast<size_t>(frames / MIX_FRAMES + 1));
    for (size_t i = 0; i + 1 < r.output_counts.size(); ++i) EXPECT_EQ(r.output_counts[i], MIX_FRAMES);
    EXPECT_EQ(r.output_counts.back(), frames % MIX_FRAMES);
    EXPECT_EQ(r.flushes, 1);
    EXPECT_EQ(r.purges, 0);
    // Commands are read after a whole buffer has gone out, so read number i finds the position at
    // the end of buffer i + 1.
    for (size_t i = 0; i < r.read_times.size(); ++i)
        EXPECT_EQ(r.read_times[i], static_cast<int32_t>((i + 1) * MIX_FRAMES));

    for (const char* text : {"Playing time: ~4 seconds", "Notes cut: 0", "Notes lost totally: 0"}) {
        auto m = std::find_if(r.messages.begin(), r.messages.end(), [&](const RecordedMessage& x) { return x.text == text; });
        ASSERT_NE(m, r.messages.end()) << text;
        EXPECT_EQ(m->kind, MSG_INFO);
        EXPECT_EQ(m->level, LEVEL_VERBOSE);
    }
    // This fixture does not derive from PlayTest, so the test resets the voices itself while its
    // local scope still exists.
    reset_channels_and_voices();
}

INSTANTIATE_TEST_SUITE_P(Rates, SilentSongTest,
                         ::testing::Values(std::make_tuple(22050, FLAG_16BIT | FLAG_SIGNED),
                                           std::make_tuple(44100, FLAG_16BIT | FLAG_SIGNED),
                                           std::make_tuple(8000, FLAG_16BIT | FLAG_SIGNED | FLAG_MONO)));

// Event times do not line up with buffer ends, yet every output but the last must be a whole
// buffer. The total is 12000 song frames plus the 44100 of the tail, 56100 in all.
TEST_F(PlayTest, RendersBetweenEventsAndDeliversOnlyWholeBuffers) {
    Song song({event_at(0, EV_NONE), event_at(100, EV_VOLUME, 0, 10), event_at(100, EV_VOLUME, 1, 11),
               event_at(5000, EV_VOLUME, 0, 20), event_at(9000, EV_VOLUME, 0, 30), event_at(12000, EV_END_OF_SONG)});
    EXPECT_EQ(play(song), CMD_TUNE_END);
    const Recorder& r = recorder();
    int32_t frames = 12000 + 2 * 22050;
    EXPECT_EQ(r.delivered_frames(), frames);
    for (size_t i = 0; i + 1 < r.output_counts.size(); ++i) EXPECT_EQ(r.output_counts[i], MIX_FRAMES);
    EXPECT_EQ(r.output_counts.back(), frames % MIX_FRAMES);
    // One stretch per distinct event time before the end: 0-100, 100-5000, 5000-9000, 9000-12000.
    EXPECT_EQ(count_calls("refresh"), 4);
    // The two volume events at time 100 share one stretch but are still dispatched one by one,
    // each with its own display call.
    for (const char* call : {"volume 0 10", "volume 1 11", "volume 0 20", "volume 0 30"})
        EXPECT_EQ(count_calls(call), 1) << call;
    EXPECT_EQ(channels[0].volume, 30);
    EXPECT_TRUE(r.has_message("Playing time: ~4 seconds"));
}

TEST_F(PlayTest, ZeroVelocityNoteOnIsANoteOff) {
    SampleShape shape;
    shape.points = 50000;  // outlasts the tail
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, build_instrument({build_sample(shape)}));
    Song song({event_at(0, EV_NONE), event_at(0, EV_NOTE_ON, 0, 60, 100), event_at(10, EV_NOTE_ON, 0, 60, 0),
               event_at(20, EV_END_OF_SONG)});
    EXPECT_EQ(play(song), CMD_TUNE_END);
    // VOICE_OFF rather than VOICE_FREE shows that the second event released voice 0 while its
    // sample still had data left.
    EXPECT_EQ(voice_table[0].status, VOICE_OFF);
    // The number in the call is the voice index, so a second note started by the zero-velocity
    // event would have shown up as voice 1.
    EXPECT_EQ(count_calls("note 1"), 0);
    // The instrument is a local and goes away at the end of this body, before the fixture's
    // destructor runs, so the voices are reset here first.
    reset_channels_and_voices();
}

// Panning 0 puts the note wholly on the left. Output is interleaved, so frame f has its left value
// at 2 * f and its right value at 2 * f + 1.
TEST_F(PlayTest, NoteSoundsFromItsEventTimeInItsChannelSide) {
    SampleShape shape;
    shape.points = 50000;
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, build_instrument({build_sample(shape)}));
    Song song({event_at(0, EV_NONE), event_at(0, EV_PAN, 0, 0), event_at(5000, EV_NOTE_ON, 0, 60, 100),
               event_at(7000, EV_END_OF_SONG)});
    EXPECT_EQ(play(song), CMD_TUNE_END);
    const std::vector<int32_t>& out = recorder().delivered;
    // Guards the indexing below. The highest index read is 18001, and a stereo stream longer than
    // 18000 values has at least 18002.
    ASSERT_GT(out.size(), 2u * 9000);
    for (int32_t frame = 0; frame < 5000; ++frame) ASSERT_EQ(out[2 * frame], 0) << frame;
    int32_t left = out[2 * 5000];
    EXPECT_GT(left, 0);
    // The level must hold from just after the start to frame 9000, which lies in the tail: the
    // song ends at 7000 and the note never gets a note-off.
    for (int32_t frame : {5001, 6000, 8191, 8192, 9000}) {
        EXPECT_EQ(out[2 * frame], left) << frame;
        EXPECT_EQ(out[2 * frame + 1], 0) << frame;
    }
    reset_channels_and_voices();
}

// Pairs a queued command with the value play returns for it. The two differ only for CMD_PREVIOUS,
// which is resolved by the position in the song.
struct EndingCase {
    int32_t code;
    int32_t returned;
};

// Names the case in test listings.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << "command " << c.code; }

class EndingCommandTest : public PlayTest, public ::testing::WithParamInterface<EndingCase> {};

// The song of 50000 samples is longer than one buffer, so the command is read within the song
// body. Playback stops there: one buffer delivered, the rest purged, no tail, no flush and no
// statistics.
TEST_P(EndingCommandTest, PurgesAndReturnsWithoutFlushOrStatistics) {
    Song song = silent_song(50000);
    queue(GetParam().code);
    EXPECT_EQ(play(song), GetParam().returned);
    EXPECT_EQ(recorder().purges, 1);
    EXPECT_EQ(recorder().flushes, 0);
    EXPECT_EQ(recorder().delivered_frames(), MIX_FRAMES);
    EXPECT_FALSE(recorder().has_message("Playing time: ~4 seconds"));
    EXPECT_TRUE(recorder().commands.empty());
}

// CMD_PREVIOUS becomes CMD_PREVIOUS_FILE because it is read after one buffer, well inside the
// first two seconds.
INSTANTIATE_TEST_SUITE_P(Codes, EndingCommandTest,
                         ::testing::Values(EndingCase{CMD_QUIT, CMD_QUIT}, EndingCase{CMD_NEXT, CMD_NEXT},
                                           EndingCase{CMD_PREVIOUS_FILE, CMD_PREVIOUS_FILE},
                                           EndingCase{CMD_STOP_AND_RETURN, CMD_STOP_AND_RETURN},
                                           EndingCase{CMD_PREVIOUS, CMD_PREVIOUS_FILE}));

// With length 0 the first read already falls in the tail. Unlike a command in the song body, this
// one still leads to a flush and the statistics, and its code is returned all the same.
TEST_F(PlayTest, CommandReadDuringTheTailIsReturned) {
    Song song = silent_song();
    queue(CMD_QUIT);
    EXPECT_EQ(play(song), CMD_QUIT);
    EXPECT_EQ(recorder().purges, 1);
    EXPECT_EQ(recorder().flushes, 1);
    EXPECT_TRUE(recorder().has_message("Notes lost totally: 0"));
}

// The seek comes back from the command check as a jump, but in the tail there is no song body left
// to resume, so play must return CMD_TUNE_END and not pass the jump on.
TEST_F(PlayTest, SeekDuringTheTailStillEndsTheSong) {
    Song song = silent_song();
    queue(CMD_BACK, 22050);
    EXPECT_EQ(play(song), CMD_TUNE_END);
}

// The command is read at position MIX_FRAMES, so the target is exactly 10000. A target equal to
// the length already counts as past the end.
TEST_F(PlayTest, ForwardToExactlyTheSongLengthSkipsToTheNextFile) {
    Song song = silent_song(10000);
    queue(CMD_FORWARD, 10000 - MIX_FRAMES);
    EXPECT_EQ(play(song), CMD_NEXT);
    EXPECT_EQ(recorder().purges, 0);
    EXPECT_EQ(recorder().flushes, 0);
}

// One sample less than the case above: the target is 9999, inside the song, so play seeks there
// and goes on.
TEST_F(PlayTest, ForwardShortOfTheEndSeeksAndPlaysOn) {
    Song song = silent_song(10000);
    queue(CMD_FORWARD, 10000 - MIX_FRAMES - 1);
    EXPECT_EQ(play(song), CMD_TUNE_END);
    // The first buffer, then one sample to the end and the tail; the seek dropped nothing delivered.
    EXPECT_EQ(recorder().delivered_frames(), MIX_FRAMES + 1 + 2 * 22050);
    // A forward command does not purge, so the buffer already handed to the output is still heard.
    EXPECT_EQ(recorder().purges, 0);
    // One reset comes from the start of play and one from the seek.
    EXPECT_EQ(count_calls("reset"), 2);
}

// The seek to 7000 stops on the note event at 6000, the last one not after the target. Events
// before it are only replayed into the channel state, while that event itself is dispatched
// normally when playing resumes.
TEST_F(PlayTest, JumpResumesAtTheLastEventBeforeTheTarget) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, build_instrument({build_sample({})}));
    Song song({event_at(0, EV_NONE), event_at(5000, EV_VOLUME, 0, 100), event_at(6000, EV_NOTE_ON, 0, 60, 90),
               event_at(20000, EV_END_OF_SONG)});
    queue(CMD_JUMP, 7000);
    EXPECT_EQ(play(song), CMD_TUNE_END);
    const auto& calls = recorder().calls;
    // The first reset belongs to the start of play, so the search for the one made by the seek
    // begins just after it.
    auto second_reset = std::find(std::find(calls.begin(), calls.end(), "reset") + 1, calls.end(), "reset");
    ASSERT_NE(second_reset, calls.end());
    EXPECT_NE(std::find(second_reset, calls.end(), "note 0"), calls.end());
    // The volume before the target was replayed silently; the note event was dispatched.
    EXPECT_EQ(count_calls("volume 0 100"), 0);
    EXPECT_EQ(channels[0].volume, 100);
    EXPECT_EQ(voice_table[0].velocity, 90);
    EXPECT_EQ(recorder().purges, 1);
    // Resets the voices before the local instrument is destroyed.
    reset_channels_and_voices();
}

// ---- commands ----

TEST_F(PlayTest, PreviousWithinTwoSecondsGoesToThePreviousFile) {
    Song song = silent_song(100000);
    load_song(song);
    // The limit is two seconds at 22050 Hz: position 44099 still means the previous file, while
    // 44100 means a restart of this one.
    play_state.current_sample = 2 * 22050 - 1;
    queue(CMD_PREVIOUS);
    EXPECT_EQ(check_commands(), CMD_PREVIOUS_FILE);
    play_state.current_sample = 2 * 22050;
    queue(CMD_PREVIOUS);
    EXPECT_EQ(check_commands(), CMD_RESTART);
    // Both outcomes purge the output once.
    EXPECT_EQ(recorder().purges, 2);
}

// Amplification before the command, the change it carries and the clamped amplification after it.
struct VolumeCase {
    int32_t start;
    int32_t delta;
    int32_t result;
};

// Names the case in test listings.
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << "amplification " << c.start << ", change " << c.delta; }

class VolumeCommandTest : public PlayTest, public ::testing::WithParamInterface<VolumeCase> {};

// The command value is a change, not a new level. The result is clamped, and both the derived
// factor and the display must follow the clamped value, not the requested one.
TEST_P(VolumeCommandTest, ChangesAmplificationWithinZeroTo800) {
    Song song = silent_song(100000);
    load_song(song);
    engine_settings.amplification = GetParam().start;
    queue(CMD_VOLUME, GetParam().delta);
    EXPECT_EQ(check_commands(), CMD_NONE);
    EXPECT_EQ(engine_settings.amplification, GetParam().result);
    EXPECT_FLOAT_EQ(play_state.amp_factor, GetParam().result / 100.0f);
    EXPECT_EQ(recorder().calls.back(), "master_volume " + std::to_string(GetParam().result));
}

// The extreme changes check the arithmetic as well as the clamp: 800 + 2147483647 does not fit in
// 32 bits and must still give 800. The smallest int32 is written as a subtraction because
// 2147483648 alone is not an int literal.
INSTANTIATE_TEST_SUITE_P(Clamps, VolumeCommandTest,
                         ::testing::Values(VolumeCase{45, -50, 0}, VolumeCase{45, -45, 0}, VolumeCase{45, 1000, 800},
                                           VolumeCase{45, 10, 55}, VolumeCase{45, -44, 1},
                                           VolumeCase{800, 2147483647, 800}, VolumeCase{45, -2147483647 - 1, 0}));

// Raising the amplification from 45 by 45 doubles it, so a left gain of 1800 must become 3600 at
// once, without waiting for the next event.
TEST_F(PlayTest, VolumeRelevelsEverySoundingVoice) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, build_instrument({build_sample({})}));
    Song song = silent_song(100000);
    load_song(song);
    channels[0].volume = 127;
    channels[0].panning = 64;
    note_on(event_at(0, EV_NOTE_ON, 0, 60, 127));
    note_on(event_at(0, EV_NOTE_ON, 0, 62, 127));
    // The second voice has had its note-off but is still in use, so it has to be re-levelled along
    // with the held one.
    note_off(event_at(0, EV_NOTE_OFF, 0, 62));
    ASSERT_EQ(voice_table[0].left_gain, 1800);
    queue(CMD_VOLUME, 45);
    check_commands();
    EXPECT_EQ(voice_table[0].left_gain, 3600);
    EXPECT_EQ(voice_table[1].left_gain, 3600);
}

// Reverb level before the command, the number of steps and the level after it.
struct ReverbLevelCase {
    float start;
    int32_t steps;
    float result;
};

// Names the case in test listings.
void PrintTo(const ReverbLevelCase& c, std::ostream* os) { *os << "level " << c.start << ", steps " << c.steps; }

class ReverbLevelTest : public PlayTest, public ::testing::WithParamInterface<ReverbLevelCase> {};

// Each step adds 0.015, so two steps take 0.5 to 0.53. Zero steps is a special case that restores
// 0.545 whatever the level was.
TEST_P(ReverbLevelTest, StepsOfFifteenThousandthsWithinZeroToSevenTenths) {
    Song song = silent_song(100000);
    load_song(song);
    engine_settings.reverb_level = GetParam().start;
    queue(CMD_REVERB_LEVEL, GetParam().steps);
    EXPECT_EQ(check_commands(), CMD_NONE);
    EXPECT_FLOAT_EQ(engine_settings.reverb_level, GetParam().result);
}

// One step from 0.69 would give 0.705 and is held at 0.7; a hundred steps down from 0.545 would be
// negative and is held at 0.
INSTANTIATE_TEST_SUITE_P(Clamps, ReverbLevelTest,
                         ::testing::Values(ReverbLevelCase{0.69f, 1, 0.7f}, ReverbLevelCase{0.545f, -100, 0.0f},
                                           ReverbLevelCase{0.3f, 0, 0.545f}, ReverbLevelCase{0.5f, 2, 0.53f},
                                           ReverbLevelCase{0.1f, -3, 0.055f}));

// Holds the delay and the read position before the command, the steps, and both values afterwards,
// since shortening the delay can force the position back to 0.
struct ReverbDelayCase {
    int32_t start;
    int32_t position;
    int32_t steps;
    int32_t delay;
    int32_t position_after;
};

// Names the case in test listings.
void PrintTo(const ReverbDelayCase& c, std::ostream* os) { *os << "delay " << c.start << ", position " << c.position << ", steps " << c.steps; }

class ReverbDelayTest : public PlayTest, public ::testing::WithParamInterface<ReverbDelayCase> {};

// Each step is ten samples and zero steps restores 893. The position must stay below the delay:
// with delay 883, position 882 is kept but 883 goes back to 0.
TEST_P(ReverbDelayTest, StepsOfTenSamplesWithinOneTo5270) {
    Song song = silent_song(100000);
    load_song(song);
    // The position is a global of the reverb, so it is put back by hand. The checks in between are
    // EXPECTs, which do not leave the test early, so the restore is reached.
    int32_t saved_position = reverb_pos;
    engine_settings.reverb_delay = GetParam().start;
    reverb_pos = GetParam().position;
    queue(CMD_REVERB_DELAY, GetParam().steps);
    EXPECT_EQ(check_commands(), CMD_NONE);
    EXPECT_EQ(engine_settings.reverb_delay, GetParam().delay);
    EXPECT_EQ(reverb_pos, GetParam().position_after);
    reverb_pos = saved_position;
}

// For example, 893 - 1000 is held at 1 and 893 + 6000 at 5270. In the last case the step count
// times ten overflows 32 bits and must still end at the upper limit.
INSTANTIATE_TEST_SUITE_P(Clamps, ReverbDelayTest,
                         ::testing::Values(ReverbDelayCase{893, 500, -100, 1, 0}, ReverbDelayCase{893, 500, 600, 5270, 500},
                                           ReverbDelayCase{2000, 1500, 0, 893, 0}, ReverbDelayCase{893, 500, 1, 903, 500},
                                           ReverbDelayCase{893, 100, -1, 883, 100}, ReverbDelayCase{893, 883, -1, 883, 0},
                                           ReverbDelayCase{893, 882, -1, 883, 882},
                                           ReverbDelayCase{893, 0, 2147483647, 5270, 0}));

// An unknown code must neither stop the reading nor use its value: the volume command queued
// behind them still takes effect, 45 + 10 = 55, and the position stays at 3000.
TEST_F(PlayTest, UnknownCodesAreReadAndIgnored) {
    Song song = silent_song(100000);
    load_song(song);
    play_state.current_sample = 3000;
    for (int32_t code : {7, 9, 10, 14, 99, -3}) queue(code, 1000);
    queue(CMD_VOLUME, 10);
    EXPECT_EQ(check_commands(), CMD_NONE);
    EXPECT_TRUE(recorder().commands.empty());
    EXPECT_EQ(engine_settings.amplification, 55);
    EXPECT_EQ(play_state.current_sample, 3000);
    EXPECT_EQ(recorder().purges, 0);
}

// One check empties the whole queue, and each seek starts from where the last one ended: 5000 -
// 1000 + 300 = 4300. The result is CMD_JUMP because a seek took place, even though settings
// commands were mixed in.
TEST_F(PlayTest, AllPendingCommandsAreCarriedOutBeforeRendering) {
    Song song = silent_song(100000);
    load_song(song);
    seek_to(5000);
    queue(CMD_VOLUME, 5);
    queue(CMD_BACK, 1000);
    queue(CMD_REVERB_LEVEL, 1);
    queue(CMD_REVERB_DELAY, 1);
    queue(CMD_FORWARD, 300);
    EXPECT_EQ(check_commands(), CMD_JUMP);
    EXPECT_TRUE(recorder().commands.empty());
    EXPECT_EQ(engine_settings.amplification, 50);
    EXPECT_FLOAT_EQ(engine_settings.reverb_level, 0.56f);
    EXPECT_EQ(engine_settings.reverb_delay, 903);
    EXPECT_EQ(play_state.current_sample, 4300);
}

// A step back of 5000 lands exactly on 0, and one of 9000 would go to -4000 and is held at 0.
TEST_F(PlayTest, BackStopsAtTheStart) {
    Song song = silent_song(100000);
    load_song(song);
    seek_to(5000);
    queue(CMD_BACK, 5000);
    EXPECT_EQ(check_commands(), CMD_JUMP);
    EXPECT_EQ(play_state.current_sample, 0);
    seek_to(5000);
    queue(CMD_BACK, 9000);
    check_commands();
    EXPECT_EQ(play_state.current_sample, 0);
}

// A target equal to the song length ends the song and a negative one is held at 0. Each jump
// purges the output, including the one that ends the song.
TEST_F(PlayTest, JumpPurgesAndSeeksOrEndsTheSong) {
    Song song = silent_song(100000);
    load_song(song);
    queue(CMD_JUMP, 40000);
    EXPECT_EQ(check_commands(), CMD_JUMP);
    EXPECT_EQ(play_state.current_sample, 40000);
    queue(CMD_JUMP, 100000);
    EXPECT_EQ(check_commands(), CMD_NEXT);
    queue(CMD_JUMP, -5);
    EXPECT_EQ(check_commands(), CMD_JUMP);
    EXPECT_EQ(play_state.current_sample, 0);
    EXPECT_EQ(recorder().purges, 3);
}

// A restart is reported as CMD_JUMP, like any other seek, so the caller resumes from the current
// event.
TEST_F(PlayTest, RestartSeeksToTheStartAndPurges) {
    Song song = silent_song(100000);
    load_song(song);
    seek_to(30000);
    queue(CMD_RESTART);
    EXPECT_EQ(check_commands(), CMD_JUMP);
    EXPECT_EQ(play_state.current_sample, 0);
    EXPECT_EQ(recorder().purges, 1);
}

// ---- seeking ----

TEST_F(PlayTest, SeekBetweenEventsStopsOnTheLastEventBefore) {
    Song song({event_at(0, EV_NONE), event_at(0, EV_VOLUME, 0, 100), event_at(500, EV_PAN, 0, 30),
               event_at(1000, EV_NOTE_ON, 0, 60, 100), event_at(3000, EV_NOTE_OFF, 0, 60),
               event_at(9000, EV_END_OF_SONG)});
    load_song(song);
    // Drops the reset recorded by load_song, so the comparison at the end sees only what this seek
    // does.
    recorder().calls.clear();
    seek_to(2000);
    // The note event at 1000 is the last one before 2000. It becomes the current event but has not
    // been dispatched, so voice 0 is still free.
    EXPECT_EQ(play_state.current_event, song.at(3));
    // The position is the requested time, not the time of the event the seek stopped on.
    EXPECT_EQ(play_state.current_sample, 2000);
    EXPECT_EQ(channels[0].volume, 100);
    EXPECT_EQ(channels[0].panning, 30);
    EXPECT_EQ(voice_table[0].status, VOICE_FREE);
    EXPECT_EQ(recorder().calls, std::vector<std::string>{"reset"});
}

TEST_F(PlayTest, SeekBeyondTheEndStopsOnTheEndEvent) {
    Song song({event_at(0, EV_NONE), event_at(100, EV_VOLUME, 0, 100), event_at(9000, EV_END_OF_SONG)});
    load_song(song);
    seek_to(20000);
    EXPECT_EQ(play_state.current_event, song.at(2));
    // The position is held at the time of the end event, 9000, instead of the requested 20000.
    EXPECT_EQ(play_state.current_sample, 9000);
    EXPECT_EQ(channels[0].volume, 100);
}

TEST_F(PlayTest, SeekDropsUndeliveredAudio) {
    Song song = silent_song(100000);
    load_song(song);
    // 1000 frames do not fill a buffer, so they wait in the mix buffer and nothing has been output
    // yet.
    render_samples(1000);
    ASSERT_EQ(play_state.mix_fill, 1000);
    seek_to(500);
    EXPECT_EQ(play_state.mix_fill, 0);
    EXPECT_EQ(play_state.mix_cursor, play_state.mix_buffer);
    EXPECT_EQ(play_state.current_sample, 500);
    // Rendering zero samples asks for a flush. If the seek had left frames behind they would be
    // delivered here; with none, only the flush is recorded.
    render_samples(0);
    EXPECT_EQ(recorder().delivered_frames(), 0);
    EXPECT_EQ(recorder().flushes, 1);
}

// The event is placed at time 10 and skipped over. The lambdas capture nothing, which lets them
// convert to the plain function pointer.
struct SkipCase {
    const char* name;
    MidiEvent event;
    void (*expect)(Channel& c);  // turns the reset channel into the expected one
};

// Names the case in test listings.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipEffectTest : public PlayTest, public ::testing::WithParamInterface<SkipCase> {};

// A channel carrying values that every effect changes visibly.
Channel marked_channel() { return Channel{1, 2, 33, 44, 55, 100, 66, 7, 1.5f}; }

// Skipping must bring the channel to the state it would have had, without starting notes, calling
// the display or writing messages.
TEST_P(SkipEffectTest, ReplaysOnlyTheChannelState) {
    InstalledInstrument piano(SlotTable::TONE_BANK, 0, 0, build_instrument({build_sample({})}));
    Song song({event_at(0, EV_NONE), GetParam().event, event_at(1000, EV_END_OF_SONG)});
    load_song(song);
    uint8_t c = GetParam().event.channel;
    // Set after load_song, whose seek resets the channels and would wipe the marks.
    channels[c] = marked_channel();
    Channel expected = marked_channel();
    GetParam().expect(expected);
    recorder().calls.clear();
    // Skipping starts from the current event, so it is pointed back at the first one to make sure
    // the tested event is passed.
    play_state.current_event = song.data();
    skip_events_to(500);
    // Comparing the whole structure also catches changes to fields that the case does not mention.
    EXPECT_EQ(std::memcmp(&channels[c], &expected, sizeof(Channel)), 0) << GetParam().name;
    EXPECT_TRUE(recorder().calls.empty());
    EXPECT_TRUE(recorder().messages.empty());
    EXPECT_EQ(voice_table[0].status, VOICE_FREE);
    EXPECT_EQ(play_state.current_event, song.at(1));
    EXPECT_EQ(play_state.current_sample, 500);
}

// Cases with an empty lambda are events that must leave the channel untouched. On channel 9 a
// program change sets the bank and not the program.
INSTANTIATE_TEST_SUITE_P(
    Events, SkipEffectTest,
    ::testing::Values(
        SkipCase{"volume", event_at(10, EV_VOLUME, 0, 77), [](Channel& c) { c.volume = 77; }},
        SkipCase{"pan", event_at(10, EV_PAN, 0, 20), [](Channel& c) { c.panning = 20; }},
        SkipCase{"sustain", event_at(10, EV_SUSTAIN, 0, 0), [](Channel& c) { c.sustain = 0; }},
        SkipCase{"expression", event_at(10, EV_EXPRESSION, 0, 50), [](Channel& c) { c.expression = 50; }},
        SkipCase{"pitch bend", event_at(10, EV_PITCH_BEND, 0, 1, 64),
                 [](Channel& c) {
                     // The two data values combine as 1 + 64 * 128 = 8193, one above the centre of
                     // 8192.
                     c.pitch_bend = 8193;
                     // The marked factor of 1.5 belongs to the old bend, so it is cleared whenever
                     // the bend or its range changes.
                     c.bend_factor = 0.0f;
                 }},
        SkipCase{"program", event_at(10, EV_PROGRAM, 0, 12), [](Channel& c) { c.program = 12; }},
        SkipCase{"drum program", event_at(10, EV_PROGRAM, 9, 12), [](Channel& c) { c.bank = 12; }},
        SkipCase{"bend range", event_at(10, EV_BEND_RANGE, 0, 12),
                 [](Channel& c) {
                     c.bend_range = 12;
                     c.bend_factor = 0.0f;
                 }},
        SkipCase{"reset controllers", event_at(10, EV_RESET_CONTROLLERS, 0, 0),
                 [](Channel& c) {
                     // Only the fields listed here are reset; program, bank, panning and bend
                     // range keep their marked values.
                     c.volume = 90;
                     c.expression = 127;
                     c.sustain = 0;
                     c.pitch_bend = 8192;
                     c.bend_factor = 0.0f;
                 }},
        SkipCase{"bank select", event_at(10, EV_BANK_SELECT, 0, 9), [](Channel& c) { c.bank = 9; }},
        SkipCase{"note on", event_at(10, EV_NOTE_ON, 0, 60, 100), [](Channel&) {}},
        SkipCase{"key pressure", event_at(10, EV_KEY_PRESSURE, 0, 60, 100), [](Channel&) {}},
        SkipCase{"all sound off", event_at(10, EV_ALL_SOUND_OFF, 0, 0), [](Channel&) {}},
        SkipCase{"all notes off", event_at(10, EV_ALL_NOTES_OFF, 0, 0), [](Channel&) {}},
        SkipCase{"tempo", event_at(10, EV_TEMPO, 0, 7, 161), [](Channel&) {}}));

// With the event at 800 current and a target of 300, the skip steps back to the event before it.
// The volume stays at 90, the reset value, because the event at 800 is not replayed.
TEST_F(PlayTest, SkipToATimeBeforeTheCurrentEventOnlySetsThePosition) {
    Song song({event_at(0, EV_NONE), event_at(800, EV_VOLUME, 0, 5), event_at(1000, EV_END_OF_SONG)});
    load_song(song);
    play_state.current_event = song.data() + 1;
    skip_events_to(300);
    EXPECT_EQ(play_state.current_event, song.at(0));
    EXPECT_EQ(play_state.current_sample, 300);
    EXPECT_EQ(channels[0].volume, 90);
}

// ---- the mix buffer ----

TEST_F(PlayTest, MixBlockClearsItsFramesOnlyAndAdvancesThePosition) {
    Song song = silent_song(100000);
    load_song(song);
    // Fills the buffer with a value other than zero so that cleared and untouched places can be
    // told apart.
    std::fill(std::begin(play_state.mix_buffer), std::end(play_state.mix_buffer), 7);
    play_state.mix_cursor = play_state.mix_buffer + 20;
    // Ten stereo frames are twenty values, so from the cursor at 20 only indexes 20 to 39 are
    // cleared.
    mix_block(10);
    for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(play_state.mix_buffer[i], 7);
    for (int32_t i = 20; i < 40; ++i) EXPECT_EQ(play_state.mix_buffer[i], 0);
    EXPECT_EQ(play_state.mix_buffer[40], 7);
    EXPECT_EQ(play_state.current_sample, 10);
}

TEST_F(PlayTest, PositionStopsAtTheLargestTimeInsteadOfWrapping) {
    Song song = silent_song(100000);
    load_song(song);
    // Five below the limit, so adding ten would wrap to a negative time. The position must stop at
    // the limit and stay there on the next call.
    play_state.current_sample = INT32_MAX - 5;
    mix_block(10);
    EXPECT_EQ(play_state.current_sample, INT32_MAX);
    mix_block(10);
    EXPECT_EQ(play_state.current_sample, INT32_MAX);
}

// Uses a scope of its own because the default PlayTest fixture is stereo. In mono ten frames are
// ten values, so index 9 is cleared and index 10 is not.
TEST(PlayMono, MixBlockClearsOneValuePerFrame) {
    RecordingScope scope(22050, FLAG_16BIT | FLAG_SIGNED | FLAG_MONO);
    Song song = silent_song(100000);
    load_song(song);
    std::fill(std::begin(play_state.mix_buffer), std::end(play_state.mix_buffer), 7);
    mix_block(10);
    EXPECT_EQ(play_state.mix_buffer[9], 0);
    EXPECT_EQ(play_state.mix_buffer[10], 7);
    render_samples(5000);
    // One full buffer has been delivered, and the cursor moves one value per remaining frame. In
    // stereo it would move two.
    EXPECT_EQ(play_state.mix_cursor, play_state.mix_buffer + (5000 - MIX_FRAMES));
}

// Ten calls of 1000 frames fill two whole buffers between them, and the rest stays in the mix
// buffer for the next call. Output therefore does not depend on how the stretches are cut.
TEST_F(PlayTest, RenderingCarriesPartialBuffersAcrossCalls) {
    Song song = silent_song(100000);
    load_song(song);
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(render_samples(1000), CMD_NONE);
    EXPECT_EQ(recorder().output_counts, (std::vector<int32_t>{MIX_FRAMES, MIX_FRAMES}));
    EXPECT_EQ(play_state.mix_fill, 10000 - 2 * MIX_FRAMES);
    EXPECT_EQ(play_state.mix_cursor, play_state.mix_buffer + 2 * (10000 - 2 * MIX_FRAMES));
    EXPECT_EQ(recorder().read_times, (std::vector<int32_t>{MIX_FRAMES, 2 * MIX_FRAMES}));
    // A count of zero delivers the waiting partial buffer and leaves the mix buffer empty.
    EXPECT_EQ(render_samples(0), CMD_NONE);
    EXPECT_EQ(recorder().output_counts.back(), 10000 - 2 * MIX_FRAMES);
    EXPECT_EQ(play_state.mix_fill, 0);
}

// Three buffers are asked for, but the command read after the first one ends the call. The
// position stays at what was really rendered, so the caller must not assume the whole stretch was
// done.
TEST_F(PlayTest, CommandAfterABufferDropsTheRestOfTheStretch) {
    Song song = silent_song(100000);
    load_song(song);
    queue(CMD_NEXT);
    EXPECT_EQ(render_samples(3 * MIX_FRAMES), CMD_NEXT);
    EXPECT_EQ(recorder().delivered_frames(), MIX_FRAMES);
    EXPECT_EQ(play_state.current_sample, MIX_FRAMES);
}

// ---- files ----

std::vector<uint8_t> empty_midi_file() {
    // The smallest playable file: a header for format 0 with one track, and a track holding only
    // its end event. The lengths 6 and 4 must match the bytes that follow them, so change them
    // together with the contents.
    ByteWriter w;
    w.text("MThd").u32be(6).u16be(0).u16be(1).u16be(96);
    w.text("MTrk").u32be(4).u8(0).u8(0xFF).u8(0x2F).u8(0);
    return w.take();
}

// The name is announced before the file is opened, so that message appears even on failure. The
// result -1 is set apart from the command codes, and nothing is rendered or flushed.
TEST_F(PlayTest, MissingFileGivesMinusOneAndRendersNothing) {
    TempDir dir;
    std::string name = dir.file("nothing.mid");
    EXPECT_EQ(play_file(name.c_str()), -1);
    EXPECT_TRUE(recorder().has_message("MIDI file: " + name));
    EXPECT_EQ(recorder().messages[0].level, LEVEL_VERBOSE);
    EXPECT_TRUE(recorder().output_counts.empty());
    EXPECT_EQ(recorder().flushes, 0);
}

// The empty track is read as two events and a length of 0, the same shape as silent_song, so only
// the 44100 frames of the tail come out.
TEST_F(PlayTest, FileIsReadAnnouncedAndPlayed) {
    TempDir dir;
    dir.write("empty.mid", empty_midi_file());
    std::string name = dir.file("empty.mid");
    EXPECT_EQ(play_file(name.c_str()), CMD_TUNE_END);
    const Recorder& r = recorder();
    auto counted = std::find_if(r.messages.begin(), r.messages.end(),
                                [](const RecordedMessage& m) { return m.text == "2 supported events, 0 samples"; });
    ASSERT_NE(counted, r.messages.end());
    EXPECT_EQ(counted->kind, MSG_INFO);
    EXPECT_EQ(counted->level, LEVEL_NOISY);
    EXPECT_EQ(count_calls("file_name " + name), 1);
    EXPECT_EQ(count_calls("total_time 0"), 1);
    EXPECT_EQ(count_calls("master_volume 45"), 1);
    // The display learns the file, then its length and the volume, before play resets it.
    std::vector<std::string> first_calls(r.calls.begin(), r.calls.begin() + std::min<size_t>(4, r.calls.size()));
    // The range above is cut to the calls that exist, so a run with fewer than four fails this
    // comparison instead of reading past the end.
    EXPECT_EQ(first_calls, (std::vector<std::string>{"file_name " + name, "total_time 0", "master_volume 45", "reset"}));
    EXPECT_EQ(r.delivered_frames(), 2 * 22050);
    EXPECT_TRUE(r.has_message("Playing time: ~4 seconds"));
}

TEST_F(PlayTest, DashReadsStandardInput) {
    TempDir dir;
    dir.write("piped.mid", empty_midi_file());
    // The redirect applies to the whole process and is not undone here, so a later test that reads
    // standard input has to open its own source.
    ASSERT_NE(std::freopen(dir.file("piped.mid").c_str(), "rb", stdin), nullptr);
    EXPECT_EQ(play_file("-"), CMD_TUNE_END);
    // The display and the stored name show "(stdin)", while the log message keeps the dash as it
    // was given.
    EXPECT_STREQ(last_opened_name, "(stdin)");
    EXPECT_EQ(count_calls("file_name (stdin)"), 1);
    EXPECT_TRUE(recorder().has_message("MIDI file: -"));
    EXPECT_EQ(recorder().delivered_frames(), 2 * 22050);
}

// The setting to use and whether the instrument must still be in its slot after the file has been
// played.
struct FreeCase {
    int32_t free_afterwards;
    bool kept;
};

// Names the case in test listings.
void PrintTo(const FreeCase& c, std::ostream* os) { *os << "free afterwards " << c.free_afterwards; }

class FreeAfterwardsTest : public PlayTest, public ::testing::WithParamInterface<FreeCase> {};

TEST_P(FreeAfterwardsTest, LoadedInstrumentsAreFreedAfterTheFileWhenAsked) {
    TempDir dir;
    dir.write("empty.mid", empty_midi_file());
    // A reference to the slot itself, so the checks below see what the player does to it.
    Instrument*& slot = tone_banks[0]->entries[5].instrument;
    // The slot has to be empty beforehand, otherwise the instrument stored here would replace one
    // that belongs to something else.
    ASSERT_EQ(slot, nullptr);
    Instrument* piano = build_instrument({build_sample({})});
    slot = piano;
    engine_settings.free_instruments_afterwards = GetParam().free_afterwards;
    EXPECT_EQ(play_file(dir.file("empty.mid").c_str()), CMD_TUNE_END);
    // Compares pointer values only, since the instrument may already have been freed.
    EXPECT_EQ(slot == piano, GetParam().kept);
    // If the instrument was kept, the test still owns it and frees it. Otherwise the player has
    // already done so, and a second free would be an error.
    if (GetParam().kept) {
        free_instrument(piano);
    } else {
        EXPECT_EQ(slot, nullptr);
    }
    // Leaves the bank as it was found, so that no later test meets a pointer to the freed
    // instrument.
    slot = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Setting, FreeAfterwardsTest, ::testing::Values(FreeCase{0, true}, FreeCase{1, false}));

}  // namespace

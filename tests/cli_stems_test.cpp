// --stems seen from outside: a directory for each song with its mix and a file
// for each channel that sounds, named by channel and instrument, all as long as
// the mix; the mix is the plain render; batches with -j and --skip-existing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/build_paths.h"
#include "cli_runner.h"
#include "engine/play.h"
#include "support/recorder.h"
#include "support/sound_file.h"
#include "tools/fixtures/midi_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t TPQ = 480;

// Sixteen channels: channel n + 1 plays program 8 n (channel 10 the drums),
// except channel 7, which has its program but never a note.
std::vector<uint8_t> sixteen_channel_song(int32_t beats = 8) {
    MidiTrack track;
    for (int32_t c = 0; c < 16; ++c) track.program(0, c, 8 * c).controller(0, c, 10, c * 127 / 15);
    for (int32_t beat = 0; beat < beats; ++beat) {
        for (int32_t c = 0; c < 16; ++c)
            if (c != 6) track.note_on(0, c, c == 9 ? 36 + beat % 3 : 48 + (c * 5 + beat * 3) % 30, 60 + c * 4);
        for (int32_t c = 0; c < 16; ++c)
            if (c != 6) track.note_off(c == 0 ? TPQ / 2 : 0, c, c == 9 ? 36 + beat % 3 : 48 + (c * 5 + beat * 3) % 30);
    }
    track.end();
    return build_midi_file(0, TPQ, {track});
}

// The names the song's stems get: channel n + 1 plays program 8 n.
std::set<std::string> expected_stems(const std::string& extension) {
    const char* names[16] = {"Acoustic Grand Piano", "Celesta", "Drawbar Organ", "Acoustic Guitar (nylon)",
                             "Acoustic Bass", "Violin", "", "Trumpet", "Soprano Sax", "", "Lead 1 (square)",
                             "Pad 1 (new age)", "FX 1 (rain)", "Sitar", "Tinkle Bell", "Guitar Fret Noise"};
    std::set<std::string> files = {"mix" + extension};
    for (int32_t c = 0; c < 16; ++c) {
        if (c == 6) continue;
        const std::string number = (c < 9 ? "ch0" : "ch") + std::to_string(c + 1) + " ";
        files.insert(number + (c == 9 ? "Drums" : names[c]) + extension);
    }
    return files;
}

std::set<std::string> files_in(const std::string& directory) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) names.insert(entry.path().filename().string());
    return names;
}

class StemsCliTest : public ::testing::Test {
protected:
    void SetUp() override { dir.write("band.mid", sixteen_channel_song()); }

    ProgramRun run(std::vector<std::string> args) { return run_with_builtin_bank(dir.path(), std::move(args)); }

    TempDir dir;
};

TEST_F(StemsCliTest, EachChannelThatSoundsGetsAFileNamedByItsInstrument) {
    ProgramRun plain = run({"-o", "plain.wav", "band.mid"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ProgramRun r = run({"--stems", "-o", "out/", "band.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir.file("out")), std::set<std::string>{"band"});
    EXPECT_EQ(files_in(dir.file("out/band")), expected_stems(".wav"));
    // The mix is the plain render, and every stem is as long as it.
    const std::vector<uint8_t> mix = read_file_bytes(dir.file("out/band/mix.wav"));
    EXPECT_TRUE(mix == read_file_bytes(dir.file("plain.wav")));
    for (const std::string& name : expected_stems(".wav")) {
        WavInfo stem = read_wav(dir.file("out/band/" + name));
        ASSERT_TRUE(stem.valid) << name;
        EXPECT_EQ(stem.data.size(), mix.size() - 44) << name;
        EXPECT_GT(rms_16bit(stem, 0, static_cast<int64_t>(stem.data.size() / 4)), 10.0) << name;
    }
}

// A channel that first sounds seconds into the song gets its file then, the
// silence before it written out first; the mix stays the plain render. One
// that enters late, in the middle of a block, after a song in which
// it sounded to the end (cut while it sounds, so that its last elements were
// not silence): its stem is silent up to its first note.
TEST_F(StemsCliTest, AChannelThatSoundsLateKeepsTheMixThePlainRender) {
    constexpr int32_t LATE_BEAT = 6;
    const auto song = [](int32_t late_beat) {
        MidiTrack track;
        track.program(0, 0, 0).program(0, 2, 40);
        for (int32_t beat = 0; beat < 10; ++beat) {
            track.note_on(0, 0, 60, 90);
            if (beat >= late_beat) track.note_on(0, 2, 67, 90);
            track.note_off(TPQ, 0, 60);
            if (beat >= late_beat) track.note_off(0, 2, 67);
        }
        track.end();
        return build_midi_file(0, TPQ, {track});
    };
    dir.write("early.mid", song(0));
    dir.write("late.mid", song(LATE_BEAT));
    ProgramRun plain = run({"--max-time=5", "-o", "plain.wav", "late.mid"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ProgramRun r = run({"--max-time=5", "--stems", "-o", "out/", "early.mid", "late.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_in(dir.file("out/late")), (std::set<std::string>{"mix.wav", "ch01 Acoustic Grand Piano.wav", "ch03 Violin.wav"}));
    const std::vector<uint8_t> mix = read_file_bytes(dir.file("out/late/mix.wav"));
    EXPECT_TRUE(mix == read_file_bytes(dir.file("plain.wav")));
    WavInfo late = read_wav(dir.file("out/late/ch03 Violin.wav"));
    ASSERT_TRUE(late.valid);
    EXPECT_EQ(late.data.size(), mix.size() - 44);
    // Beat 6 at 120 beats a minute: three seconds in, many blocks after the
    // start and not at the start of one.
    constexpr int32_t ENTRY_FRAME = 3 * 44100;
    static_assert(ENTRY_FRAME % MIX_FRAMES != 0);
    const std::vector<int16_t> samples = wav_samples(late.data);
    ASSERT_GT(samples.size(), static_cast<size_t>(2 * ENTRY_FRAME));
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 2 * ENTRY_FRAME, [](int16_t v) { return v == 0; }));
    EXPECT_GT(rms_16bit(late, ENTRY_FRAME, 44100), 10.0);
}

// Channels that first sound one after another, in an order unlike their
// numbers, each alone for two beats: each stem holds its own channel's sound,
// silent up to its entry and sounding from it on, and the mix is the plain
// render. The first comes back after a rest long enough for every reverb to
// fall quiet, which the mix must hear too.
TEST_F(StemsCliTest, ChannelsThatEnterOneByOneKeepEachTheirOwnSound) {
    const int32_t entering[] = {9, 4, 0, 12};
    MidiTrack track;
    for (int32_t channel : entering) track.program(0, channel, 8 * channel);
    const auto two_beats = [&](int32_t channel, int32_t rest) {
        const int32_t note = channel == 9 ? 36 : 60;
        track.note_on(rest, channel, note, 100).note_off(TPQ, channel, note);
        track.note_on(0, channel, note, 100).note_off(TPQ, channel, note);
    };
    for (int32_t channel : entering) two_beats(channel, 0);
    constexpr int32_t REST_BEATS = 60;
    two_beats(entering[0], REST_BEATS * TPQ);
    track.end();
    dir.write("turns.mid", build_midi_file(0, TPQ, {track}));
    ProgramRun plain = run({"-o", "plain.wav", "turns.mid"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ProgramRun r = run({"--stems", "-o", "out/", "turns.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file_bytes(dir.file("out/turns/mix.wav")) == read_file_bytes(dir.file("plain.wav")));
    const std::string names[] = {"ch10 Drums.wav", "ch05 Acoustic Bass.wav", "ch01 Acoustic Grand Piano.wav",
                                 "ch13 FX 1 (rain).wav"};
    // Two beats at 120 beats a minute: a second each.
    constexpr int32_t TURN_FRAMES = 44100;
    for (int32_t turn = 0; turn < 4; ++turn) {
        SCOPED_TRACE(names[turn]);
        WavInfo stem = read_wav(dir.file("out/turns/" + names[turn]));
        ASSERT_TRUE(stem.valid);
        const std::vector<int16_t> samples = wav_samples(stem.data);
        const auto entry = static_cast<std::ptrdiff_t>(2 * turn * TURN_FRAMES);
        ASSERT_GT(samples.size(), static_cast<size_t>(entry + 2 * TURN_FRAMES));
        EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + entry, [](int16_t v) { return v == 0; }));
        EXPECT_GT(rms_16bit(stem, turn * TURN_FRAMES, TURN_FRAMES), 10.0);
    }
    WavInfo back = read_wav(dir.file("out/turns/" + names[0]));
    EXPECT_GT(rms_16bit(back, (4 + REST_BEATS / 2) * TURN_FRAMES, TURN_FRAMES), 10.0);
}

// Each stem is converted on its own (its own reverb, its own truncation to 16
// bits): the sum of the converted stems stays within a few steps of the mix.
TEST_F(StemsCliTest, TheConvertedStemsAddUpToTheMixWithinTheirRounding) {
    for (const char* reverb : {"0", "0.545"}) {
        SCOPED_TRACE(reverb);
        const std::string out = std::string("reverb-") + reverb + "/";
        ProgramRun r = run({"--reverb", reverb, "--stems", "-o", out, "band.mid"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int16_t> mix = wav_samples(read_wav(dir.file(out + "band/mix.wav")).data);
        std::vector<int32_t> sum(mix.size(), 0);
        int32_t stems = 0;
        for (const std::string& name : files_in(dir.file(out + "band"))) {
            if (name == "mix.wav") continue;
            ++stems;
            const std::vector<int16_t> stem = wav_samples(read_wav(dir.file(out + "band/" + name)).data);
            ASSERT_EQ(stem.size(), mix.size()) << name;
            for (size_t i = 0; i < stem.size(); ++i) sum[i] += stem[i];
        }
        ASSERT_EQ(stems, 15);
        int32_t largest = 0;
        for (size_t i = 0; i < mix.size(); ++i) largest = std::max(largest, std::abs(sum[i] - mix[i]));
        // Truncating each of 15 stems and their mix once each: under 16 steps.
        EXPECT_LE(largest, 15);
        RecordProperty(std::string("largest_difference_at_reverb_") + reverb, largest);
    }
}

#ifndef _WIN32
// The Windows build has no compressed outputs.
TEST_F(StemsCliTest, CompressedStemsDecodeToTheirWavStems) {
    ProgramRun wav = run({"--stems", "-o", "wav/", "band.mid"});
    ASSERT_EQ(wav.status, 0) << wav.err;
    ProgramRun flac = run({"--stems", "-t", "flac", "-o", "flac/", "band.mid"});
    ASSERT_EQ(flac.status, 0) << flac.err;
    EXPECT_EQ(files_in(dir.file("flac/band")), expected_stems(".flac"));
    for (const std::string& name : expected_stems(".wav")) {
        const std::string flac_name = name.substr(0, name.size() - 4) + ".flac";
        DecodedAudio decoded = decode_sound_file(dir.file("flac/band/" + flac_name));
        ASSERT_TRUE(decoded.valid) << flac_name << ": " << decoded.error;
        EXPECT_TRUE(decoded.samples == wav_samples(read_wav(dir.file("wav/band/" + name)).data)) << name;
    }
}

#endif

// Float stems go through their own reverbs once, like the 16-bit ones: the
// 16-bit rule applied to each float gives the 16-bit stem's sample.
TEST_F(StemsCliTest, FloatStemsAreTheSixteenBitStemsBeforeTheirTruncation) {
    ProgramRun sixteen = run({"-g", "100", "-t", "raw", "--stems", "-o", "s16/", "band.mid"});
    ASSERT_EQ(sixteen.status, 0) << sixteen.err;
    ProgramRun floats = run({"-g", "100", "-t", "raw", "-e", "f32", "--stems", "-o", "f32/", "band.mid"});
    ASSERT_EQ(floats.status, 0) << floats.err;
    for (const std::string& name : expected_stems(".raw")) {
        const std::vector<uint8_t> s16 = read_file_bytes(dir.file("s16/band/" + name));
        const std::vector<uint8_t> f32 = read_file_bytes(dir.file("f32/band/" + name));
        ASSERT_EQ(f32.size(), 2 * s16.size()) << name;
        ASSERT_GT(s16.size(), 0u) << name;
        for (size_t i = 0; i < s16.size() / 2; ++i) {
            float value;
            std::memcpy(&value, f32.data() + 4 * i, sizeof value);
            const double scaled = std::floor(static_cast<double>(value) * 32768.0);
            const auto rule = static_cast<int32_t>(std::fmax(-32768.0, std::fmin(32767.0, scaled)));
            const auto want = static_cast<int16_t>(s16[2 * i] | s16[2 * i + 1] << 8);
            ASSERT_EQ(rule, want) << name << ", value " << i;
        }
    }
}

TEST_F(StemsCliTest, ABatchWithJobsIsCompleteAndASecondRunSkipsIt) {
    for (const char* song : {"one.mid", "two.mid", "three.mid"}) dir.write(song, sixteen_channel_song(4));
    ProgramRun r = run({"-j", "3", "--stems", "-o", "out/", "one.mid", "two.mid", "three.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    ProgramRun alone = run({"--stems", "-o", "alone/", "two.mid"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const char* song : {"one", "two", "three"}) {
        EXPECT_EQ(files_in(dir.file(std::string("out/") + song)), expected_stems(".wav")) << song;
        for (const std::string& name : expected_stems(".wav"))
            EXPECT_TRUE(read_file_bytes(dir.file(std::string("out/") + song + "/" + name)) ==
                        read_file_bytes(dir.file("alone/two/" + name)))
                << song << "/" << name;
    }
    ProgramRun again = run({"-j", "3", "--skip-existing", "--stems", "-o", "out/", "one.mid", "two.mid", "three.mid"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("0 rendered, 0 failed, 3 skipped"), std::string::npos) << again.err;
}

TEST_F(StemsCliTest, StemsNeedADirectory) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--stems", "-o", "band.wav", "band.mid"}, {"--stems", "-o", "-", "band.mid"}, {"--stems", "band.mid"}}) {
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--stems needs"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.file("band.wav")));
}

}  // namespace

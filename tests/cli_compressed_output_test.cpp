// The compressed outputs seen from outside: each format written by the program
// and read back through libsndfile against the WAV render of the same song, the
// types chosen by name or by -t, the quality option, the tags, standard output,
// and what is refused (on Windows: every compressed format).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/build_paths.h"
#include "cli_runner.h"
#include "support/recorder.h"
#include "support/sound_file.h"
#include "tools/fixtures/midi_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t TPQ = 480;

// Four seconds of two instruments, a bass line and drums, loud and soft, on
// the built-in bank: enough change over time and across the spectrum for the
// lossy formats to be told from something else. `title` names the first track.
std::vector<uint8_t> band_song(const std::string& title) {
    MidiTrack track;
    if (!title.empty()) track.text(0, 3, title);
    track.program(0, 0, 0).program(0, 1, 33).controller(0, 1, 10, 20);
    for (int32_t beat = 0; beat < 8; ++beat) {
        const int velocity = beat < 4 ? 110 : 40;
        track.note_on(0, 0, 60 + beat % 5 * 2, velocity).note_on(0, 1, 36 + beat % 3 * 5, velocity);
        track.note_on(0, 9, beat % 2 == 0 ? 36 : 38, velocity);
        track.note_off(TPQ, 0, 60 + beat % 5 * 2).note_off(0, 1, 36 + beat % 3 * 5).note_off(0, 9, beat % 2 == 0 ? 36 : 38);
    }
    track.end();
    return build_midi_file(0, TPQ, {track});
}

class CompressedOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("band.mid", band_song("Band Song"));
        dir.write("nameless.mid", band_song(""));
    }

    ProgramRun run(std::vector<std::string> args) { return run_with_builtin_bank(dir.path(), std::move(args)); }

    // The WAV render of `song` at `rate`, as the reference of the other formats.
    std::vector<int16_t> wav_render(const std::string& song, int32_t rate) {
        const std::string name = "reference-" + std::to_string(rate) + ".wav";
        ProgramRun r = run({"-r", std::to_string(rate), "-o", name, song});
        EXPECT_EQ(r.status, 0) << r.err;
        return wav_samples(read_wav(dir.file(name)).data);
    }

    std::string version() {
        ProgramRun r = run({"--version"});
        std::vector<uint8_t> out = read_file_bytes(r.out_path);
        std::string text(out.begin(), out.end());
        return text.substr(0, text.find('\n'));  // "sonivera 0.1.0"
    }

    TempDir dir;
};

#ifndef _WIN32

struct FormatCase {
    const char* extension;
    const char* type;
    int32_t rate;
    bool exact;          // decodes to the WAV render's very samples
    bool has_software;   // the format keeps an encoder tag that libsndfile reads
};

const FormatCase FORMATS[] = {
    {"flac", "flac", 44100, true, true},
    {"ogg", "vorbis", 44100, false, true},
    {"opus", "opus", 48000, false, true},
    {"mp3", "mp3", 44100, false, false},
};

// Lossy audio is close when its loudness follows the source's window by window
// and its energy sits in the same frequency bands.
void expect_close(const std::vector<int16_t>& decoded, const std::vector<int16_t>& reference, int32_t rate) {
    const int32_t window = rate / 20;
    const std::vector<double> got = loudness_envelope(decoded, 2, window);
    const std::vector<double> want = loudness_envelope(reference, 2, window);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] < -60) continue;  // the quiet end, where a codec's noise floor rules
        EXPECT_NEAR(got[i], want[i], 1.5) << "window " << i;
    }
    const std::vector<double> got_bands = band_energy_shares(decoded, 2, 16);
    const std::vector<double> want_bands = band_energy_shares(reference, 2, 16);
    for (size_t band = 0; band < want_bands.size(); ++band)
        EXPECT_NEAR(got_bands[band], want_bands[band], 0.02 + 0.1 * want_bands[band]) << "band " << band;
}

class EachFormat : public CompressedOutputTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EachFormat, ReadsBackAsTheWavRenderWithItsTags) {
    const FormatCase& c = GetParam();
    const std::vector<int16_t> reference = wav_render("band.mid", c.rate);
    ASSERT_GT(reference.size(), 0u);
    const std::string name = std::string("band.") + c.extension;
    ProgramRun r = run({"-o", name, "band.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    DecodedAudio audio = decode_sound_file(dir.file(name));
    ASSERT_TRUE(audio.valid) << audio.error;
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.rate, c.rate);
    EXPECT_EQ(audio.frames, static_cast<int64_t>(reference.size() / 2));
    ASSERT_EQ(audio.samples.size(), reference.size());
    if (c.exact)
        EXPECT_TRUE(audio.samples == reference);
    else
        expect_close(audio.samples, reference, c.rate);
    EXPECT_EQ(audio.title, "Band Song");
    if (c.has_software) {
        std::string expected = version();
        expected[0] = 'S';
        EXPECT_EQ(audio.software.rfind(expected, 0), 0u) << audio.software;
    }
}

TEST_P(EachFormat, TheTypeAlsoNamesTheFilesOfADirectory) {
    const FormatCase& c = GetParam();
    ProgramRun r = run({"-t", c.type, "-o", "out/", "band.mid", "nameless.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* song : {"band", "nameless"}) {
        DecodedAudio audio = decode_sound_file(dir.file(std::string("out/") + song + "." + c.extension));
        ASSERT_TRUE(audio.valid) << song << ": " << audio.error;
        EXPECT_EQ(audio.rate, c.rate);
        // A song without a track name is named by its file.
        EXPECT_EQ(audio.title, std::string(song) == "band" ? "Band Song" : "nameless");
    }
}

TEST_P(EachFormat, StandardOutputCarriesTheSameAudio) {
    const FormatCase& c = GetParam();
    ProgramRun to_file = run({"-o", std::string("file.") + c.extension, "band.mid"});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    ProgramRun streamed = run({"-t", c.type, "-o", "-", "band.mid"});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    DecodedAudio from_file = decode_sound_file(dir.file(std::string("file.") + c.extension));
    DecodedAudio from_stream = decode_sound_file(streamed.out_path);
    ASSERT_TRUE(from_stream.valid) << from_stream.error;
    EXPECT_EQ(from_stream.channels, 2);
    EXPECT_EQ(from_stream.rate, c.rate);
    EXPECT_EQ(from_stream.title, "Band Song");
    if (c.exact) {
        EXPECT_TRUE(from_stream.samples == from_file.samples);
    } else {
        // A stream cannot go back for the encoder's gapless note: MP3 keeps
        // its encoder's delay there. Past it, the audio is the file's.
        const int32_t lag = lag_behind(from_stream.samples, from_file.samples, 2, 4000);
        std::vector<int16_t> aligned(from_stream.samples.begin() + 2 * lag, from_stream.samples.end());
        aligned.resize(from_file.samples.size());
        expect_close(aligned, from_file.samples, c.rate);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EachFormat, ::testing::ValuesIn(FORMATS));

TEST_F(CompressedOutputTest, QualitySetsTheCompressionOrTheBitRate) {
    struct Case {
        const char* extension;
        const char* low;
        const char* high;
        double low_kbps;   // the bit rates asked for; 0: only the order is known
        double high_kbps;
        double least_share;  // of the bit rate asked for: what a variable rate may leave out
    };
    const Case cases[] = {
        {"flac", "8", "0", 0, 0, 0},  // level 8 packs tighter than level 0
        {"ogg", "0", "10", 0, 0, 0},
        {"opus", "24", "256", 24, 256, 0.5},
        {"mp3", "64", "320", 64, 320, 0.95},
    };
    const double seconds = static_cast<double>(wav_render("band.mid", 44100).size()) / 2 / 44100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        uintmax_t sizes[2];
        for (int i = 0; i < 2; ++i) {
            const std::string name = std::string(i == 0 ? "low." : "high.") + c.extension;
            ProgramRun r = run({"--quality", i == 0 ? c.low : c.high, "-o", name, "band.mid"});
            ASSERT_EQ(r.status, 0) << r.err;
            sizes[i] = fs::file_size(dir.file(name));
            const double asked = i == 0 ? c.low_kbps : c.high_kbps;
            const double kbps = static_cast<double>(sizes[i]) * 8 / seconds / 1000;
            if (asked > 0) {
                EXPECT_LE(kbps, asked * 1.1) << name;
                EXPECT_GE(kbps, asked * c.least_share) << name;
            }
        }
        EXPECT_LT(sizes[0], sizes[1]);
    }
    // Every FLAC level is lossless.
    const std::vector<int16_t> reference = wav_render("band.mid", 44100);
    EXPECT_TRUE(decode_sound_file(dir.file("low.flac")).samples == reference);
    EXPECT_TRUE(decode_sound_file(dir.file("high.flac")).samples == reference);
}

TEST_F(CompressedOutputTest, ATrackNameThatIsNotUtf8IsReadAsLatin1) {
    dir.write("latin.mid", band_song("Caf\xe9"));
    ProgramRun r = run({"-o", "latin.flac", "latin.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decode_sound_file(dir.file("latin.flac")).title, "Caf\xc3\xa9");
}

TEST_F(CompressedOutputTest, WhatAFormatCannotDoIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-r", "44100", "-o", "x.opus"}, "Ogg Opus files are 48000 Hz here"},
        {{"-r", "40000", "-o", "x.mp3"}, "MP3 files are 8000, 11025"},
        {{"--quality", "9", "-o", "x.flac"}, "--quality for FLAC is the compression level, from 0 to 8, not 9"},
        {{"--quality", "11", "-o", "x.ogg"}, "from 0 to 10, not 11"},
        {{"--quality", "5", "-o", "x.opus"}, "from 12 to 512, not 5"},
        {{"--quality", "5", "-m", "-o", "x.opus"}, "from 6 to 256, not 5"},
        {{"--quality", "100", "-o", "x.mp3"}, "a bit rate in kbit/s: 32, 40, 48"},
        {{"--quality", "192", "-r", "22050", "-o", "x.mp3"}, "at 22050 Hz is a bit rate in kbit/s: 8, 16"},
        {{"--quality", "5", "-o", "x.wav"}, "--quality needs a flac, vorbis, opus or mp3 output"},
        {{"-e", "u8", "-o", "x.flac"}, "FLAC files are encoded from 16-bit samples"},
        {{"-t", "opus", "-r", "24000", "-o", "out/"}, "Ogg Opus files are 48000 Hz here"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("band.mid");
        ProgramRun r = run(args);
        SCOPED_TRACE(args[args.size() - 2]);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        for (const char* name : {"x.opus", "x.mp3", "x.flac", "x.ogg", "x.wav", "out"})
            EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    }
}

TEST_F(CompressedOutputTest, OpusRendersAt48000WithoutBeingAsked) {
    ProgramRun r = run({"-v", "-o", "x.opus", "band.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decode_sound_file(dir.file("x.opus")).rate, 48000);
    ProgramRun asked = run({"-r", "48000", "-o", "y.opus", "band.mid"});
    ASSERT_EQ(asked.status, 0) << asked.err;
    EXPECT_TRUE(decode_sound_file(dir.file("y.opus")).samples == decode_sound_file(dir.file("x.opus")).samples);
}

#else

// Debian has no Windows build of libsndfile: the Windows program names what it
// lacks and writes nothing.
TEST_F(CompressedOutputTest, TheWindowsBuildRefusesEveryCompressedFormat) {
    struct Case {
        std::vector<std::string> args;
        const char* label;
    };
    const Case cases[] = {
        {{"-o", "song.flac"}, "FLAC"},
        {{"-o", "song.ogg"}, "Ogg Vorbis"},
        {{"-o", "song.opus"}, "Ogg Opus"},
        {{"-t", "mp3", "-o", "out/"}, "MP3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = c.args;
        args.push_back("band.mid");
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(std::string(c.label) + " is not available in this build"), std::string::npos) << r.err;
        for (const char* name : {"song.flac", "song.ogg", "song.opus", "out"})
            EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    }
    // WAV is still written.
    ProgramRun wav = run({"-o", "song.wav", "band.mid"});
    EXPECT_EQ(wav.status, 0) << wav.err;
    EXPECT_TRUE(read_wav(dir.file("song.wav")).valid);
}

#endif

}  // namespace

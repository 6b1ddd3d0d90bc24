// A General MIDI SoundFont made by others, played end to end through the
// sonivera program: every program and drum note a song uses is heard, each in
// a time window of its own, the silences between them stay silent, and only
// the instruments the song uses are read from the font.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/recorder.h"
#include "tools/fixtures/compressed_bank.h"
#include "tools/fixtures/midi_writer.h"
#include "tools/fixtures/soundfont_writer.h"

namespace {

namespace fs = std::filesystem;

// Debian's timgm6mb-soundfont package puts it here.
constexpr const char* GM_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

constexpr int32_t RATE = 44100;
constexpr int32_t TPQ = 480;
// The song keeps the default tempo, 120 quarters a minute.
constexpr int32_t TICKS_PER_SECOND = 2 * TPQ;
constexpr int DRUM_CHANNEL = 9;

// Ticks of silence before the first note: the player strips them, so the
// first note sounds at sample 0 and every window is placed from there.
constexpr int32_t LEAD_IN_TICKS = 2 * TICKS_PER_SECOND;
// Each window sounds for a second, then a silence long enough for the
// release and the reverb to die away; only the end of the silence is measured.
constexpr int32_t WINDOW_TICKS = TICKS_PER_SECOND;
constexpr int32_t GAP_TICKS = 2 * TICKS_PER_SECOND;
constexpr int32_t GAP_MEASURED_TICKS = TICKS_PER_SECOND / 2;
constexpr int32_t DRUM_HIT_TICKS = TPQ / 4;  // sixteenth notes

// 16-bit RMS levels. The quietest window (the closed hi-hat) is near 450 and
// a finished tail is digital silence, below 1.
constexpr double HEARD_RMS = 150.0;
constexpr double SILENT_RMS = 10.0;

struct Window {
    const char* name;
    int channel;
    int program;  // melodic channels; the drum channel plays drum set 0
    std::vector<int> notes;
};

const std::vector<Window>& song_windows() {
    static const std::vector<Window> windows = {
        {"piano", 0, 0, {60, 64, 67}},
        {"strings", 1, 48, {55, 62, 67}},
        {"bass", 2, 33, {36, 43}},
        {"brass", 3, 61, {60, 65}},
        {"flute", 4, 73, {72, 76}},
        {"kick", DRUM_CHANNEL, 0, {36}},
        {"snare", DRUM_CHANNEL, 0, {38}},
        {"hi-hat", DRUM_CHANNEL, 0, {42}},
    };
    return windows;
}

int32_t window_start_tick(size_t index) {
    return static_cast<int32_t>(index) * (WINDOW_TICKS + GAP_TICKS);
}

int64_t frame_of_tick(int32_t tick) { return static_cast<int64_t>(tick) * RATE / TICKS_PER_SECOND; }

// Every note of the window held for the whole window.
void add_chord(MidiTrack& track, const Window& w, uint32_t delta) {
    for (int note : w.notes) {
        track.note_on(delta, w.channel, note, 110);
        delta = 0;
    }
    for (size_t i = 0; i < w.notes.size(); ++i) track.note_off(i == 0 ? WINDOW_TICKS : 0, w.channel, w.notes[i]);
}

// Drum samples are short: repeat the hit all through the window.
void add_drum_roll(MidiTrack& track, const Window& w, uint32_t delta) {
    for (int32_t t = 0; t < WINDOW_TICKS; t += DRUM_HIT_TICKS) {
        track.note_on(delta, w.channel, w.notes[0], 110).note_off(DRUM_HIT_TICKS / 2, w.channel, w.notes[0]);
        delta = DRUM_HIT_TICKS / 2;
    }
}

// A format 1 song: a tempo track, then one track per window, each setting its
// program at tick 0 and waiting (through the lead-in) for its window.
std::vector<uint8_t> general_midi_song() {
    MidiTrack tempo;
    tempo.tempo(0, 500000).end();
    std::vector<MidiTrack> tracks = {tempo};
    const std::vector<Window>& windows = song_windows();
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        MidiTrack track;
        if (w.channel != DRUM_CHANNEL) track.program(0, w.channel, w.program);
        const auto delta = static_cast<uint32_t>(LEAD_IN_TICKS + window_start_tick(i));
        if (w.channel == DRUM_CHANNEL) add_drum_roll(track, w, delta);
        else add_chord(track, w, delta);
        tracks.push_back(track.end());
    }
    return build_midi_file(1, TPQ, tracks);
}

std::string window_report(const std::string& what, size_t index, double rms) {
    std::ostringstream s;
    s << what << " " << song_windows()[index].name << " (window " << index << "): RMS " << rms;
    return s.str();
}

// The "Loading SF bank%d prg%d note%d" lines of a noisy run, as a set.
std::set<std::string> loaded_instruments(const std::string& messages) {
    std::set<std::string> loaded;
    std::istringstream lines(messages);
    for (std::string line; std::getline(lines, line);) {
        // Windows ends the lines of its text streams with "\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Loading SF ", 0) == 0) loaded.insert(line.substr(11));
    }
    return loaded;
}

class SoundFontEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(GM_SOUNDFONT)) GTEST_SKIP() << GM_SOUNDFONT << " is not installed (timgm6mb-soundfont)";
        dir.write("gm.cfg", std::string("soundfont ") + GM_SOUNDFONT + "\n");
        dir.write("empty.cfg", std::string("# instruments come from -f\n"));
        dir.write("song.mid", general_midi_song());
    }

    ProgramRun run(std::vector<std::string> args) {
        return run_sonivera_program(dir.path(), args, "", isolated_environment(dir.path()));
    }

    // Renders song.mid at RATE into `name` and reads it back.
    WavInfo render(const std::vector<std::string>& instrument_args, const std::string& name) {
        std::vector<std::string> args = instrument_args;
        args.insert(args.end(), {"-r", std::to_string(RATE), "-o", name, "song.mid"});
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_wav(dir.file(name));
    }

    TempDir dir;
};

TEST_F(SoundFontEndToEndTest, EveryProgramAndDrumIsHeardInItsWindowAndTheGapsAreSilent) {
    WavInfo wav = render({"-c", "gm.cfg"}, "out.wav");
    ASSERT_TRUE(wav.valid);
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.rate, static_cast<uint32_t>(RATE));
    ASSERT_EQ(wav.bits, 16);
    ASSERT_EQ(wav.data.size(), wav.data_size);
    const size_t count = song_windows().size();
    const int64_t frames = static_cast<int64_t>(wav.data.size()) / 4;
    // The lead-in is gone: the song is its windows and gaps, plus the tails.
    ASSERT_GE(frames, frame_of_tick(window_start_tick(count - 1) + WINDOW_TICKS));
    ASSERT_LT(frames, frame_of_tick(window_start_tick(count)) + 3 * RATE);

    for (size_t i = 0; i < count; ++i) {
        const int32_t start = window_start_tick(i);
        const double heard = rms_16bit(wav, frame_of_tick(start), frame_of_tick(WINDOW_TICKS));
        EXPECT_GT(heard, HEARD_RMS) << window_report("quiet", i, heard);
        const int32_t gap_end = start + WINDOW_TICKS + GAP_TICKS;
        if (i + 1 < count) {
            const double gap = rms_16bit(wav, frame_of_tick(gap_end - GAP_MEASURED_TICKS),
                                         frame_of_tick(GAP_MEASURED_TICKS));
            EXPECT_LT(gap, SILENT_RMS) << window_report("still sounding after", i, gap);
        }
    }
}

TEST_F(SoundFontEndToEndTest, OnlyTheInstrumentsTheSongUsesAreLoaded) {
    ProgramRun r = run({"-c", "gm.cfg", "-vv", "-r", std::to_string(RATE), "-o", "out.wav", "song.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> expected;
    for (const Window& w : song_windows()) {
        if (w.channel == DRUM_CHANNEL) expected.insert("bank128 prg0 note" + std::to_string(w.notes[0]));
        else expected.insert("bank0 prg" + std::to_string(w.program) + " note-1");
    }
    EXPECT_EQ(loaded_instruments(r.err), expected) << r.err;
}

TEST_F(SoundFontEndToEndTest, SoundFontOptionPlaysLikeTheConfigurationLine) {
    WavInfo configured = render({"-c", "gm.cfg"}, "configured.wav");
    WavInfo option = render({"-c", "empty.cfg", "-f", GM_SOUNDFONT}, "option.wav");
    ASSERT_TRUE(configured.valid);
    ASSERT_TRUE(option.valid);
    EXPECT_GT(rms_16bit(option, 0, frame_of_tick(WINDOW_TICKS)), HEARD_RMS);
    EXPECT_TRUE(configured.data == option.data);
}

}  // namespace

// ---- compressed banks --------------------------------------------------------

// Debian's fluidr3mono-gm-soundfont package puts it here.
constexpr const char* COMPRESSED_GM_SOUNDFONT = "/usr/share/sounds/sf3/FluidR3Mono_GM.sf3";

// Sign changes per frame of the left channel: a note's pitch, and far below
// the half that full-scale white noise has.
double crossings_per_frame(const WavInfo& wav, int64_t first, int64_t frames) {
    int64_t crossings = 0;
    int16_t previous = 0;
    for (int64_t f = first; f < first + frames; ++f) {
        size_t at = static_cast<size_t>(f) * 4;
        if (at + 1 >= wav.data.size()) break;
        auto left = static_cast<int16_t>(wav.data[at] | wav.data[at + 1] << 8);
        if (f > first) crossings += (previous < 0) != (left < 0);
        previous = left;
    }
    return frames > 0 ? static_cast<double>(crossings) / static_cast<double>(frames) : 0.0;
}

TEST_F(SoundFontEndToEndTest, TheCompressedGeneralMidiBankPlaysTheSongWithinTheOthersLoudnessAndNoNoise) {
    if (!fs::exists(COMPRESSED_GM_SOUNDFONT))
        GTEST_SKIP() << COMPRESSED_GM_SOUNDFONT << " is not installed (fluidr3mono-gm-soundfont)";
    WavInfo reference = render({"-c", "empty.cfg", "-f", GM_SOUNDFONT}, "reference.wav");
    WavInfo compressed = render({"-c", "empty.cfg", "-f", COMPRESSED_GM_SOUNDFONT}, "compressed.wav");
    ASSERT_TRUE(reference.valid && compressed.valid);
    const auto whole_song = [](const WavInfo& wav) { return rms_16bit(wav, 0, static_cast<int64_t>(wav.data.size()) / 4); };
    const double level = whole_song(compressed);
    const double other = whole_song(reference);
    // Its samples are recorded louder than the other bank's: the song plays
    // some 15 dB above it (as it does from the uncompressed original of the
    // bank), a quarter of full scale.
    EXPECT_LT(level, 0.3 * 32768);
    EXPECT_LT(level, 8 * other) << "against " << other;
    EXPECT_GT(level, other / 2) << "against " << other;
    // Every window sounds, the kick (a zone over both bass drum keys) too.
    for (size_t i = 0; i < song_windows().size(); ++i) {
        const Window& w = song_windows()[i];
        const int64_t start = frame_of_tick(window_start_tick(i));
        const int64_t length = frame_of_tick(WINDOW_TICKS);
        const double heard = rms_16bit(compressed, start, length);
        EXPECT_GT(heard, HEARD_RMS) << window_report("quiet", i, heard);
        // Notes have a pitch: their waves cross zero far less often than noise
        // (in half the frames); the drums are left out, being noise themselves.
        if (w.channel != DRUM_CHANNEL) {
            EXPECT_LT(crossings_per_frame(compressed, start, length), 0.15) << window_report("noisy", i, heard);
        }
    }
    for (size_t i = 0; i + 1 < song_windows().size(); ++i) {
        const int32_t gap_end = window_start_tick(i) + WINDOW_TICKS + GAP_TICKS;
        const double gap =
            rms_16bit(compressed, frame_of_tick(gap_end - GAP_MEASURED_TICKS), frame_of_tick(GAP_MEASURED_TICKS));
        EXPECT_LT(gap, SILENT_RMS) << window_report("still sounding after", i, gap);
    }
}

// The committed compressed test bank against its twin holding the points as
// they are: a looped note of each has the same pitch and level.
TEST_F(SoundFontEndToEndTest, ALoopedNoteFromACompressedBankSoundsLikeTheUncompressedOne) {
    dir.write("bank.sf3", read_file_bytes(SONIVERA_TEST_DATA "/compressed.sf3"));
    dir.write("twin.sf2", sf_writer::write_soundfont(sf_writer::compressed_test_bank({})));
    MidiTrack track;
    // Note 69 plays the 441 Hz sample at its own pitch, for two seconds.
    track.tempo(0, 500000).program(0, 0, 0).note_on(0, 0, 69, 100).note_off(4 * TPQ, 0, 69).end();
    dir.write("note.mid", build_midi_file(0, TPQ, {track}));
    std::vector<WavInfo> wavs;
    for (const char* bank : {"twin.sf2", "bank.sf3"}) {
        ProgramRun r = run({"-c", "empty.cfg", "-f", bank, "-r", std::to_string(RATE), "-o", "note.wav", "note.mid"});
        ASSERT_EQ(r.status, 0) << r.err;
        wavs.push_back(read_wav(dir.file("note.wav")));
        ASSERT_TRUE(wavs.back().valid) << bank;
    }
    // Well past the attack, well before the release: the loop is playing.
    const int64_t first = RATE / 2;
    const int64_t frames = RATE;
    const double twin_level = rms_16bit(wavs[0], first, frames);
    ASSERT_GT(twin_level, HEARD_RMS);
    EXPECT_NEAR(rms_16bit(wavs[1], first, frames) / twin_level, 1.0, 0.06);  // within half a decibel
    EXPECT_NEAR(crossings_per_frame(wavs[0], first, frames), 2 * 441.0 / RATE, 0.002);
    EXPECT_NEAR(crossings_per_frame(wavs[1], first, frames), crossings_per_frame(wavs[0], first, frames), 0.0005);
}

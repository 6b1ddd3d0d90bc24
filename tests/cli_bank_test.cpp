// The General MIDI bank built with the program and the bundled example song.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/build_paths.h"
#include "cli_runner.h"
#include "support/recorder.h"
#include "tools/fixtures/midi_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t RATE = 22050;
constexpr int32_t TPQ = 480;        // a quarter lasts half a second at the default tempo
constexpr int32_t NOTE_TICKS = 240;  // a quarter of a second
constexpr int32_t STEP_TICKS = 1680; // 1.75 seconds from one note to the next: the last one has died away

class BuiltinBankTest : public ::testing::Test {
protected:
    TempDir dir;
};

// The generator is a program of the build machine: a cross build takes the
// native build's bank (SONIVERA_HOST_BANK) instead of making one.
#ifndef _WIN32
TEST_F(BuiltinBankTest, IsTheSameEveryTimeAndSmall) {
    ASSERT_EQ(run_program(SONIVERA_BANK_GENERATOR, dir.path(), {"a.sf2"}).status, 0);
    ASSERT_EQ(run_program(SONIVERA_BANK_GENERATOR, dir.path(), {"b.sf2"}).status, 0);
    std::vector<uint8_t> a = read_file_bytes(dir.file("a.sf2"));
    EXPECT_EQ(a, read_file_bytes(dir.file("b.sf2")));
    EXPECT_EQ(a, read_file_bytes(SONIVERA_BUILTIN_BANK_FILE));
    EXPECT_GT(a.size(), 100000u);
    EXPECT_LT(a.size(), 4u * 1024 * 1024);
}
#endif

// Every program on channel 1, then every drum key on channel 10, one short note
// each; each must be heard in its own stretch.
TEST_F(BuiltinBankTest, EveryProgramAndDrumKeySounds) {
    MidiTrack track;
    track.tempo(0, 500000);
    uint32_t wait = 0;
    for (int program = 0; program < 128; ++program) {
        track.program(wait, 0, program).note_on(0, 0, 60, 110).note_off(NOTE_TICKS, 0, 60);
        wait = STEP_TICKS - NOTE_TICKS;
    }
    for (int key = 35; key <= 81; ++key) {
        track.note_on(wait, 9, key, 110).note_off(NOTE_TICKS, 9, key);
        wait = STEP_TICKS - NOTE_TICKS;
    }
    track.end(wait);
    dir.write("all.mid", build_midi_file(0, TPQ, {track}));
    dir.write("empty.cfg", std::string("# nothing: only the SoundFont\n"));
    ProgramRun r = run_sonivera_program(dir.path(), {"-c", "empty.cfg", "-f", SONIVERA_BUILTIN_BANK_FILE, "-r",
                                                     "22050", "-m", "--reverb=0", "-o", "all.wav", "all.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    WavInfo w = read_wav(dir.file("all.wav"));
    ASSERT_TRUE(w.valid);
    const int64_t step = static_cast<int64_t>(RATE) * 7 / 4;
    const int64_t heard = RATE / 5;
    for (int32_t i = 0; i < 128 + 47; ++i) {
        std::string what = i < 128 ? "program " + std::to_string(i) : "drum key " + std::to_string(i - 128 + 35);
        double during = rms_16bit(w, i * step, heard);
        double before = i == 0 ? 0.0 : rms_16bit(w, i * step - RATE / 20, RATE / 20);
        EXPECT_GT(during, 150.0) << what;
        EXPECT_GT(during, 3 * before) << what;
    }
}

TEST_F(BuiltinBankTest, ExampleSongRendersWithIt) {
    ProgramRun r = run_sonivera_program(dir.path(), {"-c", "none.cfg", "-f", SONIVERA_BUILTIN_BANK_FILE, "-o",
                                                     "example.wav", SONIVERA_EXAMPLE_SONG_FILE});
    // No such configuration: the named one must exist.
    EXPECT_EQ(r.status, 1);
    dir.write("none.cfg", std::string());
    r = run_sonivera_program(dir.path(), {"-c", "none.cfg", "-f", SONIVERA_BUILTIN_BANK_FILE, "-o", "example.wav",
                                          SONIVERA_EXAMPLE_SONG_FILE});
    ASSERT_EQ(r.status, 0) << r.err;
    WavInfo w = read_wav(dir.file("example.wav"));
    const int64_t frames = w.data_size / 4;
    EXPECT_GT(frames, 30 * 44100);
    EXPECT_LT(frames, 45 * 44100);
    for (int64_t second = 0; second + 1 < frames / 44100 - 2; ++second)
        EXPECT_GT(rms_16bit(w, second * 44100, 44100), 300.0) << "second " << second;
}

}  // namespace

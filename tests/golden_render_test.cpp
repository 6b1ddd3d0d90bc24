// Golden renders: a fixed set of songs, instruments and settings rendered by the
// sonivera program, each known by the SHA-256 of the file it writes. The digests
// live in tests/golden_renders.txt, one "name digest" line per render, and both
// the native and the Windows build must give them. An optimisation never changes
// them; a change of behaviour that changes a render updates its line in the
// commit that makes the change, saying why.
//
// To write the file anew on purpose, run the test program itself (not CTest,
// whose parallel runs would each write the file):
//
//     SONIVERA_UPDATE_GOLDEN=1 build/native/tests/sonivera_tests --gtest_filter='Renders/Golden*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/build_paths.h"
#include "cli_runner.h"
#include "support/recorder.h"
#include "support/sha256.h"
#include "tools/fixtures/midi_writer.h"
#include "tools/fixtures/patch_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* GM_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// A path of the build host as the program under test sees it: Wine shows the
// Unix file system as drive Z:.
std::string host_path(const std::string& path) {
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') return "Z:" + path;
#endif
    return path;
}

std::string golden_file() { return host_path(std::string(SONIVERA_SOURCE_DIR) + "/tests/golden_renders.txt"); }

std::map<std::string, std::string> read_golden_digests() {
    std::map<std::string, std::string> digests;
    std::ifstream in(golden_file());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name, digest;
        if (words >> name >> digest) digests[name] = digest;
    }
    return digests;
}

// Rewrites the file with this render's line replaced or added, lines sorted by name.
void update_golden_digest(const std::string& name, const std::string& digest) {
    std::map<std::string, std::string> digests = read_golden_digests();
    digests[name] = digest;
    std::ofstream out(golden_file(), std::ios::trunc);
    out << "# SHA-256 of golden renders; see tests/golden_render_test.cpp before changing a line.\n";
    for (const auto& [n, d] : digests) out << n << ' ' << d << '\n';
}

// --- instruments and songs ---------------------------------------------------

enum class Instruments { BuiltinBank, GmSoundFont, Patches };
enum class Song { Example, PatchTour };

// Patches for every resampler form: a forward loop with envelope, a
// bidirectional loop with vibrato and tremolo, plain data with vibrato, a loop
// without envelope (released notes play on past it), and drums pre-resampled
// for their fixed notes.
void write_patch_instruments(const TempDir& dir) {
    write_patch(dir.file("sine.pat"), single_sample_patch(sine_patch_sample(50, 40, 12000, true)));

    PatchSample wobble = sine_patch_sample(37, 30, 9000, true);
    wobble.modes |= MODE_BIDIR;
    wobble.loop_start = 5 * 37;
    wobble.vibrato_rate = 40;
    wobble.vibrato_depth = 60;
    wobble.vibrato_sweep = 20;
    wobble.tremolo_rate = 30;
    wobble.tremolo_depth = 80;
    write_patch(dir.file("wobble.pat"), single_sample_patch(wobble));

    PatchSample plain = sine_patch_sample(23, 400, 11000, false, 32000);
    plain.vibrato_rate = 60;
    plain.vibrato_depth = 100;
    write_patch(dir.file("plain.pat"), single_sample_patch(plain));

    PatchSample organ = sine_patch_sample(29, 60, 8000, true, 44100);
    organ.modes = MODE_16BIT | MODE_LOOP;
    organ.loop_start = 10 * 29;
    organ.loop_end = 50 * 29;
    write_patch(dir.file("organ.pat"), single_sample_patch(organ));

    PatchSample kick = sine_patch_sample(60, 30, 14000, false);
    kick.root_frequency = 65406;
    write_patch(dir.file("kick.pat"), single_sample_patch(kick));
    PatchSample snare = sine_patch_sample(7, 700, 7000, false, 44100);
    snare.modes = MODE_16BIT | MODE_UNSIGNED;
    write_patch(dir.file("snare.pat"), single_sample_patch(snare));

    dir.write("patches.cfg", "dir " + dir.path() +
                                 "\nbank 0\n0 sine.pat\n1 wobble.pat pan=-40\n2 plain.pat amp=140\n"
                                 "3 organ.pat pan=right keep=loop\n4 sine.pat pan=left\n"
                                 "drumset 0\n36 kick.pat\n38 snare.pat pan=30 amp=80\n");
}

// Two bars of chords, a bent and modulated lead, a pedal-held line, panning
// moves and drums, on the programs of write_patch_instruments.
std::vector<uint8_t> patch_tour_song() {
    constexpr int TPQ = 240;
    MidiTrack conductor;
    conductor.tempo(0, 450000).end(8 * TPQ);
    MidiTrack chords;
    chords.program(0, 0, 0).controller(0, 0, 10, 50);
    for (int bar = 0; bar < 2; ++bar) {
        const int root = bar == 0 ? 60 : 57;
        chords.note_on(0, 0, root, 90).note_on(0, 0, root + 4, 80).note_on(0, 0, root + 7, 85);
        chords.note_off(3 * TPQ, 0, root).note_off(0, 0, root + 4).note_off(TPQ, 0, root + 7);
    }
    chords.end();
    MidiTrack lead;
    lead.program(0, 1, 1).controller(0, 1, 1, 64).note_on(TPQ / 2, 1, 72, 110).pitch_bend(TPQ, 1, 12000);
    lead.pitch_bend(TPQ / 2, 1, 3000).note_off(TPQ, 1, 72).program(0, 1, 2).note_on(0, 1, 67, 100);
    lead.note_off(2 * TPQ, 1, 67).end();
    MidiTrack held;
    held.program(0, 2, 3).controller(0, 2, 64, 127).note_on(0, 2, 48, 100).note_off(TPQ, 2, 48);
    held.note_on(TPQ, 2, 55, 90).controller(TPQ, 2, 64, 0).note_off(TPQ, 2, 55);
    held.program(0, 2, 4).controller(0, 2, 7, 90).note_on(0, 2, 64, 120).controller(TPQ, 2, 10, 100);
    held.note_off(TPQ, 2, 64).end();
    MidiTrack drums;
    for (int beat = 0; beat < 8; ++beat) {
        const int key = beat % 2 == 0 ? 36 : 38;
        drums.note_on(beat == 0 ? 0 : TPQ / 2, 9, key, 100 + beat * 3).note_off(TPQ / 2, 9, key);
    }
    drums.end();
    return build_midi_file(1, TPQ, {conductor, chords, lead, held, drums});
}

std::string lines_not_starting_with(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    std::string line, others;
    while (std::getline(lines, line))
        if (line.rfind(start, 0) != 0) others += line + "\n";
    return others;
}

size_t count_distinct(const std::vector<uint8_t>& bytes) {
    bool seen[256] = {};
    size_t distinct = 0;
    for (uint8_t b : bytes) distinct += seen[b] ? 0 : 1, seen[b] = true;
    return distinct;
}

struct GoldenCase {
    const char* name;
    Song song;
    Instruments instruments;
    std::vector<std::string> options;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenRenderTest : public ::testing::TestWithParam<GoldenCase> {
protected:
    // The program's arguments that pick the instruments, after writing what they need.
    std::vector<std::string> instrument_arguments(Instruments instruments) {
        dir.write("empty.cfg", std::string());
        switch (instruments) {
            case Instruments::BuiltinBank:
                return {"-c", "empty.cfg", "-f", host_path(SONIVERA_BUILTIN_BANK_FILE)};
            case Instruments::GmSoundFont:
                return {"-c", "empty.cfg", "-f", host_path(GM_SOUNDFONT)};
            case Instruments::Patches:
                write_patch_instruments(dir);
                return {"-c", "patches.cfg"};
        }
        return {};
    }

    void write_song(Song song) {
        if (song == Song::PatchTour)
            dir.write("song.mid", patch_tour_song());
        else
            dir.write("song.mid", read_file_bytes(host_path(SONIVERA_EXAMPLE_SONG_FILE)));
    }

    TempDir dir;
};

TEST_P(GoldenRenderTest, RenderHasItsRecordedDigest) {
    const GoldenCase& c = GetParam();
    if (c.instruments == Instruments::GmSoundFont && !fs::exists(host_path(GM_SOUNDFONT)))
        GTEST_SKIP() << GM_SOUNDFONT << " is not installed (timgm6mb-soundfont)";
    std::vector<std::string> args = instrument_arguments(c.instruments);
    write_song(c.song);
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-q", "-o", "out.wav", "song.mid"});
    ProgramRun run = run_sonivera_program(dir.path(), args);
    ASSERT_EQ(run.status, 0) << run.err;
    // Errors only: every instrument the song asks for must load; the one report
    // expected is the anti-aliasing filter's count of clipped points.
    ASSERT_EQ(lines_not_starting_with(run.err, "Saturation "), "");
    std::vector<uint8_t> bytes = read_file_bytes(dir.file("out.wav"));
    ASSERT_GT(bytes.size(), 44u + 4096u) << "the render is all but empty";
    ASSERT_GT(count_distinct(bytes), 64u) << "the render is next to silent";
    const std::string digest = sha256_hex(bytes);

    if (std::getenv("SONIVERA_UPDATE_GOLDEN") != nullptr) {
        update_golden_digest(c.name, digest);
        return;
    }
    std::map<std::string, std::string> golden = read_golden_digests();
    ASSERT_TRUE(golden.count(c.name)) << "no digest for " << c.name << " in " << golden_file();
    EXPECT_EQ(digest, golden[c.name]) << c.name << ": the render differs from the golden one";
}

using Args = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Renders, GoldenRenderTest,
    ::testing::Values(
        GoldenCase{"example_bank_stereo16", Song::Example, Instruments::BuiltinBank, Args{"-r", "44100"}},
        GoldenCase{"example_bank_mono16", Song::Example, Instruments::BuiltinBank, Args{"-r", "22050", "-m"}},
        GoldenCase{"example_bank_stereo8", Song::Example, Instruments::BuiltinBank,
                   Args{"-r", "32000", "-e", "u8"}},
        GoldenCase{"example_bank_ulaw", Song::Example, Instruments::BuiltinBank,
                   Args{"-r", "8000", "-m", "-e", "ulaw"}},
        GoldenCase{"example_bank_antialias", Song::Example, Instruments::BuiltinBank,
                   Args{"-r", "22050", "--antialias", "--volume=90"}},
        GoldenCase{"example_bank_no_reverb", Song::Example, Instruments::BuiltinBank,
                   Args{"-r", "22050", "--reverb=0"}},
        GoldenCase{"example_bank_long_reverb", Song::Example, Instruments::BuiltinBank,
                   Args{"-r", "44100", "--reverb=0.7", "--reverb-delay=5270", "-e", "s16be"}},
        GoldenCase{"example_bank_short_reverb", Song::Example, Instruments::BuiltinBank,
                   Args{"-r", "11025", "--reverb=0.3", "--reverb-delay=1", "-e", "u16"}},
        GoldenCase{"example_gm_stereo16", Song::Example, Instruments::GmSoundFont, Args{"-r", "44100"}},
        GoldenCase{"example_gm_mono8_antialias", Song::Example, Instruments::GmSoundFont,
                   Args{"-r", "11025", "-m", "-e", "s8", "--antialias"}},
        GoldenCase{"example_gm_loud_slow_decay", Song::Example, Instruments::GmSoundFont,
                   Args{"-r", "48000", "--volume=300", "--no-fast-decay", "--reverb-delay=893"}},
        GoldenCase{"patches_stereo16", Song::PatchTour, Instruments::Patches, Args{"-r", "22050"}},
        GoldenCase{"patches_mono16", Song::PatchTour, Instruments::Patches, Args{"-r", "44100", "-m"}},
        GoldenCase{"patches_stereo8", Song::PatchTour, Instruments::Patches, Args{"-r", "16000", "-e", "u8"}},
        GoldenCase{"patches_ulaw", Song::PatchTour, Instruments::Patches, Args{"-r", "22050", "-e", "ulaw"}},
        GoldenCase{"patches_antialias", Song::PatchTour, Instruments::Patches,
                   Args{"-r", "11025", "--antialias", "--control-rate=300"}},
        GoldenCase{"patches_reverb_strong", Song::PatchTour, Instruments::Patches,
                   Args{"-r", "32000", "--reverb=0.7", "--reverb-delay=2000", "--pan-immediately"}},
        GoldenCase{"patches_no_reverb_clipped", Song::PatchTour, Instruments::Patches,
                   Args{"-r", "22050", "--reverb=0", "--volume=800", "-e", "u16be"}}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

}  // namespace

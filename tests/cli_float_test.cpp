// Float samples (-e f32): the WAV layout a standard reader takes (format 3 with
// its fact chunk), raw data that is the WAV's data, values that are the 16-bit
// conversion before it clips and truncates, and no volume choice, since floats
// do not clip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/recorder.h"
#include "tools/fixtures/midi_writer.h"

namespace {

// Ticks per quarter note. With the tempo of 500000 microseconds per quarter used below, 2 * TPQ =
// 960 ticks last one second.
constexpr int TPQ = 480;

// `notes` equal notes at once on their own channels for a second.
std::vector<uint8_t> chord_song(int notes, int velocity) {
    // At most 15 notes fit: channel 9, the General MIDI drum channel, is stepped over, so c = 8
    // plays on channel 8, c = 9 on channel 10 and c = 14 on channel 15, the last one MIDI has.
    MidiTrack track;
    track.tempo(0, 500000);
    for (int c = 0; c < notes; ++c) track.program(0, c < 9 ? c : c + 1, 0).note_on(0, c < 9 ? c : c + 1, 60, velocity);
    track.note_off(2 * TPQ, 0, 60).end();
    return build_midi_file(0, TPQ, {track});
}

// A file that cannot be opened gives an empty vector and no error, so callers check the size or
// the exit status of the program first. Binary mode keeps Windows from translating line ends
// inside sample data.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifndef _WIN32
std::string file_text(const std::string& path) {
    std::vector<uint8_t> bytes = file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}
#endif

// Reads a little-endian number whatever the byte order of the host. The top byte is widened to
// unsigned before the shift, because 0x80 or more moved up by 24 does not fit a signed int. The
// index is not checked: at + 3 must lie inside the vector.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Builds each value from its little-endian bytes and copies the bits over, which needs no aligned
// input and breaks no aliasing rule. The bytes 00 00 80 3F become 0x3F800000, which is 1.0. One to
// three bytes left over at the end are dropped.
std::vector<float> floats_of(const uint8_t* bytes, size_t size) {
    std::vector<float> values(size / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint32_t bits = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                              static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}

// One layout to render. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores. The rate stays text because it goes straight onto the command
// line.
struct FloatCase {
    const char* name;
    int notes;
    bool mono;
    const char* rate;
};

// Each test renders the same chord through the real program, in a temporary directory of its own,
// and then reads back the files it wrote.
class CliFloatTest : public ::testing::TestWithParam<FloatCase> {
protected:
    void SetUp() override {
        write_sine_configuration(dir.path());
        dir.write("song.mid", chord_song(GetParam().notes, 127));
    }

    // Puts the options shared by the runs before the caller's own and the song last. File names
    // are relative, so they resolve in the temporary directory. Callers must check the status
    // themselves.
    ProgramRun run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", "test.cfg", "-r", GetParam().rate});
        if (GetParam().mono) args.push_back("-m");
        args.push_back("song.mid");
        return run_sonivera_program(dir.path(), args, "", isolated_environment(dir.path()));
    }

    TempDir dir;
};

TEST_P(CliFloatTest, WavIsIeeeFloatWithAFactChunkAndTheSixteenBitRuleGivesTheSixteenBitRender) {
    ProgramRun f = run({"-e", "f32", "-o", "float.wav"});
    ASSERT_EQ(f.status, 0) << f.err;
    // The volume is fixed at 45, the one the float render uses when none is given. Left to choose,
    // the 16-bit run could settle on another volume to avoid clipping, and the two files would no
    // longer match value for value.
    ProgramRun s = run({"-g", "45", "-o", "short.wav"});
    ASSERT_EQ(s.status, 0) << s.err;
    const std::vector<uint8_t> wav = file_bytes(dir.file("float.wav"));
    // The header is 58 bytes: 12 for RIFF and WAVE, 8 + 18 for the fmt chunk, 8 + 4 for fact and 8
    // for the data chunk's own header. The unchecked reads below depend on this assertion.
    ASSERT_GE(wav.size(), 58u);
    const uint16_t channels = GetParam().mono ? 1 : 2;
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out the eight bytes of its own tag and length.
    EXPECT_EQ(u32(wav, 4), wav.size() - 8);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    // The 16 bytes of plain PCM plus a two-byte extension length, which is checked to be zero at
    // offset 36.
    EXPECT_EQ(u32(wav, 16), 18u);
    EXPECT_EQ(u16(wav, 20), 3);  // IEEE float
    EXPECT_EQ(u16(wav, 22), channels);
    EXPECT_EQ(u32(wav, 24), static_cast<uint32_t>(std::atoi(GetParam().rate)));
    // Bytes per second: 44100 frames of two 4-byte values give 352800 for the loud stereo case.
    EXPECT_EQ(u32(wav, 28), u32(wav, 24) * 4u * channels);
    EXPECT_EQ(u16(wav, 32), 4 * channels);
    EXPECT_EQ(u16(wav, 34), 32);
    EXPECT_EQ(u16(wav, 36), 0);
    EXPECT_EQ(std::string(wav.begin() + 38, wav.begin() + 42), "fact");
    EXPECT_EQ(u32(wav, 42), 4u);
    EXPECT_EQ(std::string(wav.begin() + 50, wav.begin() + 54), "data");
    const uint32_t data = u32(wav, 54);
    // The samples run to the end of the file, with no chunk after them. This also keeps the reads
    // from wav.data() + 58 within the vector.
    ASSERT_EQ(data, wav.size() - 58);
    // The fact chunk counts frames and not single values, so a stereo file has half as many as it
    // has floats.
    EXPECT_EQ(u32(wav, 46), data / (4u * channels));  // frames

    const std::vector<float> values = floats_of(wav.data() + 58, data);
    const WavInfo sixteen = read_wav(dir.file("short.wav"));
    ASSERT_EQ(sixteen.data.size(), 2 * values.size());
    size_t beyond_full_scale = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // The conversion takes the floor and does not round: 0.00005 scales to 1.6384 and gives 1,
        // while -0.00005 gives -2. The clamp then holds the result in range, so exactly 1.0 scales
        // to 32768 and ends at 32767.
        const double scaled = std::floor(static_cast<double>(values[i]) * 32768.0);
        const auto rule = static_cast<int32_t>(std::fmax(-32768.0, std::fmin(32767.0, scaled)));
        // The two bytes are joined low byte first, and the cast to int16_t brings the sign back.
        const auto want = static_cast<int16_t>(sixteen.data[2 * i] | sixteen.data[2 * i + 1] << 8);
        ASSERT_EQ(rule, want) << "value " << i << " is " << values[i];
        beyond_full_scale += std::fabs(values[i]) > 1.0f;
    }
    // The loud chord clips at 16 bits; its floats go past full scale instead.
    EXPECT_EQ(beyond_full_scale > 0, GetParam().notes > 8) << beyond_full_scale;
    // Only the 15-note cases have more than 8 notes, so they must report clipping in the 16-bit
    // run, and the quiet one must not. The float run stays silent about it in both.
    EXPECT_EQ(s.err.find("samples clipped") != std::string::npos, GetParam().notes > 8) << s.err;
    EXPECT_EQ(f.err.find("clipped"), std::string::npos) << f.err;
}

TEST_P(CliFloatTest, RawFloatsAreTheWavData) {
    ASSERT_EQ(run({"-e", "f32", "-o", "float.wav"}).status, 0);
    ProgramRun raw = run({"-e", "f32", "-o", "float.raw"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    const std::vector<uint8_t> wav = file_bytes(dir.file("float.wav"));
    const std::vector<uint8_t> bare = file_bytes(dir.file("float.raw"));
    // Without this check, a raw file with nothing in it would match a WAV that has a header and no
    // samples.
    ASSERT_GT(bare.size(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 58, wav.end()), bare);
}

#ifndef _WIN32  // the reader is the build host's sox, a Linux program
// Goes through sox twice: once to convert the file to bare floats that can be compared with ours,
// and once with --i, which prints what sox understood from the header.
TEST_P(CliFloatTest, AStandardReaderReadsTheFloatWav) {
    ASSERT_EQ(run({"-e", "f32", "-o", "float.wav"}).status, 0);
    ProgramRun sox = run_program("/usr/bin/sox", dir.path(), {"float.wav", "-t", "f32", "sox.f32"});
    ASSERT_EQ(sox.status, 0) << "sox (Debian package sox) could not read the file: " << sox.err;
    ProgramRun info = run_program("/usr/bin/sox", dir.path(), {"--i", "float.wav"});
    ASSERT_EQ(info.status, 0) << info.err;
    const std::string told = file_text(info.out_path);
    // These strings follow the layout of sox's own report, padding before the colons included, so
    // a sox that prints it differently fails here although the WAV is fine.
    EXPECT_NE(told.find("32-bit Floating Point PCM"), std::string::npos) << told;
    EXPECT_NE(told.find(std::string("Channels       : ") + (GetParam().mono ? "1" : "2")), std::string::npos) << told;
    EXPECT_NE(told.find(std::string("Sample Rate    : ") + GetParam().rate), std::string::npos) << told;
    // sox carries samples in 32-bit integers inside: the last bits of a float may
    // go, and values past full scale come back at full scale.
    const std::vector<uint8_t> wav = file_bytes(dir.file("float.wav"));
    const std::vector<float> ours = floats_of(wav.data() + 58, wav.size() - 58);
    const std::vector<uint8_t> read = file_bytes(dir.file("sox.f32"));
    const std::vector<float> theirs = floats_of(read.data(), read.size());
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_NEAR(theirs[i], std::fmax(-1.0f, std::fmin(1.0f, ours[i])), 1e-6) << "value " << i;
}
#endif

// The -v is needed for the volume line to be printed. Floats have no clipping to avoid, so the
// volume stays at 45 with no option or with auto, and an explicit number is used as it is.
TEST_P(CliFloatTest, FloatsAreRenderedOnceAtTheVolumeGiven) {
    struct VolumeCase {
        std::vector<std::string> args;
        const char* told;
    };
    const VolumeCase cases[] = {
        {{}, "song.mid: volume 45 (float samples do not clip)"},
        {{"--volume=auto"}, "song.mid: volume 45 (float samples do not clip)"},
        {{"-g", "300"}, "song.mid: volume 300 (as set)"},
    };
    for (const VolumeCase& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-v", "-e", "f32", "-o", "float.wav"});
        ProgramRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
        size_t renders = 0;
        // Each render prints its playing time once, so counting the phrase counts the renders. A
        // trial pass to measure the peak would show up as a second one. The search resumes one
        // character further on, or it would find the same place for ever.
        for (size_t at = r.err.find("Playing time:"); at != std::string::npos; at = r.err.find("Playing time:", at + 1))
            ++renders;
        EXPECT_EQ(renders, 1u) << r.err;
    }
}

// The cases cover stereo and mono, three rates, and both sides of the clipping limit. The last
// argument names each test after its case in place of a number.
INSTANTIATE_TEST_SUITE_P(Layouts, CliFloatTest,
                         ::testing::Values(FloatCase{"loud_stereo", 15, false, "44100"},
                                           FloatCase{"quiet_stereo", 2, false, "22050"},
                                           FloatCase{"loud_mono", 15, true, "48000"}),
                         [](const ::testing::TestParamInfo<FloatCase>& info) { return std::string(info.param.name); });

// With no -o the output would go to the sound card, and the program has to refuse with status 2
// and say which option is at odds.
TEST(CliFloatRefusal, TheSoundCardTakesNoFloats) {
    TempDir dir;
    dir.write("song.mid", chord_song(1, 100));
    ProgramRun r = run_sonivera_program(dir.path(), {"-e", "f32", "song.mid"}, "", isolated_environment(dir.path()));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("-e f32 needs file output"), std::string::npos) << r.err;
}

}  // namespace

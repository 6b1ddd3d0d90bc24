// The sonivera program seen from outside: files it writes, its exit statuses,
// its messages, and its batch, progress, time-limit and interrupt behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/build_paths.h"
#include "cli_runner.h"
#include "support/recorder.h"
#include "tools/fixtures/midi_writer.h"
#include "tools/fixtures/patch_writer.h"

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Renders that pass no -r have this many frames a second. Expected sizes follow from it: a 16-bit
// stereo frame has 4 bytes, so four seconds are 176400 frames or 705600 bytes.
constexpr int32_t RATE = 44100;
constexpr int32_t TPQ = 480;  // at the default tempo a quarter lasts half a second

// A format 1 song: a tempo track and one track of notes of `quarters` length
// each, one after the other, on `channel` with `program`.
std::vector<uint8_t> song(int32_t notes, int32_t quarters, int channel = 0, int program = 0, int first_note = 60) {
    // The tempo track states the default tempo outright: 500000 microseconds a quarter.
    MidiTrack tempo;
    tempo.tempo(0, 500000).end();
    MidiTrack track;
    track.program(0, channel, program);
    // The note-on has no delta and the note-off carries the whole length, so each note starts on
    // the tick where the one before ends. song(2, 2) has notes at ticks 0 to 960 and 960 to 1920,
    // two seconds in all. Pitches start again at first_note after twelve notes.
    for (int32_t i = 0; i < notes; ++i)
        track.note_on(0, channel, first_note + i % 12, 100).note_off(static_cast<uint32_t>(quarters * TPQ), channel, first_note + i % 12);
    track.end();
    return build_midi_file(1, TPQ, {tempo, track});
}

// GoogleTest builds a new fixture object for each test, so dir is a new TempDir every time and
// SetUp fills it again. Tests name their files relative to it on the command line and read the
// results back through dir.file().
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_sine_configuration(dir.path());
        dir.write("song.mid", song(2, 2));  // two notes of one second each
    }

    // `input` is the path of a file to serve as standard input, not the text itself. `env` is
    // taken by value because the isolating entries are added to it.
    ProgramRun run(const std::vector<std::string>& args, const std::string& input = "",
                   std::vector<std::string> env = {}) {
        const std::vector<std::string> isolated = isolated_environment(dir.path());
        // The isolating entries go in front, so a variable that a test sets itself, such as
        // SONIVERA_CONFIG, stays the later entry if both lists have it.
        env.insert(env.begin(), isolated.begin(), isolated.end());
        return run_sonivera_program(dir.path(), args, input, env);
    }

    std::string read_text(const std::string& name) {
        std::vector<uint8_t> b = read_file_bytes(dir.file(name));
        return std::string(b.begin(), b.end());
    }

    TempDir dir;
};

TEST_F(CliTest, WavHoldsTheSongAndTheTwoSecondTailInWholeFrames) {
    ProgramRun r = run({"-c", "test.cfg", "-o", "out.wav", "song.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    WavInfo w = read_wav(dir.file("out.wav"));
    ASSERT_TRUE(w.valid);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, static_cast<uint32_t>(RATE));
    EXPECT_EQ(w.bits, 16);
    // Two notes of one second, then the tail of two seconds: 176400 frames, so 705600 bytes of
    // data.
    const uint32_t frames = 2 * RATE + 2 * RATE;
    EXPECT_EQ(w.data_size, frames * 4);
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 gives the 36 added
    // here.
    EXPECT_EQ(w.riff_size, w.data_size + 36);
    // The size field in the header is held against the bytes that really follow it.
    EXPECT_EQ(w.data.size(), w.data_size);
    EXPECT_GT(rms_16bit(w, 0, RATE), 100.0);  // the patch sounds
}

TEST_F(CliTest, StandardInputAndOutputCarryTheSameAudio) {
    ASSERT_EQ(run({"-c", "test.cfg", "-o", "file.wav", "song.mid"}).status, 0);
    // The first "-" is the output, the last one the input; the song's path is what the harness
    // feeds to standard input.
    ProgramRun piped = run({"-c", "test.cfg", "-o", "-", "-"}, dir.file("song.mid"));
    ASSERT_EQ(piped.status, 0) << piped.err;
    WavInfo file = read_wav(dir.file("file.wav"));
    WavInfo out = read_wav(piped.out_path);
    ASSERT_TRUE(out.valid);
    // A header sent down a stream goes out before the length is known and cannot be corrected
    // later, so both size fields must hold the largest 32-bit value. The comparison is therefore
    // of the audio data, not of whole files.
    EXPECT_EQ(out.riff_size, 0xFFFFFFFFu);
    EXPECT_EQ(out.data_size, 0xFFFFFFFFu);
    EXPECT_EQ(out.data, file.data);
}

TEST_F(CliTest, ARiffMidiFilePlaysAsTheMidiFileInside) {
    dir.write("song.rmi", riff_midi_file(read_file_bytes(dir.file("song.mid")), true));
    ASSERT_EQ(run({"-c", "test.cfg", "-o", "mid.wav", "song.mid"}).status, 0);
    const std::vector<uint8_t> expected = read_wav(dir.file("mid.wav")).data;
    // Without this check, renders that all came out empty would compare equal and pass.
    ASSERT_FALSE(expected.empty());
    ProgramRun to_file = run({"-c", "test.cfg", "-o", "rmi.wav", "song.rmi"});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(read_wav(dir.file("rmi.wav")).data, expected);
    // An input from standard input has no name to derive an output name from; in a directory its
    // file is called stdin.wav.
    ProgramRun piped = run({"-c", "test.cfg", "-o", "out/", "-"}, dir.file("song.rmi"));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(read_wav(dir.file("out/stdin.wav")).data, expected);
}

TEST_F(CliTest, RateMonoAndEncodingReachTheFile) {
    ProgramRun r = run({"-c", "test.cfg", "-r", "22050", "-m", "-e", "u8", "-o", "out.wav", "song.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    WavInfo w = read_wav(dir.file("out.wav"));
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 22050u);
    EXPECT_EQ(w.bits, 8);
    // Four seconds of one channel at one byte a sample: 88200 bytes.
    EXPECT_EQ(w.data_size, 4u * 22050);
}

TEST_F(CliTest, RawOutputIsChosenByTheNameAndHasNoHeader) {
    // The upper-case extension shows that the choice by name does not depend on case.
    ProgramRun r = run({"-c", "test.cfg", "-o", "OUT.PCM", "song.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Exactly four seconds of frames: even one header byte would make the file larger.
    EXPECT_EQ(fs::file_size(dir.file("OUT.PCM")), 4u * RATE * 4);
    // An explicit -t wins over the extension: big.wav holds bare samples in spite of its name,
    // which is why it is read as plain bytes below and little.wav as a WAV.
    ASSERT_EQ(run({"-c", "test.cfg", "-t", "raw", "-e", "s16be", "-o", "big.wav", "song.mid"}).status, 0);
    ASSERT_EQ(run({"-c", "test.cfg", "-o", "little.wav", "song.mid"}).status, 0);
    std::vector<uint8_t> big = read_file_bytes(dir.file("big.wav"));
    std::vector<uint8_t> little = read_wav(dir.file("little.wav")).data;
    ASSERT_EQ(big.size(), little.size());
    // Each 16-bit sample must have its two bytes swapped between the files. The assertions stop at
    // the first mismatch, so a wrong order does not print a message for every sample.
    for (size_t i = 0; i + 1 < big.size(); i += 2) {
        ASSERT_EQ(big[i], little[i + 1]) << i;
        ASSERT_EQ(big[i + 1], little[i]) << i;
    }
}

TEST_F(CliTest, SeveralFilesIntoADirectoryAreNamedAfterTheirInputs) {
    dir.write("second.mid", song(1, 2));
    ProgramRun r = run({"-c", "test.cfg", "song.mid", "second.mid", "-o", "renders/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_wav(dir.file("renders/song.wav")).valid);
    // One note of a second and the two-second tail.
    EXPECT_EQ(read_wav(dir.file("renders/second.wav")).data_size, 3u * RATE * 4);
    EXPECT_NE(r.err.find("2 rendered, 0 failed, 0 skipped"), std::string::npos) << r.err;
}

TEST_F(CliTest, AFileThatFailsGivesStatusOneAndTheOthersAreRendered) {
    // The file starts with the right four letters, so it has to be refused for what follows them.
    dir.write("broken.mid", std::string("MThd but not really"));
    // The two bad inputs come before the good one, so song.wav can exist only if the batch goes on
    // after a failure.
    ProgramRun r = run({"-c", "test.cfg", "-o", dir.path() + "/", "missing.mid", "broken.mid", "song.mid"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(read_wav(dir.file("song.wav")).valid);
    EXPECT_FALSE(fs::exists(dir.file("missing.wav")));
    EXPECT_FALSE(fs::exists(dir.file("broken.wav")));
    EXPECT_NE(r.err.find("missing.mid"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 rendered, 2 failed, 0 skipped"), std::string::npos) << r.err;
}

TEST_F(CliTest, UsageErrorsGiveStatusTwoAndAHint) {
    // In order: no arguments, a rate that is refused, an unknown option, two inputs for one output
    // file, the device type together with an output file, and several jobs with a single output
    // file.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--rate=100", "song.mid"},
        {"--frobnicate", "song.mid"},
        {"-o", "one.wav", "song.mid", "song.mid"},
        {"-t", "device", "-o", "x.wav", "song.mid"},
        {"-j", "2", "-o", "x.wav", "song.mid"},
    };
    for (const auto& args : cases) {
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("Try 'sonivera --help'"), std::string::npos) << r.err;
        // Exactly two lines, the error and the hint, so neither the full help text nor a second
        // error may appear.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    // The case with two inputs must be refused before its output is created.
    EXPECT_FALSE(fs::exists(dir.file("one.wav")));
}

TEST_F(CliTest, MissingNamedConfigurationFailsMissingDefaultDoesNot) {
    ProgramRun named = run({"-c", "nowhere.cfg", "-o", "a.wav", "song.mid"});
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.err.find("nowhere.cfg"), std::string::npos) << named.err;
    // This run has no -c; the variable leads it to test.cfg. The loudness check shows that the
    // patch was really loaded, which the exit status alone would not.
    ProgramRun found = run({"-o", "b.wav", "song.mid"},
                           "", {"SONIVERA_CONFIG=" + dir.file("test.cfg")});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_GT(rms_16bit(read_wav(dir.file("b.wav")), 0, RATE), 100.0);
}

TEST_F(CliTest, VerboseSaysWhichConfigurationIsUsed) {
    ProgramRun r = run({"-v", "-o", "a.wav", "song.mid"}, "", {"SONIVERA_CONFIG=" + dir.file("test.cfg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Configuration: " + dir.file("test.cfg")), std::string::npos) << r.err;
    // The same run without -v must write nothing at all to standard error.
    ProgramRun quiet = run({"-o", "a.wav", "song.mid"}, "", {"SONIVERA_CONFIG=" + dir.file("test.cfg")});
    EXPECT_EQ(quiet.err, "");
}

TEST_F(CliTest, ConfigurationInTheCurrentDirectoryIsFound) {
    // Neither -c nor SONIVERA_CONFIG is given here, so the copy under the name sonivera.cfg is
    // what the program has to find.
    dir.write("sonivera.cfg", read_text("test.cfg"));
    ProgramRun r = run({"-v", "-o", "a.wav", "song.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("sonivera.cfg"), std::string::npos) << r.err;
    EXPECT_GT(rms_16bit(read_wav(dir.file("a.wav")), 0, RATE), 100.0);
}

TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
    ProgramRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    std::vector<uint8_t> out = read_file_bytes(help.out_path);
    std::string text(out.begin(), out.end());
    EXPECT_NE(text.find("Usage: sonivera"), std::string::npos);
    EXPECT_NE(text.find("--skip-existing"), std::string::npos);
    ProgramRun version = run({"-V"});
    EXPECT_EQ(version.status, 0);
    out = read_file_bytes(version.out_path);
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the program's name and a space.
    EXPECT_EQ(std::string(out.begin(), out.end()).rfind("sonivera ", 0), 0u);
}

TEST_F(CliTest, ManualPageListsEveryOptionOfTheHelp) {
    ProgramRun help = run({"--help"});
    std::vector<uint8_t> out = read_file_bytes(help.out_path);
    std::string text(out.begin(), out.end());
    std::ifstream page(std::string(SONIVERA_SOURCE_DIR) + "/cli/sonivera.1");
    std::stringstream manual;
    manual << page.rdbuf();
    // Options appear in the page with the dashes escaped for troff.
    std::string page_text = manual.str();
    size_t at = 0;
    int32_t options = 0;
    // Each "--" in the help starts a candidate, and the search goes on from the end of the word.
    // If the help ends with an option, `end` is npos, the rest of the text is taken as its name,
    // and the next find stops the loop.
    while ((at = text.find("--", at)) != std::string::npos) {
        // Stopping at "=" drops the value: an entry written as --rate=HZ would be looked up as
        // "rate".
        size_t end = text.find_first_of("= \r\n", at);  // Windows ends lines with "\r\n"
        std::string option = text.substr(at + 2, end - at - 2);
        at = end;
        // A bare "--" gives an empty name, and a mention of --help inside quotes keeps its closing
        // quote; neither is an option to look up.
        if (option.empty() || option == "help'") continue;
        ++options;
        std::string escaped = "\\-\\-";
        // Inner dashes are escaped as well: skip-existing is looked for as \-\-skip\-existing.
        for (char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(page_text.find(escaped), std::string::npos) << option;
    }
    // Guards against passing with nothing compared, as when the help text is empty. Options
    // mentioned twice count twice.
    EXPECT_GE(options, 30);
}

TEST_F(CliTest, ProgressOnlyWhenAskedOrOnATerminal) {
    ProgramRun plain = run({"-c", "test.cfg", "-o", "a.wav", "song.mid"});
    EXPECT_EQ(plain.err, "");  // standard error is a file here, not a terminal
    ProgramRun always = run({"--progress=always", "-c", "test.cfg", "-o", "a.wav", "song.mid"});
    EXPECT_NE(always.err.find("song.mid"), std::string::npos) << always.err;
    EXPECT_NE(always.err.find("%"), std::string::npos) << always.err;
    EXPECT_NE(always.err.find("x"), std::string::npos) << always.err;
    // The line is cleared at the end: the last thing written is a carriage return.
    ASSERT_FALSE(always.err.empty());
    EXPECT_EQ(always.err.back(), '\r');
    ProgramRun never = run({"--progress=never", "-c", "test.cfg", "-o", "a.wav", "song.mid"});
    EXPECT_EQ(never.err, "");
}

TEST_F(CliTest, MaxTimeCutsAtTheExactFrameAndSaysTheTimeAsGiven) {
    dir.write("long.mid", song(20, 2));  // 20 seconds
    // The limit is kept as text because the warning must repeat it exactly as it was typed, while
    // `frames` is the rate times that limit.
    struct Case {
        const char* rate;
        const char* limit;
        uint32_t frames;
    };
    // 4000 x 0.01 = 40, 44100 x 1.5 = 66150 and 44100 x 0.5 = 22050 frames. 0.01 has no exact
    // binary form, and 40 frames is so short that a cut rounded to larger blocks would miss it.
    const Case cases[] = {{"4000", "0.01", 40}, {"44100", "1.5", 66150}, {"44100", "0.5", 22050}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " Hz, " + c.limit + " s");
        ProgramRun full = run({"-c", "test.cfg", "-r", c.rate, "-o", "full.wav", "long.mid"});
        ASSERT_EQ(full.status, 0) << full.err;
        ProgramRun r = run({"-c", "test.cfg", "-r", c.rate, std::string("--max-time=") + c.limit, "-o", "cut.wav",
                            "long.mid"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("long.mid: cut after ") + c.limit + " seconds (--max-time)"),
                  std::string::npos)
            << r.err;
        WavInfo cut = read_wav(dir.file("cut.wav"));
        EXPECT_EQ(cut.data_size, c.frames * 4);
        EXPECT_EQ(cut.data.size(), c.frames * 4);
        EXPECT_EQ(cut.riff_size, cut.data_size + 36);
        // The cut render is the start of the whole one, byte for byte.
        const std::vector<uint8_t> whole = read_wav(dir.file("full.wav")).data;
        // std::equal below takes no end for `whole` and would read past it if the full render were
        // the shorter one.
        ASSERT_GE(whole.size(), cut.data.size());
        EXPECT_TRUE(std::equal(cut.data.begin(), cut.data.end(), whole.begin()));
    }
    // A song shorter than the limit is not touched.
    ProgramRun short_song = run({"-c", "test.cfg", "--max-time=10", "-o", "b.wav", "song.mid"});
    // The song lasts four seconds with its tail, under the limit of ten, so there must be no
    // warning either.
    EXPECT_EQ(short_song.err, "");
    EXPECT_EQ(read_wav(dir.file("b.wav")).data_size, 4u * RATE * 4);
}

// The N of "INPUT: N samples clipped", or -1 when there is no such warning.
int64_t clipped_count_in(const std::string& err, const std::string& input) {
    const std::string prefix = input + ": ";
    const std::string suffix = " samples clipped";
    // The first such warning in `err` is the one looked at, so with several clipping inputs the
    // result may be -1 for a later one.
    const size_t end = err.find(suffix);
    if (end == std::string::npos) return -1;
    // Searching backwards from the suffix takes the nearest mention of the input, so an earlier
    // message about the same file does not get in the way.
    const size_t start = err.rfind(prefix, end);
    if (start == std::string::npos) return -1;
    // For "song.mid: 12 samples clipped" the prefix has 10 characters, start is 0 and end is 12,
    // which leaves the 2 characters "12". stoll throws if no number stands there.
    return std::stoll(err.substr(start + prefix.size(), end - start - prefix.size()));
}

// Counts the elements equal to either value, reading them in the byte order of the machine. An
// incomplete element at the end is ignored, and empty data gives 0.
template <typename Element>
int64_t count_elements(const std::vector<uint8_t>& data, Element a, Element b) {
    int64_t count = 0;
    for (size_t i = 0; i + sizeof(Element) <= data.size(); i += sizeof(Element)) {
        Element v;
        // Copied rather than cast, since a byte buffer may not be read through a pointer to
        // another type.
        std::memcpy(&v, data.data() + i, sizeof v);
        count += v == a || v == b;
    }
    return count;
}

TEST_F(CliTest, ClippingIsReportedWithTheExactCount) {
    // The list ends with "-o" on purpose: each run appends its own output name as the last
    // argument.
    const std::vector<std::string> loud = {"-c", "test.cfg", "--volume=800", "song.mid", "-o"};
    std::vector<std::string> args = loud;
    args.push_back("s16.wav");
    ProgramRun s16 = run(args);
    ASSERT_EQ(s16.status, 0) << s16.err;
    const int64_t clipped = clipped_count_in(s16.err, "song.mid");
    ASSERT_GT(clipped, 0) << s16.err;
    // Every clipped value ends at full scale, but not every full-scale value clipped.
    const WavInfo wav16 = read_wav(dir.file("s16.wav"));
    EXPECT_LE(clipped, count_elements<int16_t>(wav16.data, 32767, -32768));

    // Full scale is the same mix level in every format, so the same values clip
    // whatever the encoding; only the width of the full-scale band differs.
    const std::vector<std::vector<std::string>> encodings = {
        {"-e", "u8", "u8.wav"}, {"-t", "raw", "-e", "s8", "s8.raw"}, {"-t", "raw", "-e", "ulaw", "ulaw.raw"},
        {"-t", "raw", "-e", "u16be", "u16be.raw"}};
    for (const std::vector<std::string>& encoding : encodings) {
        SCOPED_TRACE(encoding.back());
        // The last entry of an encoding is its output name. It is held back here and added after
        // the "-o" that ends `loud`, so the s8 run reads: -t raw -e s8, the common options,
        // s8.raw.
        args.assign(encoding.begin(), encoding.end() - 1);
        args.insert(args.end(), loud.begin(), loud.end());
        args.push_back(encoding.back());
        ProgramRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(clipped_count_in(r.err, "song.mid"), clipped) << r.err;
    }
    // In 8-bit output many unclipped values land on full scale too: counting the
    // extremes of the converted data would say more than clipped.
    EXPECT_GT(count_elements<uint8_t>(read_wav(dir.file("u8.wav")).data, 0, 255), clipped);

    // The counterpart at low volume: where nothing clips, there must be no warning rather than one
    // with a count of 0.
    ProgramRun soft = run({"-c", "test.cfg", "--volume=20", "-o", "b.wav", "song.mid"});
    ASSERT_EQ(soft.status, 0) << soft.err;
    EXPECT_EQ(soft.err.find("clipped"), std::string::npos) << soft.err;
}

TEST_F(CliTest, InputsOfTheSameNameDoNotOverwriteEachOthersOutput) {
    for (const char* sub : {"a", "b", "c"}) fs::create_directories(dir.file(sub));
    dir.write("a/song.mid", song(2, 2));  // 2 seconds and the tail
    dir.write("b/song.mid", song(1, 2));  // 1 second and the tail
    dir.write("c/song.mid", song(3, 2));
    dir.write("other.mid", song(1, 1));
    // With two jobs the songs may finish in another order, yet the output must still belong to the
    // input named first on the command line.
    for (const std::string jobs : {"1", "2"}) {
        SCOPED_TRACE("jobs " + jobs);
        const std::string out = "out" + jobs + "/";
        ProgramRun r = run({"-c", "test.cfg", "-j", jobs, "-o", out, "a/song.mid", "b/song.mid", "other.mid",
                            "c/song.mid"});
        EXPECT_EQ(r.status, 1) << r.err;
        // The length tells whose render this is: a/song.mid gives four seconds with its tail,
        // b/song.mid would give three and c/song.mid five.
        EXPECT_EQ(read_wav(dir.file(out + "song.wav")).data_size, 4u * RATE * 4);
        EXPECT_TRUE(read_wav(dir.file(out + "other.wav")).valid);
        for (const std::string later : {"b/song.mid", "c/song.mid"})
            EXPECT_NE(r.err.find(later + ": output " + out + "song.wav is already the output of a/song.mid"),
                      std::string::npos)
                << r.err;
        size_t reports = 0;
        // Counts the messages, moving one character past each match: one for b and one for c, with
        // no repeats.
        for (size_t at = r.err.find("is already the output"); at != std::string::npos;
             at = r.err.find("is already the output", at + 1))
            ++reports;
        EXPECT_EQ(reports, 2u) << r.err;
        EXPECT_NE(r.err.find("2 rendered, 2 failed, 0 skipped"), std::string::npos) << r.err;
    }
}

TEST_F(CliTest, JobsDoNotChangeTheBytes) {
    std::vector<std::string> inputs;
    for (int32_t i = 0; i < 7; ++i) {
        std::string name = "s" + std::to_string(i) + ".mid";
        // Lengths and pitches vary so that outputs swapped between jobs would show: file 1 has two
        // notes of two quarters from note 53, file 6 one note of one quarter from note 68.
        dir.write(name, song(1 + i % 3, 1 + i % 2, 0, 0, 50 + 3 * i));
        inputs.push_back(name);
    }
    std::vector<std::string> one = {"-c", "test.cfg", "-o", "one/", "-j", "1"};
    std::vector<std::string> four = {"-c", "test.cfg", "-o", "four/", "-j", "4"};
    one.insert(one.end(), inputs.begin(), inputs.end());
    four.insert(four.end(), inputs.begin(), inputs.end());
    ProgramRun r1 = run(one);
    ProgramRun r4 = run(four);
    ASSERT_EQ(r1.status, 0) << r1.err;
    ASSERT_EQ(r4.status, 0) << r4.err;
    EXPECT_NE(r4.err.find("7 rendered, 0 failed, 0 skipped"), std::string::npos) << r4.err;
    for (int32_t i = 0; i < 7; ++i) {
        std::string name = "s" + std::to_string(i) + ".wav";
        std::vector<uint8_t> a = read_file_bytes(dir.file("one/" + name));
        // More than the 44 bytes of a WAV header, so two empty or missing files cannot count as
        // equal.
        ASSERT_GT(a.size(), 44u) << name;
        EXPECT_EQ(a, read_file_bytes(dir.file("four/" + name))) << name;
    }
}

TEST_F(CliTest, JobsReportAFailedFile) {
    // The failing input stands between two good names, so the job threads have to carry on around
    // it and still report status 1.
    ProgramRun r = run({"-c", "test.cfg", "-o", "out/", "-j", "3", "song.mid", "missing.mid", "song.mid"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(read_wav(dir.file("out/song.wav")).valid);
}

TEST_F(CliTest, SkipExistingLeavesOutputsThatAreThere) {
    dir.write("second.mid", song(1, 2));
    fs::create_directories(dir.file("out"));
    // The text is not a WAV: the file's presence alone decides whether to skip, not what it holds.
    dir.write("out/song.wav", std::string("keep me"));
    // "out" has no trailing slash here; it counts as a directory because it already exists.
    ProgramRun r = run({"-c", "test.cfg", "--skip-existing", "-o", "out", "song.mid", "second.mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text("out/song.wav"), "keep me");
    EXPECT_TRUE(read_wav(dir.file("out/second.wav")).valid);
    EXPECT_NE(r.err.find("1 rendered, 0 failed, 1 skipped"), std::string::npos) << r.err;
    // Without the option the file is rendered again.
    ASSERT_EQ(run({"-c", "test.cfg", "-o", "out", "song.mid", "second.mid"}).status, 0);
    EXPECT_TRUE(read_wav(dir.file("out/song.wav")).valid);
}

TEST_F(CliTest, QuietHidesWarningsButNotErrors) {
    // The volume is the one that brings clipping warnings in the clipping test, so their absence
    // here is due to -q.
    ProgramRun r = run({"-q", "-c", "test.cfg", "--volume=800", "-o", "out/", "song.mid", "missing.mid"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
    // The closing summary of a batch is hidden too, while the error for the missing file stays.
    EXPECT_EQ(r.err.find("rendered,"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.mid"), std::string::npos) << r.err;
}

// Drums only: the melodic program has no patch, drum note 60 of drum set 0 has
// one, so a note is heard exactly when its channel is a drum channel.
class DrumChannelTest : public CliTest {
protected:
    void SetUp() override {
        // The base must run first: it provides sine.pat, which drums.cfg refers to.
        CliTest::SetUp();
        dir.write("drums.cfg", "dir " + dir.path() + "\ndrumset 0\n60 sine.pat\n");
    }

    // A note on MIDI channel 3 (2 inside), optionally after a GS message that
    // makes that channel's part melodic again.
    void write_song(bool gs_melodic_message) {
        MidiTrack track;
        // GS part 3 is MIDI channel 3.
        if (gs_melodic_message) track.sysex(0, gs_rhythm_part(3, false));
        // Channels count from 0 in the writer's note calls, so 2 here and part 3 in the message
        // above mean the same channel. The message comes earlier in the track, so it is in force
        // when the note starts.
        track.note_on(0, 2, 60, 100).note_off(TPQ, 2, 60).end();
        dir.write("song3.mid", build_midi_file(0, TPQ, {track}));
    }

    // Renders song3.mid with the extra options and returns the level of its start. write_song must
    // have run before. Each call replaces d.wav.
    double loudness(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-c", "drums.cfg", "-o", "d.wav"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("song3.mid");
        ProgramRun r = run(args);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function that returns one.
        EXPECT_EQ(r.status, 0) << r.err;
        // A quarter of a second, 11025 frames, lies well inside the half-second note, so release
        // and tail do not affect the level.
        return rms_16bit(read_wav(dir.file("d.wav")), 0, RATE / 4);
    }
};

TEST_F(DrumChannelTest, DrumChannelListHoldsForEveryFileWithAndWithoutTheGsCheck) {
    write_song(false);
    // Channel 3 is melodic by default and its program has no patch: silence.
    EXPECT_LT(loudness({}), 1.0);
    EXPECT_GT(loudness({"--drum-channel=3"}), 100.0);
    EXPECT_GT(loudness({"--drum-channel=3", "--no-gs-drums"}), 100.0);
    EXPECT_LT(loudness({"--drum-channel=0"}), 1.0);
    // A negative number takes a channel out of the list again, so 3,-3 leaves channel 3 melodic.
    EXPECT_LT(loudness({"--drum-channel=3,-3"}), 1.0);
    // Muting wins over being a drum channel.
    EXPECT_LT(loudness({"--drum-channel=3", "--quiet-channel=3"}), 1.0);
}

TEST_F(DrumChannelTest, GsRhythmPartMessagesStillChangeTheChannelsUnlessIgnored) {
    write_song(true);
    // The message in the song turns the channel melodic again in spite of the option, so nothing
    // is heard; in the next run the message is ignored and the option holds.
    EXPECT_LT(loudness({"--drum-channel=3"}), 1.0);
    EXPECT_GT(loudness({"--drum-channel=3", "--no-gs-drums"}), 100.0);
}

#ifndef _WIN32  // needs SIGINT sent with kill(): Wine without a terminal has no console to carry a Ctrl-C
TEST_F(CliTest, InterruptLeavesAValidWavAndStatus130) {
    // Hours of silence: it cannot finish before the signal comes.
    MidiTrack track;
    // 4 x 3600 x 2 quarters of 480 ticks are 13824000 ticks, four hours at half a second a
    // quarter. Velocity 1 keeps the note close to silence.
    track.note_on(0, 0, 60, 1).note_off(4 * 3600 * 2 * TPQ, 0, 60).end();
    dir.write("endless.mid", build_midi_file(0, TPQ, {track}));
    std::string out = dir.file("endless.wav");
    pid_t pid = fork();
    if (pid == 0) {
        // The child's three standard streams go to the null device, so it neither waits for input
        // nor mixes its messages into the test's output.
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execl(SONIVERA_PROGRAM, SONIVERA_PROGRAM, "-c", dir.file("test.cfg").c_str(), "-o", out.c_str(),
              dir.file("endless.mid").c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without flushing the buffers copied
        // from the parent or running its exit handlers, and the waiting loop below then reports
        // the early end.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Wait until a good stretch of audio has been written (under the temporary
    // name the file has until it is finished).
    const std::string temporary = dir.file(".endless.wav." + std::to_string(pid) + ".tmp");
    std::error_code ec;
    // Until the file exists, file_size sets ec and returns the largest value, which would look big
    // enough; testing ec afterwards keeps the loop waiting. 4 MiB are 1048576 frames, nearly 24
    // seconds of audio.
    while (fs::file_size(temporary, ec) < 4u * 1024 * 1024 || ec) {
        int status;
        // With WNOHANG, waitpid returns 0 while the child still runs. Anything else means it ended
        // by itself, and the loop would otherwise wait forever for the file to grow.
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended before the signal";
        usleep(10000);
    }
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program must catch the signal and exit by itself; a process killed by SIGINT would fail
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    // 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    std::vector<uint8_t> bytes = read_file_bytes(out);
    WavInfo w = parse_wav(bytes);
    ASSERT_TRUE(w.valid);
    // The sizes must match what was really written before the interruption: all bytes after the
    // 44-byte header, and for RIFF all but the first 8.
    EXPECT_EQ(w.data_size, bytes.size() - 44);
    EXPECT_EQ(w.riff_size, bytes.size() - 8);
    // Whole stereo frames of 4 bytes, so the cut does not leave one channel a sample short.
    EXPECT_EQ(w.data_size % 4, 0u);
    // The output must stand under its final name with no temporary file left beside it.
    EXPECT_FALSE(fs::exists(temporary));
}
#endif

}  // namespace

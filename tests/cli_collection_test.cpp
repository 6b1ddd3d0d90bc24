// Collections too big for one run: songs named by lists (--files-from), and
// the whole list shared out among runs (--shard K/N) without two runs ever
// writing the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/input_list.h"
#include "cli_runner.h"
#include "support/recorder.h"
#include "tools/fixtures/midi_writer.h"

namespace {

namespace fs = std::filesystem;

// Tests the list and shard options from the inside out: first the parsing and membership functions
// called directly, then the reading and gathering of names from files, and last the whole program
// run as a child process. The later tests lean on the earlier rules, since a shard picks its songs
// by their place in the gathered list, and that place is fixed by putting command line names
// before list names. Each fixture owns a temporary directory in which its songs, lists and outputs
// are written. The largest test compares the combined output of K/N runs with that of one
// unsharded run, byte for byte.
TEST(Shard, TakesTwoWholeNumbersWithTheFirstFromOneToTheSecond) {
    struct Case {
        const char* text;
        bool valid;
        int32_t index, count;
    };
    // The numbers of the refused rows are placeholders and are not compared. 2147483647 is the
    // largest count an int32_t holds, so the row one above it must be refused rather than wrap
    // round. Leading zeros pass, but signs and spaces do not.
    const Case cases[] = {
        {"1/1", true, 1, 1},        {"3/7", true, 3, 7},       {"7/7", true, 7, 7},
        {"02/10", true, 2, 10},     {"1/2147483647", true, 1, 2147483647},
        {"", false, 0, 0},          {"1", false, 0, 0},        {"/", false, 0, 0},
        {"1/", false, 0, 0},        {"/2", false, 0, 0},       {"0/3", false, 0, 0},
        {"4/3", false, 0, 0},       {"1/0", false, 0, 0},      {"0/0", false, 0, 0},
        {"-1/3", false, 0, 0},      {"+1/3", false, 0, 0},     {"1/+3", false, 0, 0},
        {" 1/3", false, 0, 0},      {"1/3 ", false, 0, 0},     {"1 /3", false, 0, 0},
        {"1/2/3", false, 0, 0},     {"1.0/2", false, 0, 0},    {"a/b", false, 0, 0},
        {"1/2147483648", false, 0, 0}, {"1/99999999999", false, 0, 0}, {"1\\2", false, 0, 0},
    };
    for (const Case& c : cases) {
        Shard shard;
        // 5/9 is in no row of the table, so finding it afterwards shows that a refused text left
        // the shard as it was.
        shard.index = 5;
        shard.count = 9;
        EXPECT_EQ(parse_shard(c.text, shard), c.valid) << "'" << c.text << "'";
        EXPECT_EQ(shard.index, c.valid ? c.index : 5) << "'" << c.text << "'";
        EXPECT_EQ(shard.count, c.valid ? c.count : 9) << "'" << c.text << "'";
    }
}

// Checks the split as a partition. With count 3, index 2 owns positions 1, 4 and 7, counted from
// 0: for position 4, (4 + 1 - 2) % 3 is 0.
TEST(Shard, EveryEntryFallsInExactlyOneShardEveryNthFromK) {
    for (int32_t count = 1; count <= 7; ++count) {
        for (size_t position = 0; position < 30; ++position) {
            int32_t owners = 0;
            for (int32_t index = 1; index <= count; ++index) {
                if (!in_shard(Shard{index, count}, position)) continue;
                ++owners;
                // Entry number (from 1) position + 1 is K, K + N, K + 2N, ...
                EXPECT_EQ((position + 1 - static_cast<size_t>(index)) % static_cast<size_t>(count), 0u);
            }
            // No owner would mean a song that no run renders, and two owners a song rendered
            // twice.
            EXPECT_EQ(owners, 1) << position << " of " << count << " shards";
        }
    }
}

// Feeds raw bytes to read_name_list through a real file. Each call of read() overwrites the same
// list.txt, so one test can go through many lists.
class NameListTest : public ::testing::Test {
protected:
    bool read(const std::string& bytes, std::vector<std::string>& names, std::string& error) {
        dir.write("list.txt", bytes);
        // Binary mode hands the line ends over as written. Text mode on Windows would turn \r\n
        // into \n before the reader saw it.
        std::FILE* stream = std::fopen(dir.file("list.txt").c_str(), "rb");
        EXPECT_NE(stream, nullptr);
        // An ASSERT cannot be used in a function that returns a value, so the failed open is
        // recorded above and left here by hand, before the null stream is used.
        if (stream == nullptr) return false;
        bool ok = read_name_list(stream, names, error);
        std::fclose(stream);
        return ok;
    }

    TempDir dir;
};

TEST_F(NameListTest, OneNameALineWhateverTheLineEnds) {
    struct Case {
        std::string bytes;
        std::vector<std::string> names;
    };
    // Lines that are empty or hold only spaces and tabs give no name, while spaces around a real
    // name belong to it. A carriage return counts as part of a line end only just before \n. A
    // leading UTF-8 byte order mark is dropped, and names that look like options stay plain names.
    // The mark is a separate literal because the "a" after it would otherwise be read as another
    // hex digit.
    const Case cases[] = {
        {"", {}},
        {"a.mid", {"a.mid"}},
        {"a.mid\nb.mid\n", {"a.mid", "b.mid"}},
        {"a.mid\r\nb.mid\r\n", {"a.mid", "b.mid"}},
        {"a.mid\r\nb.mid", {"a.mid", "b.mid"}},
        {"\n\r\n  \n\t\na.mid\n\n\nb.mid\n\r\n", {"a.mid", "b.mid"}},
        {"\xEF\xBB\xBF" "a.mid\r\n", {"a.mid"}},
        {"my song.mid\n  lead.mid \n", {"my song.mid", "  lead.mid "}},
        {"-\n--jobs\n-o.mid\n", {"-", "--jobs", "-o.mid"}},
        {"a\rb.mid\n", {"a\rb.mid"}},
        {"sub/dir/a.mid\n/abs/b.mid\n", {"sub/dir/a.mid", "/abs/b.mid"}},
    };
    for (const Case& c : cases) {
        // A name already present must survive: the reader appends to the vector and does not
        // replace it.
        std::vector<std::string> names = {"before.mid"};
        std::string error;
        ASSERT_TRUE(read(c.bytes, names, error)) << error;
        std::vector<std::string> expected = {"before.mid"};
        expected.insert(expected.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(names, expected) << testing::PrintToString(c.bytes);
    }
}

// The list comes to more than half a megabyte, so names and line ends fall at many different
// offsets of whatever buffer reads them.
TEST_F(NameListTest, ALongListIsReadWhole) {
    std::string bytes;
    std::vector<std::string> expected;
    for (int32_t i = 0; i < 20000; ++i) {
        expected.push_back("collection/part" + std::to_string(i % 97) + "/song" + std::to_string(i) + ".mid");
        // Every third line ends in \r\n, which makes the position of the two-byte ends irregular.
        bytes += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
    }
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(read(bytes, names, error)) << error;
    EXPECT_EQ(names, expected);
}

TEST_F(NameListTest, ANulByteIsAnErrorThatNamesItsLineAndAddsNothing) {
    std::vector<std::string> names = {"before.mid"};
    std::string error;
    EXPECT_FALSE(read(std::string("a.mid\r\n\nb.m\0d\nc.mid\n", 21), names, error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    // a.mid was a good name read before the error, yet it is not added either: a list goes in
    // whole or not at all.
    EXPECT_EQ(names, std::vector<std::string>{"before.mid"});
}

TEST_F(NameListTest, CommandLineNamesComeFirstThenEachListInTurn) {
    dir.write("one.txt", std::string("x.mid\ny.mid\n"));
    dir.write("two.txt", std::string("z.mid\r\na.mid\r\n"));
    // Unlike read_name_list, gather_inputs replaces what the vector held, so stale.mid must be
    // gone on success.
    std::vector<std::string> inputs = {"stale.mid"};
    std::string error;
    ASSERT_TRUE(gather_inputs({"b.mid", "a.mid"}, {dir.file("one.txt"), dir.file("two.txt")}, inputs, error))
        << error;
    // Nothing is sorted and the repeated a.mid stays. Order matters later, as the first song to
    // claim an output name keeps it.
    EXPECT_EQ(inputs, (std::vector<std::string>{"b.mid", "a.mid", "x.mid", "y.mid", "z.mid", "a.mid"}));
}

TEST_F(NameListTest, AListThatCannotBeReadIsAnErrorThatNamesIt) {
    fs::create_directories(dir.file("folder"));
    // The two paths fail at different points on Linux: a missing file cannot be opened, while a
    // directory can be opened for reading and fails at the first read.
    for (const std::string& list : {dir.file("missing.txt"), dir.file("folder")}) {
        std::vector<std::string> inputs = {"kept.mid"};
        std::string error;
        EXPECT_FALSE(gather_inputs({"a.mid"}, {list}, inputs, error)) << list;
        EXPECT_NE(error.find("cannot read the list " + list), std::string::npos) << error;
        // On failure the caller's vector is untouched, without even the command line's a.mid.
        EXPECT_EQ(inputs, std::vector<std::string>{"kept.mid"});
    }
}

// Refused before standard input is read: these never wait on it.
TEST_F(NameListTest, StandardInputHoldsOneListAndThenNoSong) {
    // This list names standard input as a song, which is refused or accepted below depending on
    // whether another list is itself read from there.
    dir.write("list.txt", std::string("a.mid\n-\n"));
    struct Case {
        std::vector<std::string> command_line, lists;
        const char* error_part;
    };
    // Standard input can be consumed once only, so it serves either one list or one song. A second
    // "-" among the lists, or a "-" song beside a "-" list, is a conflict.
    const Case cases[] = {
        {{"a.mid"}, {"-", "-"}, "only one list"},
        {{"-"}, {"-"}, "cannot also be a MIDI file"},
        {{"a.mid", "-"}, {dir.file("list.txt"), "-"}, "cannot also be a MIDI file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> inputs = {"kept.mid"};
        std::string error;
        EXPECT_FALSE(gather_inputs(c.command_line, c.lists, inputs, error)) << c.error_part;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_EQ(inputs, std::vector<std::string>{"kept.mid"});
    }
    // A list on disk may name standard input as a song, as the command line may.
    std::vector<std::string> inputs;
    std::string error;
    ASSERT_TRUE(gather_inputs({"b.mid"}, {dir.file("list.txt")}, inputs, error)) << error;
    EXPECT_EQ(inputs, (std::vector<std::string>{"b.mid", "a.mid", "-"}));
}

// Ticks in a quarter note. At the tempo of 500000 microseconds a quarter used below, TPQ / 2 is
// 240 ticks, or 0.25 seconds.
constexpr int32_t TPQ = 480;

// A song of `notes` notes of an eighth each (a quarter lasts half a second),
// from `first_note` up.
std::vector<uint8_t> short_song(int32_t notes, int32_t first_note) {
    // The notes follow one another in whole tones: short_song(3, 50) plays 50, 52 and 54 and lasts
    // 0.75 seconds. Different arguments therefore give different audio.
    MidiTrack track;
    track.tempo(0, 500000).program(0, 0, 0);
    for (int32_t i = 0; i < notes; ++i)
        track.note_on(0, 0, first_note + 2 * i, 90).note_off(TPQ / 2, 0, first_note + 2 * i);
    track.end();
    return build_midi_file(0, TPQ, {track});
}

// The files of a directory, by name, with their bytes.
std::map<std::string, std::vector<uint8_t>> files_in(const std::string& directory) {
    std::map<std::string, std::vector<uint8_t>> files;
    // With the error code, a directory that does not exist gives an empty map instead of an
    // exception, so a run that made no output can be checked in the same way.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec))
        files[entry.path().filename().string()] = read_file_bytes(entry.path().string());
    return files;
}

// Runs the real program in the temporary directory, with test.cfg as its configuration, so
// relative names in arguments and lists refer to files the test wrote there.
class ShardRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_sine_configuration(dir.path());
    }

    // `standard_input`: the bytes the program reads there (none when empty).
    ProgramRun run(std::vector<std::string> args, const std::string& standard_input = "") {
        args.insert(args.begin(), {"-c", "test.cfg"});
        std::string input;
        if (!standard_input.empty()) {
            dir.write("stdin.txt", standard_input);
            input = dir.file("stdin.txt");
        }
        return run_sonivera_program(dir.path(), args, input, isolated_environment(dir.path()));
    }

    TempDir dir;
};

// Counts how often a message appears, moving on by one character after each match, so overlapping
// matches would count too.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Eleven entries lead to eight output names: dup.wav is claimed three times and tune.wav twice,
// leaving three refusals. Those totals must hold however the list is split.
TEST_F(ShardRunTest, ShardsTogetherRenderEachSongOnceAsOneRunDoes) {
    for (const char* sub : {"a", "b", "c"}) fs::create_directories(dir.file(sub));
    // Three songs share dup.wav and two share tune.wav; the command line's
    // names come before the list's, so b/dup.mid is the one that is kept.
    const std::vector<std::string> command_line = {"b/dup.mid", "s0.mid"};
    const std::vector<std::string> listed = {"s1.mid", "a/dup.mid", "s2.mid", "tune.mid", "s3.mid",
                                             "s4.mid", "c/dup.mid", "a/tune.mid", "s5.mid"};
    std::string list_text;
    // Mixes \r\n ends with blank lines, which must not become entries.
    for (size_t i = 0; i < listed.size(); ++i) list_text += listed[i] + (i % 2 ? "\r\n" : "\n\n");
    dir.write("list.txt", list_text);
    int32_t pitch = 40;
    // Each song gets its own pitch and length, so the three dup.mid files sound different:
    // b/dup.mid is one note at 40, a/dup.mid two notes from 49, c/dup.mid one note at 64. Without
    // that, dup.wav could not show which was kept. The comma keeps the pitch step inside the
    // unbraced loop.
    for (const std::vector<std::string>* names : {&command_line, &listed})
        for (const std::string& name : *names) dir.write(name, short_song(1 + pitch % 4, pitch)), pitch += 3;

    std::vector<std::string> whole = {"--files-from", "list.txt", "-o", "whole/"};
    whole.insert(whole.end(), command_line.begin(), command_line.end());
    ProgramRun single = run(whole);
    // The refused duplicates make the status 1 although the other songs were rendered.
    EXPECT_EQ(single.status, 1) << single.err;
    EXPECT_NE(single.err.find("8 rendered, 3 failed, 0 skipped"), std::string::npos) << single.err;
    const auto expected = files_in(dir.file("whole"));
    ASSERT_EQ(expected.size(), 8u);
    ASSERT_EQ(expected.count("dup.wav"), 1u);

    // Rendering b/dup.mid alone gives the bytes that prove which song won dup.wav.
    ProgramRun kept = run({"-o", "kept/", "b/dup.mid"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(expected.at("dup.wav"), read_file_bytes(dir.file("kept/dup.wav")));

    // Some splits part a duplicate from the song that beats it. With three shards, b/dup.mid is
    // entry 1 and falls to shard 1, while c/dup.mid is entry 9 and falls to shard 3. Shard 3 must
    // still refuse it, so output names have to be settled over the whole list and not within a
    // shard.
    for (int32_t count = 1; count <= 7; ++count) {
        std::map<std::string, std::vector<uint8_t>> together;
        size_t refusals = 0;
        for (int32_t index = 1; index <= count; ++index) {
            const std::string shard = std::to_string(index) + "/" + std::to_string(count);
            SCOPED_TRACE("shard " + shard);
            // Each shard writes to a directory of its own, so that a file
            // written by two of them would show.
            const std::string out = "shard" + std::to_string(index) + "of" + std::to_string(count) + "/";
            // Odd shards run with -j 1 and even ones with -j 2, so the comparison below also
            // requires the same bytes under either setting.
            std::vector<std::string> args = {"--shard", shard, "-j", index % 2 ? "1" : "2",
                                             "--files-from", "list.txt", "-o", out};
            args.insert(args.end(), command_line.begin(), command_line.end());
            ProgramRun r = run(args);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
            EXPECT_NE(r.err.find("Shard " + shard + ": "), std::string::npos) << r.err;
            size_t refused = occurrences(r.err, "is already the output of");
            // A shard fails exactly when it holds a refused entry itself; refusals in other shards
            // do not change its status.
            EXPECT_EQ(r.status, refused > 0 ? 1 : 0) << r.err;
            refusals += refused;
            for (auto& [name, bytes] : files_in(dir.file(out))) {
                // Tested before the assignment, which would silently replace the earlier file.
                EXPECT_EQ(together.count(name), 0u) << name << " written by two shards";
                together[name] = bytes;
            }
        }
        // Each refusal is reported by one shard only, neither repeated by the others nor lost.
        EXPECT_EQ(refusals, 3u) << count << " shards";
        // Compares names and contents together. EXPECT_TRUE keeps a failure from printing the
        // audio bytes.
        EXPECT_TRUE(together == expected) << count << " shards";
    }
}

TEST_F(ShardRunTest, TheListMayComeOnStandardInputWithWindowsLineEnds) {
    dir.write("one.mid", short_song(2, 60));
    dir.write("two.mid", short_song(3, 50));
    ProgramRun r = run({"--files-from", "-", "-o", "out/"}, "one.mid\r\n\r\ntwo.mid\r\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("2 rendered, 0 failed, 0 skipped"), std::string::npos) << r.err;
    EXPECT_TRUE(read_wav(dir.file("out/one.wav")).valid);
    EXPECT_TRUE(read_wav(dir.file("out/two.wav")).valid);
}

// Shard 3 of 3 would own entries 3, 6 and so on, and the list has two. Success here lets a fixed
// number of shards be used on a list of any length.
TEST_F(ShardRunTest, AShardBeyondTheEndOfTheListRendersNothingAndSucceeds) {
    dir.write("one.mid", short_song(2, 60));
    dir.write("two.mid", short_song(3, 50));
    ProgramRun r = run({"--shard", "3/3", "-o", "out/", "one.mid", "two.mid"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Shard 3/3: 0 rendered, 0 failed, 0 skipped"), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(dir.file("out")).empty());
}

// Status 2 marks a command that cannot work, as distinct from status 1 for songs that failed.
TEST_F(ShardRunTest, ListsAndShardsThatCannotWorkAreUsageErrors) {
    dir.write("one.mid", short_song(2, 60));
    dir.write("list.txt", std::string("one.mid\n"));
    dir.write("dash.txt", std::string("one.mid\n-\n"));
    fs::create_directories(dir.file("folder"));
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char* error_part;
    };
    // An empty list is an error, although an empty shard is not. A single output file or standard
    // output is refused with --shard even for one input, since every shard would have the same
    // destination.
    const Case cases[] = {
        {{"--files-from", "missing.txt", "-o", "out/"}, "", "cannot read the list missing.txt"},
        {{"--files-from", "folder", "-o", "out/"}, "", "cannot read the list folder"},
        {{"--files-from", "-", "-o", "out/", "-"}, "one.mid\n", "cannot also be a MIDI file"},
        {{"--files-from", "dash.txt", "--files-from", "-", "-o", "out/"}, "one.mid\n", "cannot also be a MIDI file"},
        {{"--files-from", "-", "-o", "out/"}, "", "no MIDI file given"},
        {{"--shard", "1/2", "-o", "one.wav", "one.mid"}, "", "--shard needs one output file per input"},
        {{"--shard", "1/2", "-o", "-", "one.mid"}, "", "--shard needs one output file per input"},
        {{"--shard", "1/2", "one.mid"}, "", "--shard needs file output"},
        {{"--shard", "2/1", "-o", "out/", "one.mid"}, "", "--shard must be K/N"},
        {{"--shard", "1", "-o", "out/", "one.mid"}, "", "--shard must be K/N"},
    };
    for (const Case& c : cases) {
        ProgramRun r = run(c.args, c.input);
        EXPECT_EQ(r.status, 2) << c.error_part;
        EXPECT_NE(r.err.find(c.error_part), std::string::npos) << r.err;
    }
    // Checked once after all the cases: none of them may have created the output directory or
    // one.wav before being refused.
    EXPECT_FALSE(fs::exists(dir.file("out")));
    EXPECT_FALSE(fs::exists(dir.file("one.wav")));
}

}  // namespace

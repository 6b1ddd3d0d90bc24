/*
 * Writes short configuration texts into a temporary directory, has read_config_file read them, and
 * checks three things: the return value, the exact text sent to the error output, and the global
 * tables filled on the way. A test hands its text to read_text, which stores it as test.cfg and
 * passes the path to read; sourced files are written beforehand so their paths can go into the
 * text. The results seen here are 0 for a file read to its end, -1 for one that was not opened or
 * is nested too deep, and -2 for one stopped by an error. Banks, font lists and config_depth are
 * globals, so several reads within one test build on each other.
 */
#include "instruments/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "instruments/instrument.h"
#include "instruments/soundfont.h"
#include "support/bank_tables.h"
#include "support/recorder.h"

namespace {

struct ConfigRun {
    int32_t result;
    std::string errors;  // what the reader wrote to the error output
};

class ConfigFileTest : public ::testing::Test {
protected:
    RecordingScope recording;
    BankTablesScope tables;
    TempDir dir;

    // Returns the full path, ready to be passed to read or placed after a source command.
    std::string write_config(const std::string& name, const std::string& text) {
        dir.write(name, text);
        return dir.file(name);
    }

    static ConfigRun read(const std::string& path) {
        ::testing::internal::CaptureStderr();
        int32_t result = read_config_file(path.c_str());
        // The result is stored before this line, so the reader has finished when the capture ends
        // and its whole output is in the string.
        return {result, ::testing::internal::GetCapturedStderr()};
    }

    ConfigRun read_text(const std::string& text) { return read(write_config("test.cfg", text)); }

    std::string at_line(int line, const std::string& text) const {
        return dir.file("test.cfg") + ": line " + std::to_string(line) + ": " + text;
    }

    // Needs tone_banks[0] to exist and a program within the table, as neither is checked. The
    // reference points into the live table, so a later read shows through it.
    static const ToneBankEntry& bank0(int32_t program) { return tone_banks[0]->entries[program]; }
};

// The message includes its line break where the reader writes one; the two "order must be a digit"
// cases have none.
struct ErrorCase {
    const char* line;
    const char* message;  // after "<file>: line 2: "
};

TEST_F(ConfigFileTest, EveryErrorStopsTheFileAtItsLine) {
    // Some cases sit on a boundary. 4294967296 is 2^32 and would pass as bank 0 if it were cut to
    // 32 bits before the range check. A # after the first word is an ordinary word, so "# comment"
    // fails as an option. An option without "=" is refused even when its name is known.
    const ErrorCase cases[] = {
        {"dir", "No directory given\n"},
        {"source", "No file name given\n"},
        {"default", "Must specify exactly one patch name\n"},
        {"default a b", "Must specify exactly one patch name\n"},
        {"drumset", "No drum set number given\n"},
        {"drumset 128", "Drum set must be between 0 and 127\n"},
        {"drumset -1", "Drum set must be between 0 and 127\n"},
        {"bank", "No bank number given\n"},
        {"bank 128", "Tone bank must be between 0 and 127\n"},
        {"bank 4294967296", "Tone bank must be between 0 and 127\n"},
        {"soundfont", "No soundfont file given\n"},
        {"soundfont a.sf2 order", "bad patch option order\n"},
        {"soundfont a.sf2 order=x", "order must be a digit"},
        {"soundfont a.sf2 order=-1", "order must be a digit"},
        {"font", "no font command\n"},
        {"font exclude", "No bank/preset/key is given\n"},
        {"font order 1", "No order/bank is given\n"},
        {"font order", "No order/bank is given\n"},
        {"x piano", "syntax error\n"},
        {"5", "syntax error\n"},
        {"-1 piano", "syntax error\n"},
        {"128 piano", "Program must be between 0 and 127\n"},
        {"0 piano.pat # comment", "bad patch option #\n"},
        {"0 p amp=801", "amplification must be between 0 and 800\n"},
        {"0 p amp=x5", "amplification must be between 0 and 800\n"},
        {"0 p amp=-1", "amplification must be between 0 and 800\n"},
        {"0 p note=128", "note must be between 0 and 127\n"},
        {"0 p note=+5", "note must be between 0 and 127\n"},
        {"0 p pan=101", "panning must be left, right, center, or between -100 and 100\n"},
        {"0 p pan=-102", "panning must be left, right, center, or between -100 and 100\n"},
        {"0 p pan=99999999999", "panning must be left, right, center, or between -100 and 100\n"},
        {"0 p keep=tail", "keep must be env or loop\n"},
        {"0 p strip=all", "strip must be env, loop, or tail\n"},
        {"0 p foo=1", "bad patch option foo\n"},
        {"0 p amp=5 note", "bad patch option note\n"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The cases share one set of tables. Had an earlier case named program 1, the check after
        // the read would say nothing about this one.
        ASSERT_EQ(bank0(1).name, nullptr);
        ConfigRun run = read_text(std::string("bank 0\n") + c.line + "\n1 after\n");
        EXPECT_EQ(run.result, -2);
        EXPECT_EQ(run.errors, at_line(2, c.message));
        EXPECT_EQ(bank0(1).name, nullptr) << "the line after the error was read";
    }
}

TEST_F(ConfigFileTest, ProgramLineNeedsABankOfItsOwnFile) {
    ConfigRun run = read_text("0 piano\n");
    EXPECT_EQ(run.result, -2);
    EXPECT_EQ(run.errors, at_line(1, "Must specify tone bank or drum set before assignment\n"));

    // The includer's bank does not pass into the sourced file, and the sourced
    // file's failure does not stop the includer.
    std::string inner = write_config("inner.cfg", "0 piano\n");
    run = read_text("bank 0\nsource " + inner + "\n1 after\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errors, inner + ": line 1: Must specify tone bank or drum set before assignment\n");
    EXPECT_EQ(bank0(0).name, nullptr);
    EXPECT_STREQ(bank0(1).name, "after");
}

// The inner file does create drum set 3, but its selection ends with it: program 7 lands in bank
// 2, which the outer file chose.
TEST_F(ConfigFileTest, SourcedFileDoesNotPassItsBankBack) {
    std::string inner = write_config("inner.cfg", "drumset 3\n");
    ConfigRun run = read_text("bank 2\nsource " + inner + "\n7 piano\n");
    EXPECT_EQ(run.result, 0);
    ASSERT_NE(drum_sets[3], nullptr);
    ASSERT_NE(tone_banks[2], nullptr);
    EXPECT_STREQ(tone_banks[2]->entries[7].name, "piano");
    EXPECT_EQ(drum_sets[3]->entries[7].name, nullptr);
}

TEST_F(ConfigFileTest, SelfSourcingFileIsRead51LevelsDeep) {
    std::string path = dir.file("test.cfg");
    write_config("test.cfg", "source " + path + "\nnot_a_directive\n");
    ConfigRun run = read(path);
    EXPECT_EQ(run.result, -2);
    std::string expected = "Probable source loop in configuration files";
    for (int level = 0; level < 51; ++level) expected += at_line(2, "syntax error\n");
    EXPECT_EQ(run.errors, expected);
    EXPECT_EQ(config_depth, 0);
}

TEST_F(ConfigFileTest, NestingLimitIsFiftyLevels) {
    std::string path = write_config("test.cfg", "bank 0\n0 piano\n");
    // Setting the depth by hand stands for files already being read. A read that starts at the
    // limit itself still works; one more is refused before a line is read.
    config_depth = CONFIG_MAX_DEPTH;
    ConfigRun run = read(path);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errors, "");

    config_depth = CONFIG_MAX_DEPTH + 1;
    run = read(path);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.errors, "Probable source loop in configuration files");
    // The test set this global itself, so it also puts it back. The checks above are EXPECTs,
    // which do not leave the test early, so this line is reached even when they fail.
    config_depth = 0;
}

TEST_F(ConfigFileTest, SourceReadsEveryFileInOrderAndRestoresTheDepth) {
    std::string first = write_config("first.cfg", "bank 0\n0 first\n1 first\n");
    std::string second = write_config("second.cfg", "bank 0\n1 second\n");
    // The missing file in the middle does not stop the list: second.cfg is still read and replaces
    // the name that first.cfg gave to program 1. The depth must come back to 0 after the failed
    // open too.
    ConfigRun run = read_text("source " + first + " " + dir.file("missing.cfg") + " " + second + "\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_STREQ(bank0(0).name, "first");
    EXPECT_STREQ(bank0(1).name, "second");
    EXPECT_EQ(config_depth, 0);
}

// A file that cannot be opened is reported as a recorded message and leaves the error output
// empty, unlike errors inside a file.
TEST_F(ConfigFileTest, MissingFileReturnsMinusOne) {
    ConfigRun run = read(dir.file("absent.cfg"));
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.errors, "");
    ASSERT_FALSE(recording.recorder.messages.empty());
    EXPECT_EQ(recording.recorder.messages.back().kind, MSG_ERROR);
}

#ifndef _WIN32
TEST_F(ConfigFileTest, ReadErrorIsReported) {
    // A directory opens for reading here but every read of it fails.
    ConfigRun run = read(dir.path());
    EXPECT_EQ(run.result, -2);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The reason after the colon is left open.
    EXPECT_EQ(run.errors.rfind("Can't read " + dir.path() + ": ", 0), 0u) << run.errors;
    EXPECT_EQ(run.errors.back(), '\n');
}
#endif

TEST_F(ConfigFileTest, LastDirectoryWrittenIsSearchedFirst) {
    namespace fs = std::filesystem;
    fs::create_directory(dir.file("a"));
    fs::create_directory(dir.file("b"));
    dir.write("a/pick.cfg", std::string("bank 0\n0 from_a\n"));
    dir.write("b/pick.cfg", std::string("bank 0\n0 from_b\n"));
    // Both directories hold a pick.cfg, so the name stored for program 0 tells which one was found
    // first.
    ConfigRun run = read_text("dir " + dir.file("a") + " " + dir.file("b") + "\nsource pick.cfg\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_STREQ(bank0(0).name, "from_b");
}

TEST_F(ConfigFileTest, DefaultKeepsAtMost255Characters) {
    EXPECT_EQ(read_text("default grand.pat\n").result, 0);
    EXPECT_STREQ(default_instrument_name, "grand.pat");

    std::string long_name(300, 'n');
    // A name that is too long is cut, not refused: 300 characters go in, the first 255 stay, and
    // the result is still 0.
    EXPECT_EQ(read_text("default " + long_name + "\n").result, 0);
    EXPECT_EQ(std::string(default_instrument_name), long_name.substr(0, 255));
}

TEST_F(ConfigFileTest, BankAndDrumsetCreateTheirTablesAndSelectThem) {
    ConfigRun run = read_text("bank 3\n10 organ\ndrumset 5\n36 kick\nbank x\n11 flute\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errors, "");
    ASSERT_NE(tone_banks[3], nullptr);
    ASSERT_NE(drum_sets[5], nullptr);
    EXPECT_STREQ(tone_banks[3]->entries[10].name, "organ");
    EXPECT_STREQ(drum_sets[5]->entries[36].name, "kick");
    EXPECT_STREQ(bank0(11).name, "flute");  // "bank x" reads as bank 0
    // The numbers must not cross over: drumset 5 creates no tone bank 5, and bank 3 no drum set 3.
    EXPECT_EQ(tone_banks[5], nullptr);
    EXPECT_EQ(drum_sets[3], nullptr);
}

TEST_F(ConfigFileTest, SoundfontLineSetsFileAndOrder) {
    // An unknown option in name=value form is passed over on this line, whereas a program line
    // stops at one.
    ConfigRun run = read_text("soundfont a.sf2 order=1 foo=2\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_STREQ(soundfont_file_name, "a.sf2");
    EXPECT_EQ(soundfont_default_order, 1);

    run = read_text("soundfont b.sf2\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_STREQ(soundfont_file_name, "b.sf2");  // the last line wins
    // The second line gives no order, so the 1 from the earlier read stays.
    EXPECT_EQ(soundfont_default_order, 1);
}

// New entries go to the front of both lists, so the last line of the file is met first when
// following next. Numbers left out become -1: "font order 3 7" gives order 3, bank 7, preset -1,
// key -1. An unknown word after font is ignored, though font alone is an error.
TEST_F(ConfigFileTest, FontLinesRecordExclusionsAndOrders) {
    ConfigRun run = read_text("font exclude 1 2 3\nfont exclude 4\nfont order 2 0 5\nfont order 1 128 0 36\n"
                              "font order 3 7\nfont something else\n");
    EXPECT_EQ(run.result, 0);
    ASSERT_NE(font_exclusions, nullptr);
    EXPECT_EQ(font_exclusions->bank, 4);
    EXPECT_EQ(font_exclusions->preset, -1);
    EXPECT_EQ(font_exclusions->key, -1);
    ASSERT_NE(font_exclusions->next, nullptr);
    EXPECT_EQ(font_exclusions->next->bank, 1);
    EXPECT_EQ(font_exclusions->next->preset, 2);
    EXPECT_EQ(font_exclusions->next->key, 3);

    ASSERT_NE(font_orders, nullptr);
    EXPECT_EQ(font_orders->order, 3);
    EXPECT_EQ(font_orders->bank, 7);
    EXPECT_EQ(font_orders->preset, -1);
    EXPECT_EQ(font_orders->key, -1);
    FontOrder* second = font_orders->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->order, 1);
    EXPECT_EQ(second->bank, 128);
    EXPECT_EQ(second->preset, 0);
    EXPECT_EQ(second->key, 36);
    ASSERT_NE(second->next, nullptr);
    EXPECT_EQ(second->next->order, 2);
    EXPECT_EQ(second->next->bank, 0);
    EXPECT_EQ(second->next->preset, 5);
    EXPECT_EQ(second->next->key, -1);
}

TEST_F(ConfigFileTest, PanningValues) {
    // The numbers agree with (v + 100) * 100 / 157 in whole-number division: 50 gives 15000 / 157
    // = 95, and 0 gives 63, one below the word center. -101 gives -100 / 157, which truncates to 0
    // and is accepted, while -102 gives -1 and is refused. Text that is no number counts as 0.
    const std::pair<const char*, int32_t> cases[] = {
        {"left", 0},      {"0", 63},   {"center", 64}, {"right", 127}, {"-100", 0},
        {"100", 127},     {"-101", 0}, {"50", 95},     {"x", 63},      {"-50", 31},
    };
    for (const auto& [value, panning] : cases) {
        SCOPED_TRACE(value);
        ConfigRun run = read_text(std::string("bank 0\n0 p pan=") + value + "\n");
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(bank0(0).panning, panning);
    }
}

TEST_F(ConfigFileTest, ProgramOptionsSetTheirFields) {
    ConfigRun run = read_text("bank 0\n0 p amp=800 note=0 keep=env keep=loop strip=tail\n"
                              "1 q amp=0 note=127 strip=env strip=loop\n"
                              "2 r strip=env keep=env\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(bank0(0).amplification, 800);
    EXPECT_EQ(bank0(0).fixed_note, 0);
    // The strip fields have three states: -1 when no option named them, 0 after keep, 1 after
    // strip.
    EXPECT_EQ(bank0(0).strip_envelope, 0);
    EXPECT_EQ(bank0(0).strip_loop, 0);
    EXPECT_EQ(bank0(0).strip_tail, 1);
    EXPECT_EQ(bank0(0).panning, -1);
    EXPECT_EQ(bank0(1).amplification, 0);
    EXPECT_EQ(bank0(1).fixed_note, 127);
    EXPECT_EQ(bank0(1).strip_envelope, 1);
    EXPECT_EQ(bank0(1).strip_loop, 1);
    EXPECT_EQ(bank0(1).strip_tail, -1);
    EXPECT_EQ(bank0(2).strip_envelope, 0);  // a later option overrides an earlier one
}

TEST_F(ConfigFileTest, ReassigningASlotResetsItsOptionsAndKeepsItsInstrument) {
    // Set before the read, to show that a new assignment clears the name and options of a slot but
    // leaves this field.
    tone_banks[0]->entries[0].instrument = INSTRUMENT_TO_LOAD;
    ConfigRun run = read_text("bank 0\n0 first amp=50 note=60 pan=left strip=env strip=loop strip=tail\n0 second\n");
    EXPECT_EQ(run.result, 0);
    const ToneBankEntry& slot = bank0(0);
    EXPECT_STREQ(slot.name, "second");
    EXPECT_EQ(slot.amplification, -1);
    EXPECT_EQ(slot.fixed_note, -1);
    EXPECT_EQ(slot.panning, -1);
    EXPECT_EQ(slot.strip_loop, -1);
    EXPECT_EQ(slot.strip_envelope, -1);
    EXPECT_EQ(slot.strip_tail, -1);
    EXPECT_EQ(slot.instrument, INSTRUMENT_TO_LOAD);
}

TEST_F(ConfigFileTest, SeparatorsCommentsAndEmptyLines) {
    // The literal is split after \xA0 because the hex escape would otherwise take the following 0
    // as one more digit. That byte separates words just as blanks and tabs do. A # opens a comment
    // only at the first word, indented or not; in "1 flute #x=1" it belongs to an option name.
    ConfigRun run = read_text("# a comment\n\n   \t\r\n#\n  #bank 5\nbank\xA0" "0\n0\tpiano\r\n1 flute #x=1\n");
    EXPECT_EQ(run.result, -2);
    // Comments and empty lines count: the bad option is on line 8.
    EXPECT_EQ(run.errors, at_line(8, "bad patch option #x\n"));
    EXPECT_EQ(tone_banks[5], nullptr);
    EXPECT_STREQ(bank0(0).name, "piano");
}

TEST_F(ConfigFileTest, OnlyTheFirstTenWordsCount) {
    // The program, the name and amp=1 to amp=8 make ten words. What follows is dropped unread, so
    // "bad" raises no error and amp=9 has no effect.
    ConfigRun run = read_text("bank 0\n0 p amp=1 amp=2 amp=3 amp=4 amp=5 amp=6 amp=7 amp=8 bad amp=9\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(bank0(0).amplification, 8);
}

TEST_F(ConfigFileTest, LongLineIsReadAsSeveralLines) {
    // 1023 characters fill the line buffer; the rest is a line of its own.
    std::string comment = "#" + std::string(1022, 'x');
    ConfigRun run = read_text(comment + "bank 200\n");
    EXPECT_EQ(run.result, -2);
    // The error shows that the remainder was taken as a command of its own and not as part of the
    // comment, and that it moved the line count on to 2.
    EXPECT_EQ(run.errors, at_line(2, "Tone bank must be between 0 and 127\n"));
}

TEST_F(ConfigFileTest, EmptyFileReadsCleanly) {
    ConfigRun run = read_text("");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errors, "");
}

}  // namespace

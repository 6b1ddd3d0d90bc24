// The settings file: its 18 keys in order, their defaults and limits, the
// configuration file it names, its creation at start-up and its rewrite.
#include "win/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/reverb.h"
#include "interfaces/gui_interface.h"
#include "output/wave_out.h"
#include "input/search_path.h"
#include "instruments/config_file.h"
#include "instruments/soundfont.h"
#include "support/bank_tables.h"
#include "support/front_end_scope.h"
#include "support/recorder.h"
#include "win/message_window.h"

namespace {

// The order in which a load asks for its keys. CfgFileName comes before DefaultInst, so the
// instrument named in the settings can replace the one the configuration file set.
const std::vector<std::string> READ_ORDER = {
    "ShowOutputWindow", "CfgFileName", "PlayRate",      "FragmentNumber",  "AntiAliasing", "Amplification",
    "Stereo",           "FastDecay",   "CtrlPsec",      "PromptPanning",   "DefaultInst",  "Voices",
    "GsDrumPartCheck",  "ReverbEffect", "ReverbDelay",  "FreeInst",        "TrustWinAudioSmpRate",
    "VerbosityLevel"};

// The same 18 keys in the order a save writes them, which is also their order in the file's text.
const std::vector<std::string> WRITE_ORDER = {
    "CfgFileName",  "PlayRate",       "FragmentNumber",       "Stereo",         "AntiAliasing",
    "Amplification", "FastDecay",     "CtrlPsec",             "PromptPanning",  "DefaultInst",
    "Voices",       "FreeInst",       "TrustWinAudioSmpRate", "VerbosityLevel", "ShowOutputWindow",
    "GsDrumPartCheck", "ReverbEffect", "ReverbDelay"};

std::string read_text_file(const std::string& path) {
    // Read as bytes, so the "\r\n" line ends stay visible to exact comparisons.
    const std::vector<uint8_t> bytes = read_file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Reads through the portable profile and notes the keys asked for and the
// entries written.
class NotingProfile : public IniTextFile {
public:
    using IniTextFile::IniTextFile;
    // Both lists only grow; a test that compares them whole must do so after a single load or
    // save.
    std::vector<std::string> keys_read;
    std::vector<std::string> keys_written;
    int32_t read(const char* key, const char* fallback, char* buffer, int32_t size) override {
        keys_read.push_back(key);
        return IniTextFile::read(key, fallback, buffer, size);
    }
    bool write(const std::vector<ProfileEntry>& entries, std::string& error) override {
        // A save hands over all its entries in one call. They are noted before the write, so they
        // are listed even if it fails.
        for (const ProfileEntry& entry : entries) keys_written.push_back(entry.key);
        return IniTextFile::write(entries, error);
    }
};

class SettingsFileTest : public ::testing::Test {
protected:
    // The encoding starts without FLAG_MONO, which means stereo.
    RecordingScope recording{22050, FLAG_16BIT | FLAG_SIGNED, 1};
    BankTablesScope tables;
    FrontEndScope front;
    TempDir dir;
    // Built from dir, so it must stay declared after it. The file itself does not exist until a
    // test writes it, which is what makes a first start possible.
    NotingProfile profile{dir.file("Sonivera95.ini"), "Sonivera95"};

    SettingsFileTest() {
        dir.write("empty.cfg", std::string("# nothing to map\n"));
        // The tests start from the engine's own initial values.
        recording.interface.verbosity = 1;
    }

    // A settings file naming a configuration file that reads, plus the lines.
    void write_settings(const std::string& lines) {
        // Replaces the whole file. The lines must be complete "Key=value\r\n" entries; they fall
        // into the same section, and keys left out take their defaults.
        dir.write("Sonivera95.ini", "[Sonivera95]\r\nCfgFileName=" + dir.file("empty.cfg") + "\r\n" + lines);
    }

    // Searches what the recorder's own interface caught. After load_configuration messages go
    // through the GUI interface instead, and tests look in front.recorder.
    bool has_message_containing(const std::string& part) const {
        for (const RecordedMessage& m : recording.recorder.messages)
            if (m.text.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(SettingsFileTest, FirstStartRunsOnTheDefaultsAndWritesAllKeys) {
    // No settings file has been written here. The result is 1 although the configuration file
    // could not be read.
    EXPECT_EQ(load_configuration(profile), 1);

    // The default configuration file is not there: both boxes, in this order.
    EXPECT_EQ(front.recorder.error_boxes(),
              (std::vector<std::string>{"Unable to load instrument definition file",
                                        "Unable to load sonivera95 configuration"}));
    // The GUI interface now serves the record current_interface points to.
    EXPECT_EQ(current_interface, &recording.interface);
    // The record stays the same and its message function is replaced, so the complaint about
    // sonivera.cfg turns up among the front end's lines.
    EXPECT_EQ(current_interface->message, gui_message);
    EXPECT_TRUE(front.recorder.has_line_containing("sonivera.cfg"));

    const OutputMode& output = recording.output;
    EXPECT_EQ(output.rate, 22050);
    // Of the two bits only the 16-bit one is set: 16-bit stereo.
    EXPECT_EQ(output.encoding & (FLAG_MONO | FLAG_16BIT), FLAG_16BIT);
    EXPECT_EQ(output.extra[0], 4);
    EXPECT_EQ(engine_settings.amplification, 45);
    // Output frames per control step: 22050 / 1000 is 22.05, cut to 22.
    EXPECT_EQ(engine_settings.control_ratio, 22);
    EXPECT_EQ(controls_per_second, 1000);
    EXPECT_EQ(engine_settings.voices, 128);
    // The file holds the level in thousandths, so the default of 545 becomes 0.545.
    EXPECT_EQ(engine_settings.reverb_level, 0.545f);
    EXPECT_EQ(engine_settings.reverb_delay, 263);
    EXPECT_EQ(engine_settings.reverb_default_delay, 893);
    EXPECT_EQ(engine_settings.reverb_delay2, 217);
    EXPECT_EQ(engine_settings.free_instruments_afterwards, 1);
    EXPECT_EQ(engine_settings.gs_drum_part_check, 1);
    EXPECT_EQ(trust_device_rate, 1);
    // The fixture set 1, so the 0 must have come from the load.
    EXPECT_EQ(recording.interface.verbosity, 0);
    EXPECT_EQ(show_message_window, 0);
    EXPECT_STREQ(config_file_name, "sonivera.cfg");

    // Compared byte for byte: section header, key order, line ends, and an empty DefaultInst that
    // is still written.
    EXPECT_EQ(read_text_file(profile.path()),
              "[Sonivera95]\r\n"
              "CfgFileName=sonivera.cfg\r\nPlayRate=22050\r\nFragmentNumber=4\r\nStereo=1\r\n"
              "AntiAliasing=0\r\nAmplification=45\r\nFastDecay=1\r\nCtrlPsec=1000\r\nPromptPanning=0\r\n"
              "DefaultInst=\r\nVoices=128\r\nFreeInst=1\r\nTrustWinAudioSmpRate=1\r\nVerbosityLevel=0\r\n"
              "ShowOutputWindow=0\r\nGsDrumPartCheck=1\r\nReverbEffect=545\r\nReverbDelay=263\r\n");
}

TEST_F(SettingsFileTest, KeysAreReadAndWrittenInTheirOrder) {
    // An existing file without further keys is enough: each key is asked for whether or not the
    // file has it.
    write_settings("");
    load_configuration(profile);
    EXPECT_EQ(profile.keys_read, READ_ORDER);
    // The file existed: it is not rewritten at start-up.
    EXPECT_TRUE(profile.keys_written.empty());
    save_settings(profile);
    EXPECT_EQ(profile.keys_written, WRITE_ORDER);
}

TEST_F(SettingsFileTest, AnExistingFileIsLeftAsItIs) {
    write_settings("Voices=64\r\n");
    // The file names one setting besides the configuration; comparing the text before and after
    // shows that the missing keys are not filled in.
    const std::string before = read_text_file(profile.path());
    load_configuration(profile);
    EXPECT_EQ(read_text_file(profile.path()), before);
    EXPECT_TRUE(front.recorder.error_boxes().empty());
    EXPECT_EQ(engine_settings.voices, 64);
}

struct LoadCase {
    const char* lines;
    // Called after the load to fetch the value under test. A double holds every int32_t and every
    // float exactly, so one type serves all cases and equality is exact.
    std::function<double()> observe;
    double expected;
};

TEST_F(SettingsFileTest, ValuesAreLimitedAsTheyLoad) {
    const auto ratio = [] { return double(engine_settings.control_ratio); };
    const auto cps = [] { return double(controls_per_second); };
    const auto rate = [this] { return double(recording.output.rate); };
    const auto fragments = [this] { return double(recording.output.extra[0]); };
    const auto mono = [this] { return double(recording.output.encoding & FLAG_MONO); };
    const auto voices = [] { return double(engine_settings.voices); };
    const auto delay = [] { return double(engine_settings.reverb_delay); };
    const auto level = [] { return double(engine_settings.reverb_level); };
    const auto amplification = [] { return double(engine_settings.amplification); };
    // CtrlPsec of zero or less becomes 1000. The control ratio is the rate divided by it, cut to a
    // whole number and held to 1..255: 22050 / 30000 gives 0, raised to 1; 44100 / 200 gives 220;
    // 44100 / 100 gives 441, lowered to 255. PlayRate is held to 4000..65000, and a key present
    // but empty reads as 0, hence 4000 and not the default. Voices stop at 256, fragments lie in
    // 2..32, ReverbDelay in 1..5270. Amplification has no limit but that of int32_t.
    const LoadCase cases[] = {
        {"CtrlPsec=0\r\n", cps, 1000},
        {"CtrlPsec=0\r\n", ratio, 22},
        {"CtrlPsec=-5\r\n", cps, 1000},
        {"CtrlPsec=30000\r\nPlayRate=22050\r\n", ratio, 1},
        {"CtrlPsec=200\r\nPlayRate=44100\r\n", ratio, 220},
        {"CtrlPsec=100\r\nPlayRate=44100\r\n", ratio, 255},
        {"Stereo=2\r\n", mono, 0},
        {"Stereo=0\r\n", mono, FLAG_MONO},
        {"PlayRate=100000\r\n", rate, 65000},
        {"PlayRate=1000\r\n", rate, 4000},
        {"PlayRate=44100\r\n", rate, 44100},
        {"PlayRate=\r\n", rate, 4000},
        {"FragmentNumber=1\r\n", fragments, 2},
        {"FragmentNumber=40\r\n", fragments, 32},
        {"Voices=300\r\n", voices, 256},
        {"Voices=  +42 voices\r\n", voices, 42},
        {"Voices=99999999999999\r\n", voices, 256},
        {"ReverbDelay=0\r\n", delay, 1},
        {"ReverbDelay=6000\r\n", delay, 5270},
        {"ReverbEffect=699\r\n", level, double(0.699f)},
        {"ReverbEffect=700\r\n", level, double(0.7f)},
        {"Amplification=100\r\n", amplification, 100},
        {"Amplification=-99999999999\r\n", amplification, double(INT32_MIN)},
    };
    for (const LoadCase& c : cases) {
        write_settings(c.lines);
        // Puts the engine's settings back so that a value left by the case before cannot satisfy
        // this one.
        engine_settings = EngineSettings{};
        EXPECT_EQ(load_settings(profile), 1) << c.lines;
        EXPECT_EQ(c.observe(), c.expected) << c.lines;
    }
}

TEST_F(SettingsFileTest, AmplificationMovesTheSliderAndTheVolumeInForce) {
    write_settings("Amplification=100\r\n");
    load_settings(profile);
    const std::vector<std::string>& events = front.recorder.events;
    // The event shows that the slider was moved, and applied_amplification that the volume in
    // force followed; storing the setting alone would do neither.
    EXPECT_NE(std::find(events.begin(), events.end(), "trackbar 100"), events.end());
    EXPECT_EQ(applied_amplification, 100);
}

TEST_F(SettingsFileTest, ShowOutputWindowShowsTheWindowAtOnce) {
    write_settings("ShowOutputWindow=1\r\n");
    load_settings(profile);
    EXPECT_EQ(show_message_window, 1);
    // It is the very first event because ShowOutputWindow is the first key read; messages from the
    // rest of the load can then appear in the window.
    EXPECT_EQ(front.recorder.events.front(), "message window shown");

    front.recorder.events.clear();
    write_settings("ShowOutputWindow=0\r\n");
    load_settings(profile);
    EXPECT_EQ(show_message_window, 0);
    // A value of 0 causes no window event at all, so a load does not hide a window that is already
    // open.
    for (const std::string& event : front.recorder.events) EXPECT_EQ(event.find("message window"), std::string::npos);
}

TEST_F(SettingsFileTest, DefaultInstReplacesTheConfigurationsName) {
    // The configuration sets a default instrument first; DefaultInst is read afterwards and wins,
    // even when it is absent and reads as empty.
    dir.write("default.cfg", std::string("default from-config.pat\n"));
    dir.write("Sonivera95.ini", "[Sonivera95]\r\nCfgFileName=" + dir.file("default.cfg") + "\r\n");
    load_settings(profile);
    EXPECT_STREQ(default_instrument_name, "");  // a missing key empties it

    dir.write("Sonivera95.ini",
              "[Sonivera95]\r\nCfgFileName=" + dir.file("default.cfg") + "\r\nDefaultInst=piano.pat\r\n");
    load_settings(profile);
    EXPECT_STREQ(default_instrument_name, "piano.pat");
}

TEST_F(SettingsFileTest, RoundTripKeepsEveryValue) {
    write_settings("");
    // A first load gives a configuration name that can be read, so the final load can return 1.
    // The values set next differ from the defaults, so a key lost on the way would show.
    load_settings(profile);
    OutputMode& output = recording.output;
    output.rate = 44100;
    output.extra[0] = 8;
    output.encoding |= FLAG_MONO;
    EngineSettings& e = engine_settings;
    e.antialiasing = 1;
    e.amplification = 120;
    e.fast_decay = 0;
    // Only the rate of control steps is changed here; the ratio that depends on it is left for the
    // save to bring up to date.
    controls_per_second = 441;
    e.adjust_panning_immediately = 1;
    std::strcpy(default_instrument_name, "inst/organ.pat");
    e.voices = 200;
    e.free_instruments_afterwards = 0;
    trust_device_rate = 0;
    recording.interface.verbosity = 3;
    show_message_window = 1;
    e.gs_drum_part_check = 0;
    e.reverb_level = 0.321f;
    e.reverb_delay = 1000;
    save_settings(profile);
    EXPECT_EQ(e.control_ratio, 100);  // 44100 / 441, recomputed by the save

    // A copy is needed because e refers to engine_settings itself, which is wiped two lines
    // further on.
    const EngineSettings saved = e;
    const int32_t saved_encoding = output.encoding;
    e = EngineSettings{};
    output.rate = 0;
    output.extra[0] = 0;
    output.encoding = FLAG_16BIT;
    controls_per_second = 0;
    default_instrument_name[0] = '\0';
    // Neither the saved 0 nor the default 1, so the 0 checked below can only have been loaded.
    trust_device_rate = 5;
    recording.interface.verbosity = 0;
    show_message_window = 0;
    EXPECT_EQ(load_settings(profile), 1);

    EXPECT_EQ(output.rate, 44100);
    EXPECT_EQ(output.extra[0], 8);
    EXPECT_EQ(output.encoding & FLAG_MONO, saved_encoding & FLAG_MONO);
    EXPECT_EQ(e.antialiasing, saved.antialiasing);
    EXPECT_EQ(e.amplification, saved.amplification);
    EXPECT_EQ(e.fast_decay, saved.fast_decay);
    EXPECT_EQ(controls_per_second, 441);
    EXPECT_EQ(e.control_ratio, 100);
    EXPECT_EQ(e.adjust_panning_immediately, 1);
    EXPECT_STREQ(default_instrument_name, "inst/organ.pat");
    EXPECT_EQ(e.voices, 200);
    EXPECT_EQ(e.free_instruments_afterwards, 0);
    EXPECT_EQ(trust_device_rate, 0);
    EXPECT_EQ(recording.interface.verbosity, 3);
    EXPECT_EQ(show_message_window, 1);
    EXPECT_EQ(e.gs_drum_part_check, 0);
    // 0.321 is stored as 321 thousandths and comes back as the same float, so exact equality
    // holds.
    EXPECT_EQ(e.reverb_level, 0.321f);
    EXPECT_EQ(e.reverb_delay, 1000);
}

TEST_F(SettingsFileTest, ReverbLevelSevenTenthsIsSavedAs699) {
    write_settings("");
    load_settings(profile);
    // The float nearest to 0.7 lies just below it, about 0.69999999. In thousandths that is a
    // little under 700, and the save cuts the fraction instead of rounding.
    engine_settings.reverb_level = 0.7f;
    save_settings(profile);
    char text[16];
    // The qualified call goes past the override, so this look at the file is not noted as a key
    // read.
    profile.IniTextFile::read("ReverbEffect", "", text, sizeof text);
    EXPECT_STREQ(text, "699");
    load_settings(profile);
    EXPECT_EQ(engine_settings.reverb_level, 0.699f);
}

TEST_F(SettingsFileTest, MissingConfigurationGivesBothBoxesAndLoadingGoesOn) {
    dir.write("Sonivera95.ini", "[Sonivera95]\r\nCfgFileName=" + dir.file("missing.cfg") + "\r\nVoices=77\r\n");
    load_configuration(profile);
    // The first box comes from load_settings, the second is added by load_configuration when that
    // load reports failure.
    EXPECT_EQ(front.recorder.error_boxes(),
              (std::vector<std::string>{"Unable to load instrument definition file",
                                        "Unable to load sonivera95 configuration"}));
    // A configuration file that cannot be read does not stop the remaining keys from being taken.
    EXPECT_EQ(engine_settings.voices, 77);
    EXPECT_TRUE(front.recorder.has_line_containing("missing.cfg"));
}

struct LongTextCase {
    const char* key;
    // Characters in the whole value, without the terminating zero.
    size_t length;
    bool taken;
};

TEST_F(SettingsFileTest, TextsTooLongForTheirBuffersAreRefusedWhole) {
    // The limits leave one place for the terminating zero: 1023 + 1 = 1024 for the configuration
    // name and 255 + 1 = 256 for the instrument.
    const LongTextCase cases[] = {
        {"CfgFileName", 1023, true},
        {"CfgFileName", 1024, false},
        {"CfgFileName", 5000, false},
        {"DefaultInst", 255, true},
        {"DefaultInst", 256, false},
    };
    for (const LongTextCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.length));
        // Pads the test directory's path with 'n' to the exact length. The subtraction is
        // unsigned, so that path must not be longer than 255 characters, the smallest length used.
        const std::string value = dir.file("") + std::string(c.length - dir.file("").size(), 'n');
        // The instrument cases name a readable configuration, so the value under test is the only
        // thing that can go wrong.
        const std::string cfg = std::string(c.key) == "CfgFileName" ? value : dir.file("empty.cfg");
        std::string lines = "[Sonivera95]\r\nCfgFileName=" + cfg + "\r\n";
        if (std::string(c.key) == "DefaultInst") lines += "DefaultInst=" + value + "\r\n";
        dir.write("Sonivera95.ini", lines);
        recording.recorder.messages.clear();
        front.recorder.events.clear();
        const int32_t result = load_settings(profile);

        const char* held = std::string(c.key) == "CfgFileName" ? config_file_name : default_instrument_name;
        // A refused text leaves the buffer empty, neither cut short nor still holding the previous
        // case's value.
        EXPECT_EQ(std::string(held), c.taken ? value : std::string());
        EXPECT_EQ(has_message_containing("longer than"), !c.taken);
        if (std::string(c.key) == "CfgFileName") {
            // Whole or not, this file does not exist; a cut name is never tried.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(front.recorder.error_boxes(),
                      std::vector<std::string>{"Unable to load instrument definition file"});
            // The first 1000 characters appear in a message only if the name was really tried; a
            // refused name must not be opened in shortened form.
            EXPECT_EQ(has_message_containing(value.substr(0, 1000)), c.taken);
        }
    }
}

TEST_F(SettingsFileTest, NumberTextTooLongIsRefusedAndTheDefaultTaken) {
    // The zeros make the text long without changing its value, and they do not turn it octal: 12
    // stays twelve. The rate must fall back to 22050; text cut to 63 characters would read as 80
    // and be raised to 4000.
    write_settings("Voices=" + std::string(60, '0') + "12\r\nPlayRate=" + std::string(61, '0') + "8000\r\n");
    load_settings(profile);
    EXPECT_EQ(engine_settings.voices, 12);            // 62 characters fit
    EXPECT_EQ(recording.output.rate, 22050);          // 65 do not
    EXPECT_TRUE(has_message_containing("PlayRate is longer than 63 characters"));
}

TEST_F(SettingsFileTest, FailedSaveIsReportedAndKeepsTheOldFile) {
    write_settings("Voices=64\r\n");
    const std::string before = read_text_file(profile.path());
    load_settings(profile);
    // The save needs this name for its new file; a directory in its place makes the save fail
    // before the old file is touched.
    std::filesystem::create_directory(profile.path() + ".new");
    engine_settings.voices = 32;
    // The result is 1 even though nothing was saved, so a caller learns of the failure from the
    // message alone.
    EXPECT_EQ(save_settings(profile), 1);
    EXPECT_EQ(read_text_file(profile.path()), before);
    EXPECT_TRUE(has_message_containing(profile.path() + ": the settings were not saved: "));
}

TEST_F(SettingsFileTest, StartUpOpensTheSoundFontThenTheDefaultInstrument) {
    // Neither file exists. Each attempt therefore leaves a line naming its file, and the order of
    // the lines gives the order of the attempts.
    dir.write("font.cfg", std::string("soundfont ") + dir.file("absent.sf2") + "\n");
    dir.write("Sonivera95.ini",
              "[Sonivera95]\r\nCfgFileName=" + dir.file("font.cfg") + "\r\nDefaultInst=" + dir.file("absent.pat") +
                  "\r\n");
    load_configuration(profile);
    // The name from the configuration is kept although the file could not be opened.
    ASSERT_NE(soundfont_file_name, nullptr);
    int soundfont_at = -1, instrument_at = -1;
    const std::vector<std::string>& lines = front.recorder.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Takes the first line that mentions the file; -1 stands for not found, which the check
        // for at least 0 catches.
        if (soundfont_at < 0 && lines[i].find("absent.sf2") != std::string::npos) soundfont_at = int(i);
        if (instrument_at < 0 && lines[i].find("absent.pat") != std::string::npos) instrument_at = int(i);
    }
    EXPECT_GE(soundfont_at, 0);
    EXPECT_GT(instrument_at, soundfont_at);
}

TEST(SettingsNumbers, ReadAsDecimalIntegers) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Blanks, then one sign, then digits up to the first other character. Without a digit right
    // after the sign the result is 0, as for "- 5", and values out of range stop at the nearest
    // int32_t limit.
    const Case cases[] = {
        {"42", 42},        {"  -17", -17},   {"+8x", 8},     {"", 0},
        {"abc", 0},        {"- 5", 0},       {"\t12 3", 12}, {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN}, {"-99999999999999999999", INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(read_decimal(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace

// A relative configuration name the working directory does not hold is the
// one beside the program (the shell starts "Open with" in the song's
// directory), and the names it gives are found beside it; one the working
// directory holds still comes first.
struct BesideProgramCase {
    bool in_working_directory;
    bool beside_program;
    const char* program_zero;  // bank 0 program 0 after the load; empty: nothing read
};

TEST_F(SettingsFileTest, RelativeConfigurationIsFoundBesideTheProgram) {
    namespace fs = std::filesystem;
    const BesideProgramCase cases[] = {
        // Each case reads another name than the one before it left.
        {false, false, ""},
        {false, true, "from_beside"},
        {true, true, "from_working_directory"},
        {false, true, "from_beside"},
        {true, false, "from_working_directory"},
    };
    // This file is made in the real working directory, so the test directory's own name is worked
    // in to keep it from meeting another file; the assertion below stops the test before it could
    // delete one.
    const std::string name = "settings-file-test-" + fs::path(dir.path()).filename().string() + ".cfg";
    ASSERT_FALSE(fs::exists(name));
    fs::create_directory(dir.file("program"));
    for (const BesideProgramCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_working_directory) + std::to_string(c.beside_program));
        // Removing a file that is not there is no error, so each case starts with both places
        // empty.
        fs::remove(name);
        fs::remove(dir.file("program/" + name));
        if (c.in_working_directory) {
            std::FILE* file = std::fopen(name.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            std::fputs("bank 0\n0 from_working_directory\n", file);
            std::fclose(file);
        }
        if (c.beside_program) {
            // The outer file only sources another by a relative name, so from_beside can appear
            // only if names inside the configuration are looked up beside the program too.
            dir.write("program/" + name, "source inner-" + name + "\n");
            dir.write("program/inner-" + name, std::string("bank 0\n0 from_beside\n"));
        }
        dir.write("Sonivera95.ini", "[Sonivera95]\r\nCfgFileName=" + name + "\r\n");
        program_directory = dir.file("program");
        front.recorder.events.clear();
        load_settings(profile);
        // Undone right after the load, together with the search path, so a directory used by this
        // case cannot help the next one find its file.
        program_directory.clear();
        clear_search_path();
        const char* program_zero = tone_banks[0]->entries[0].name;
        // When nothing was read the bank keeps whatever name it had, so there is nothing to
        // compare; the error box checked below marks that case.
        if (c.program_zero[0] != '\0') {
            EXPECT_STREQ(program_zero, c.program_zero);
        }
        EXPECT_EQ(front.recorder.error_boxes().empty(), c.program_zero[0] != '\0');
        // The name kept (and saved) is the one the settings gave.
        EXPECT_STREQ(config_file_name, name.c_str());
    }
    // The last case leaves its file in the working directory, outside the temporary one, so it has
    // to be removed by hand.
    fs::remove(name);
}

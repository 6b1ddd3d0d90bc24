// The configuration dialogs' rules: what each shows when it opens, the limits
// its OK applies, the settings file it rewrites, and when it may open at all.
#include "win/dialog_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/reverb.h"
#include "instruments/config_file.h"
#include "interfaces/gui_interface.h"
#include "output/file_output.h"
#include "output/wave_out.h"
#include "support/bank_tables.h"
#include "support/front_end_scope.h"
#include "support/recorder.h"
#include "win/message_window.h"
#include "win/resource.h"
#include "win/settings_file.h"

namespace {

// Fixture for the dialog tests. A test takes fields from a dialog's init function, changes some,
// passes them to its ok function, then checks the engine's globals, the recorded front-end events
// and the settings file. The dialogs work on global state, so the scope members come first and the
// constructor then sets the globals that the expected numbers depend on.
class DialogRulesTest : public ::testing::Test {
protected:
    // The output rate of 22050 is what the control-rate cases are worked out from; another rate
    // here changes their expected ratios.
    RecordingScope recording{22050, FLAG_16BIT | FLAG_SIGNED, 1};
    BankTablesScope tables;
    FrontEndScope front;
    TempDir dir;
    // Must stay declared after dir: members are initialised in declaration order, and this path is
    // built from the directory.
    IniTextFile profile{dir.file("Sonivera95.ini"), "Sonivera95"};

    // The configuration in use is a real file with nothing but a comment in it, so a test can tell
    // when another file has been read. The 1000 controls per second make the expected control
    // ratio of the output tests simply rate / 1000.
    DialogRulesTest() {
        dir.write("empty.cfg", std::string("# nothing\n"));
        std::strcpy(config_file_name, dir.file("empty.cfg").c_str());
        controls_per_second = 1000;
        general_dialog_path[0] = '\0';
    }

    // Reads the key back through the settings file rather than from the globals. A key that was
    // not written gives "(missing)", which no test expects, so a forgotten save fails with a
    // readable value.
    std::string saved(const char* key) {
        char text[DIALOG_PATH_SIZE + 1];
        profile.read(key, "(missing)", text, sizeof text);
        return text;
    }

    // Looks for a part of the text only, so that a test need not fix the paths or names around it.
    bool has_message_containing(const std::string& part) const {
        for (const RecordedMessage& m : recording.recorder.messages)
            if (m.text.find(part) != std::string::npos) return true;
        return false;
    }
};

// What is typed into a numeric field, and the setting that OK must make of it.
struct NumberCase {
    const char* text;
    int32_t expected;
};

TEST_F(DialogRulesTest, GeneralLimitsVolumeAndVerbosity) {
    // The volume is kept within 1..800. Leading blanks are skipped and reading stops at the first
    // character that is no digit, so "  120%" gives 120; an empty field counts as 0 and is raised
    // to 1, as is -3.
    const NumberCase volumes[] = {{"0", 1}, {"900", 800}, {"45", 45}, {"", 1}, {"  120%", 120}, {"-3", 1}};
    for (const NumberCase& c : volumes) {
        // Fields are taken anew on each pass, so only the volume differs from what the dialog
        // would show.
        GeneralFields fields = general_dialog_init();
        fields.volume = c.text;
        general_dialog_ok(fields, profile);
        EXPECT_EQ(engine_settings.amplification, c.expected) << c.text;
        EXPECT_EQ(applied_amplification, c.expected) << c.text;
        // The window event comes after the trackbar's, hence the look at the last event only.
        EXPECT_EQ(front.recorder.events.back(), "message window hidden");
        EXPECT_EQ(saved("Amplification"), std::to_string(c.expected));
    }
    // Verbosity is kept within 0..4; here an empty field stays at 0, which is inside the range.
    const NumberCase levels[] = {{"7", 4}, {"-1", 0}, {"2", 2}, {"", 0}};
    for (const NumberCase& c : levels) {
        GeneralFields fields = general_dialog_init();
        fields.verbosity = c.text;
        general_dialog_ok(fields, profile);
        EXPECT_EQ(recording.interface.verbosity, c.expected) << c.text;
        EXPECT_EQ(saved("VerbosityLevel"), std::to_string(c.expected));
    }
}

TEST_F(DialogRulesTest, GeneralShowsAndAppliesItsFields) {
    engine_settings.amplification = 70;
    engine_settings.free_instruments_afterwards = 1;
    show_message_window = 0;
    recording.interface.verbosity = 3;
    // No field shows this name, yet OK writes it to the settings file as DefaultInst along with
    // the rest.
    std::strcpy(default_instrument_name, "organ.pat");
    GeneralFields fields = general_dialog_init();
    EXPECT_EQ(fields.config_file, dir.file("empty.cfg"));
    EXPECT_EQ(fields.volume, "70");
    EXPECT_TRUE(fields.free_instruments);
    EXPECT_FALSE(fields.show_messages);
    EXPECT_EQ(fields.verbosity, "3");

    // A volume change still pending when OK is pressed is dropped: the trackbar is told 200, the
    // value typed, and not 225.
    pending_volume_delta = 25;
    fields.volume = "200";
    fields.free_instruments = false;
    fields.show_messages = true;
    general_dialog_ok(fields, profile);
    EXPECT_EQ(pending_volume_delta, 0);
    EXPECT_EQ(engine_settings.free_instruments_afterwards, 0);
    EXPECT_EQ(show_message_window, 1);
    // The whole list is compared, so an extra event or a different order fails too.
    EXPECT_EQ(front.recorder.events,
              (std::vector<std::string>{"trackbar 200", "message window shown"}));
    EXPECT_EQ(saved("FreeInst"), "0");
    EXPECT_EQ(saved("DefaultInst"), "organ.pat");
    EXPECT_EQ(saved("ShowOutputWindow"), "1");
    EXPECT_EQ(saved("CfgFileName"), dir.file("empty.cfg"));
}

TEST_F(DialogRulesTest, GeneralReadsAChangedConfigurationFile) {
    // The file sets a single thing, the default instrument, whose new name is the proof that the
    // file was read.
    dir.write("other.cfg", std::string("default other.pat\n"));
    GeneralFields fields = general_dialog_init();
    fields.config_file = dir.file("other.cfg");
    general_dialog_ok(fields, profile);
    EXPECT_STREQ(config_file_name, dir.file("other.cfg").c_str());
    EXPECT_STREQ(general_dialog_path, dir.file("other.cfg").c_str());
    EXPECT_STREQ(default_instrument_name, "other.pat");
    EXPECT_TRUE(front.recorder.error_boxes().empty());

    // The same name again reads nothing: the name the file set stays changed.
    std::strcpy(default_instrument_name, "changed.pat");
    // The init function now shows other.cfg, so OK gets the name already in use. Reading the file
    // again would put "other.pat" back.
    general_dialog_ok(general_dialog_init(), profile);
    EXPECT_STREQ(default_instrument_name, "changed.pat");
}

TEST_F(DialogRulesTest, GeneralKeepsTheOldConfigurationWhenTheNewOneFails) {
    GeneralFields fields = general_dialog_init();
    // This file is never written, so loading it must fail.
    fields.config_file = dir.file("missing.cfg");
    fields.volume = "300";
    general_dialog_ok(fields, profile);
    EXPECT_EQ(front.recorder.error_boxes(), std::vector<std::string>{"Unable to load instrument definition file"});
    EXPECT_STREQ(config_file_name, dir.file("empty.cfg").c_str());
    // The other fields are still applied and saved.
    EXPECT_EQ(engine_settings.amplification, 300);
    // The settings file gets the name still in use, not the one that failed; otherwise the next
    // start would be pointed at a missing file.
    EXPECT_EQ(saved("CfgFileName"), dir.file("empty.cfg"));
    EXPECT_EQ(saved("Amplification"), "300");
}

TEST_F(DialogRulesTest, GeneralRefusesANameTooLongForThePathBuffer) {
    // A marker in the path buffer: it must survive, since a refused name may not be copied there
    // even in part.
    std::strcpy(general_dialog_path, "chosen.cfg");
    GeneralFields fields = general_dialog_init();
    // The 1100 characters alone pass the limit of 1023, however short the directory's path is.
    fields.config_file = dir.file(std::string(1100, 'c'));
    general_dialog_ok(fields, profile);
    // The user sees the same box as for a file that does not load; only the recorded message tells
    // that the length was the reason.
    EXPECT_EQ(front.recorder.error_boxes(), std::vector<std::string>{"Unable to load instrument definition file"});
    EXPECT_TRUE(has_message_containing("longer than 1023 characters"));
    EXPECT_STREQ(config_file_name, dir.file("empty.cfg").c_str());
    EXPECT_STREQ(general_dialog_path, "chosen.cfg");
}

TEST_F(DialogRulesTest, OutputLimitsRateAndFragments) {
    // Rates are kept within 4000..65000, and an empty field, read as 0, ends at the lower limit.
    const NumberCase rates[] = {{"100000", 65000}, {"1000", 4000}, {"", 4000}, {"44100", 44100}};
    for (const NumberCase& c : rates) {
        OutputFields fields = output_dialog_init();
        fields.rate = c.text;
        output_dialog_ok(fields, profile);
        EXPECT_EQ(current_output->rate, c.expected) << c.text;
        EXPECT_EQ(saved("PlayRate"), std::to_string(c.expected));
        // The save recomputes control_ratio from the new rate.
        EXPECT_EQ(engine_settings.control_ratio, c.expected / 1000) << c.text;
    }
    // The fragment count is kept within 2..32 and lands in the first of the mode's extra values.
    const NumberCase fragments[] = {{"1", 2}, {"40", 32}, {"8", 8}};
    for (const NumberCase& c : fragments) {
        OutputFields fields = output_dialog_init();
        fields.fragments = c.text;
        output_dialog_ok(fields, profile);
        EXPECT_EQ(current_output->extra[0], c.expected) << c.text;
    }
}

TEST_F(DialogRulesTest, OutputSetsTheEncodingFlagsAndKeepsTheOthers) {
    current_output = &wav_output_mode;
    wav_output_mode.encoding = FLAG_16BIT | FLAG_SIGNED;
    OutputFields fields = output_dialog_init();
    EXPECT_EQ(fields.title, "RIFF WAVE file");
    EXPECT_FALSE(fields.mono);
    EXPECT_TRUE(fields.sixteen_bit);
    fields.mono = true;
    fields.sixteen_bit = false;
    fields.antialiasing = true;
    output_dialog_ok(fields, profile);
    // Mono sets its flag and leaving 16 bit clears that one, while the signed flag, which no field
    // used here shows, comes through unchanged.
    EXPECT_EQ(wav_output_mode.encoding, FLAG_MONO | FLAG_SIGNED);
    EXPECT_EQ(engine_settings.antialiasing, 1);
    // The file stores the opposite of the mono field: mono checked is saved as Stereo 0.
    EXPECT_EQ(saved("Stereo"), "0");
    fields = output_dialog_init();
    EXPECT_TRUE(fields.mono);
    EXPECT_FALSE(fields.sixteen_bit);
    EXPECT_TRUE(fields.antialiasing);
}

TEST_F(DialogRulesTest, OutputFileNameBelongsToEachFileMode) {
    current_output = &wav_output_mode;
    OutputFields fields = output_dialog_init();
    EXPECT_TRUE(fields.has_file);
    EXPECT_EQ(fields.file, "output.wav");
    // Pads the name to exactly 100 characters whatever the directory is called: a prefix of 30
    // characters gets 70 letters.
    const std::string long_name = dir.file(std::string(100 - dir.file("").size(), 'w'));
    ASSERT_EQ(long_name.size(), 100u);
    fields.file = long_name;
    output_dialog_ok(fields, profile);
    EXPECT_EQ(std::string(wav_output_mode.file_name), long_name);
    EXPECT_STREQ(output_dialog_path, "output.wav");  // the path buffer is the "..." button's

    // The raw mode still has its own default name, and going back to the wave mode finds the long
    // one again, so neither overwrote the other.
    current_output = &raw_output_mode;
    EXPECT_EQ(output_dialog_init().file, "output.raw");
    EXPECT_EQ(output_dialog_init().title, "raw waveform data");
    current_output = &wav_output_mode;
    EXPECT_EQ(output_dialog_init().file, long_name);
}

TEST_F(DialogRulesTest, OutputRefusesAFileNameTooLong) {
    current_output = &wav_output_mode;
    OutputFields fields = output_dialog_init();
    // One character past the limit of 1023. Only the name is refused: the rate typed beside it is
    // still applied.
    fields.file = std::string(1024, 'x');
    fields.rate = "8000";
    output_dialog_ok(fields, profile);
    EXPECT_STREQ(wav_output_mode.file_name, "output.wav");
    EXPECT_TRUE(has_message_containing("Output file: the name is longer than 1023 characters"));
    EXPECT_EQ(wav_output_mode.rate, 8000);

    // The longest name that is accepted, which pins the limit from the other side.
    fields.file = std::string(1023, 'x');
    output_dialog_ok(fields, profile);
    EXPECT_EQ(std::string(wav_output_mode.file_name), fields.file);
}

TEST_F(DialogRulesTest, OutputForTheDeviceHasNoFileAndLeavesTheFileModesAlone) {
    current_output = &wave_out_mode;
    // Comparing char pointers with EXPECT_EQ compares addresses, not text, so the check below
    // fails even if a name is replaced by an equal copy.
    const char* wav_name = wav_output_mode.file_name;
    const char* raw_name = raw_output_mode.file_name;
    OutputFields fields = output_dialog_init();
    EXPECT_FALSE(fields.has_file);
    EXPECT_EQ(fields.title, wave_out_mode.id_name);
    fields.file = "ignored.wav";
    output_dialog_ok(fields, profile);
    EXPECT_EQ(wav_output_mode.file_name, wav_name);
    EXPECT_EQ(raw_output_mode.file_name, raw_name);
}

// A typed control rate, the whole number of samples per control step it leads to, and the rate
// that this ratio really gives.
struct ControlRateCase {
    const char* text;
    int32_t ratio;
    int32_t per_second;
};

TEST_F(DialogRulesTest, MidiControlRateGivesTheRateObtained) {
    // At 22050, 1000 gives the ratio 22050 / 1000 = 22, and so 22050 / 22 = 1002 per second.
    // Asking for 10 would need 2205, but the ratio stops at 255, which gives 86. Asking for 30000
    // ends at the lowest ratio, 1, and so at 22050. Zero, empty and negative fields end where 1000
    // does.
    const ControlRateCase cases[] = {{"0", 22, 1002}, {"1000", 22, 1002}, {"10", 255, 86}, {"", 22, 1002},
                                     {"-50", 22, 1002}, {"30000", 1, 22050}};
    for (const ControlRateCase& c : cases) {
        MidiFields fields = midi_dialog_init();
        fields.control_rate = c.text;
        midi_dialog_ok(fields, profile);
        EXPECT_EQ(engine_settings.control_ratio, c.ratio) << c.text;
        EXPECT_EQ(controls_per_second, c.per_second) << c.text;
        EXPECT_EQ(saved("CtrlPsec"), std::to_string(c.per_second));
        // Opened again, the dialog shows the rate obtained, so 1000 typed comes back as 1002.
        EXPECT_EQ(midi_dialog_init().control_rate, std::to_string(c.per_second));
    }
}

// One edit to one field and the setting to look at afterwards. Settings are observed as double so
// that whole numbers and floats fit in one table.
struct MidiCase {
    const char* what;
    std::function<void(MidiFields&)> edit;
    std::function<double()> observe;
    double expected;
};

TEST_F(DialogRulesTest, MidiLimitsItsFields) {
    const auto voices = [] { return double(engine_settings.voices); };
    const auto level = [] { return double(engine_settings.reverb_level); };
    const auto delay = [] { return double(engine_settings.reverb_delay); };
    // Voices stay within 1..256, the delay within 1..5270 and the reverb level, typed in
    // thousandths, within 0..0.7. Expected levels are rounded to float before they are widened,
    // because the setting is a float and the comparison is exact: 0.545 as a plain double would
    // not match. An exponent is not read, so "1e3" counts as 1 and gives 0.001.
    const MidiCase cases[] = {
        {"voices 300", [](MidiFields& f) { f.voices = "300"; }, voices, 256},
        {"voices empty", [](MidiFields& f) { f.voices = ""; }, voices, 1},
        {"voices 64", [](MidiFields& f) { f.voices = "64"; }, voices, 64},
        {"reverb 545", [](MidiFields& f) { f.reverb_level = "545"; }, level, double(0.545f)},
        {"reverb 800", [](MidiFields& f) { f.reverb_level = "800"; }, level, double(0.7f)},
        {"reverb -5", [](MidiFields& f) { f.reverb_level = "-5"; }, level, 0.0},
        {"reverb 54.5", [](MidiFields& f) { f.reverb_level = " 54.5"; }, level, double(float(54.5 * 0.001))},
        {"reverb 1e3", [](MidiFields& f) { f.reverb_level = "1e3"; }, level, double(0.001f)},
        {"delay 6000", [](MidiFields& f) { f.reverb_delay = "6000"; }, delay, 5270},
        {"delay 0", [](MidiFields& f) { f.reverb_delay = "0"; }, delay, 1},
        {"delay 100", [](MidiFields& f) { f.reverb_delay = "100"; }, delay, 100},
    };
    for (const MidiCase& c : cases) {
        MidiFields fields = midi_dialog_init();
        c.edit(fields);
        midi_dialog_ok(fields, profile);
        EXPECT_EQ(c.observe(), c.expected) << c.what;
    }
}

TEST_F(DialogRulesTest, MidiShowsTheReverbLevelInThousandths) {
    engine_settings.reverb_level = 0.545f;
    EXPECT_EQ(midi_dialog_init().reverb_level, "545");
    MidiFields fields = midi_dialog_init();
    fields.reverb_level = "800";
    midi_dialog_ok(fields, profile);
    // The limit 0.7 is stored as a float just below it, about 0.69999999, and the shown
    // thousandths are cut off, not rounded: 699.99999 becomes 699. A product taken in float would
    // round up to 700. The 545 above survives because its float lies just above 0.545.
    EXPECT_EQ(midi_dialog_init().reverb_level, "699");
    EXPECT_EQ(saved("ReverbEffect"), "699");
}

TEST_F(DialogRulesTest, MidiResetsAWritePositionPastTheNewDelay) {
    struct Case {
        int32_t position;
        const char* delay;
        int32_t expected;
    };
    // With a delay of 100 the valid positions are 0..99, so 99 is kept and 100 already goes back
    // to 0. The last case is limited to a delay of 5270, which still leaves 50 inside.
    const Case cases[] = {{5000, "100", 0}, {99, "100", 99}, {100, "100", 0}, {50, "6000", 50}};
    for (const Case& c : cases) {
        reverb_pos = c.position;
        MidiFields fields = midi_dialog_init();
        fields.reverb_delay = c.delay;
        midi_dialog_ok(fields, profile);
        EXPECT_EQ(reverb_pos, c.expected) << c.position << " " << c.delay;
    }
}

TEST_F(DialogRulesTest, MidiChecksAndTheirShownState) {
    // The value 5 shows that a setting other than 1 can count as checked here, unlike the drum
    // part check below. OK then stores plain 0 or 1.
    engine_settings.fast_decay = 5;
    engine_settings.adjust_panning_immediately = 0;
    engine_settings.gs_drum_part_check = 2;  // checked only when exactly 1
    MidiFields fields = midi_dialog_init();
    EXPECT_TRUE(fields.fast_decay);
    EXPECT_FALSE(fields.fast_panning);
    EXPECT_FALSE(fields.gs_drum_check);
    fields.fast_decay = false;
    fields.fast_panning = true;
    fields.gs_drum_check = true;
    midi_dialog_ok(fields, profile);
    EXPECT_EQ(engine_settings.fast_decay, 0);
    EXPECT_EQ(engine_settings.adjust_panning_immediately, 1);
    EXPECT_EQ(engine_settings.gs_drum_part_check, 1);
    EXPECT_EQ(saved("PromptPanning"), "1");
    EXPECT_EQ(saved("GsDrumPartCheck"), "1");
}

TEST_F(DialogRulesTest, ChannelsEditTheDrumAndQuietMasks) {
    quiet_channel_mask = 0;
    // Bit c of each mask stands for channel c counted from 0, so 0x200 is bit 9, the dialog's
    // "Channel 10".
    engine_settings.drum_channel_mask = 0x200;
    ChannelFields fields = channels_dialog_init();
    for (int c = 0; c < 16; ++c) {
        EXPECT_FALSE(fields.quiet[c]);
        EXPECT_EQ(fields.drum[c], c == 9);
    }
    fields.drum[15] = true;  // "Drum" of "Channel 16"
    fields.quiet[0] = true;  // "Quiet" of "Channel 1"
    fields.drum[9] = false;
    // Takes no settings file, unlike the other OK functions. Bit 9 is cleared and bit 15 set,
    // which leaves 0x8000.
    channels_dialog_ok(fields);
    EXPECT_EQ(engine_settings.drum_channel_mask, 0x8000);
    EXPECT_EQ(quiet_channel_mask, 0x1);
    // The masks are not part of the settings file.
    EXPECT_FALSE(std::filesystem::exists(profile.path()));
    fields = channels_dialog_init();
    EXPECT_TRUE(fields.drum[15]);
    EXPECT_TRUE(fields.quiet[0]);
    EXPECT_FALSE(fields.drum[9]);
}

TEST_F(DialogRulesTest, SpecialEditsTheTrustInTheDeviceRate) {
    // This dialog has a single check box, so its init returns a bool and its OK takes one instead
    // of a structure of fields.
    trust_device_rate = 1;
    EXPECT_TRUE(special_dialog_init());
    special_dialog_ok(false, profile);
    EXPECT_EQ(trust_device_rate, 0);
    EXPECT_EQ(saved("TrustWinAudioSmpRate"), "0");
    EXPECT_FALSE(special_dialog_init());
    special_dialog_ok(true, profile);
    EXPECT_EQ(trust_device_rate, 1);
}

TEST(DialogRules, ConfigurationDialogsWaitUntilNothingPlays) {
    struct Case {
        int32_t id;
        bool playing;
        bool opens;
    };
    // The about and licence dialogs change no setting and open even during playback; the
    // configuration dialogs open only while nothing plays.
    const Case cases[] = {
        {IDD_ABOUT, false, true},    {IDD_ABOUT, true, true},     {IDD_LICENCE, true, true},
        {IDD_GENERAL, false, true},  {IDD_GENERAL, true, false},  {IDD_OUTPUT, false, true},
        {IDD_OUTPUT, true, false},   {IDD_MIDI, false, true},     {IDD_MIDI, true, false},
        {IDD_CHANNELS, false, true}, {IDD_SPECIAL, false, true},  {IDD_SPECIAL, true, false},
    };
    for (const Case& c : cases) EXPECT_EQ(dialog_may_open(c.id, c.playing), c.opens) << c.id << " " << c.playing;
}

TEST(DialogRules, ReverbFieldReadsAPlainDecimalFraction) {
    struct Case {
        const char* text;
        double value;
    };
    // Blanks and a sign may come first, then digits with an optional fraction; reading stops at
    // the first other character, and text with no number gives 0. The standard strtod would read
    // "1e3" as 1000, "0x10" as 16 and "inf" as infinity, so it cannot simply take this function's
    // place. The fractions used are exact in binary, which lets EXPECT_EQ compare them.
    const Case cases[] = {{"545", 545}, {" -5", -5}, {"54.5", 54.5}, {".5", 0.5}, {"", 0},
                          {"abc", 0},   {"1e3", 1},  {"0x10", 0},    {"inf", 0},  {"+7.25x", 7.25}};
    for (const Case& c : cases) EXPECT_EQ(read_decimal_fraction(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace

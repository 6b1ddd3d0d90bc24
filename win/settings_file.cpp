/*
 * Carries the settings between a ProfileFile and the program's global state: the engine settings,
 * the current output mode, the current interface and a few variables of its own.
 * load_configuration is the start-up path: it opens the interface, sets the first reverb delays,
 * runs load_settings and creates the file from the loaded values when it cannot be opened. Numbers
 * and texts pass through two readers that refuse a value too long for its buffer. save_settings
 * collects the same keys and hands them over in one write. Both directions use current_output and
 * current_interface, so these must be set first.
 */
#include "win/settings_file.h"

#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/settings.h"
#include "instruments/banks.h"
#include "instruments/config_file.h"
#include "instruments/soundfont.h"
#include "input/search_path.h"
#include "interfaces/gui_interface.h"
#include "output/wave_out.h"
#include "win/front_end_links.h"
#include "win/message_window.h"

// Keeps the name as the settings spell it, not the path it was found under, so a save writes the
// same relative name back.
char config_file_name[CONFIG_FILE_NAME_SIZE] = "sonivera.cfg";
std::string program_directory;
int32_t controls_per_second = 1000;

namespace {

constexpr int32_t NUMBER_TEXT_SIZE = 64;  // 63 characters and the end
// Taken when a key is missing or its text is too long. Limits are applied afterwards, to these
// values as well.
constexpr int32_t DEFAULT_PLAY_RATE = 22050;
constexpr int32_t DEFAULT_FRAGMENTS = 4;
constexpr int32_t DEFAULT_AMPLIFICATION = 45;
constexpr int32_t DEFAULT_CONTROLS_PER_SECOND = 1000;
constexpr int32_t DEFAULT_VOICES = 128;
constexpr int32_t DEFAULT_REVERB_THOUSANDTHS = 545;
constexpr int32_t DEFAULT_REVERB_DELAY = 263;
constexpr int32_t STARTUP_REVERB_DELAY = 893;
constexpr int32_t STARTUP_REVERB_DELAY2 = 217;

void report_too_long(const ProfileFile& profile, const char* key, int32_t longest) {
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: the value of %s is longer than %d characters",
                               profile.path().c_str(), key, int(longest));
}

// A number key; a text too long for the number buffer is refused and the
// default taken.
int32_t read_number(ProfileFile& profile, const char* key, int32_t fallback) {
    // One byte more than the longest accepted text needs, because the profile service cuts a long
    // value to the buffer. 63 characters return 63 and pass; 64 or more return 64 and are refused,
    // so a cut number is never used.
    char text[NUMBER_TEXT_SIZE + 1];
    const std::string fallback_text = std::to_string(fallback);
    if (profile.read(key, fallback_text.c_str(), text, sizeof text) > NUMBER_TEXT_SIZE - 1) {
        report_too_long(profile, key, NUMBER_TEXT_SIZE - 1);
        return fallback;
    }
    // The fallback covers a missing key, not a text without digits: "PlayRate=abc" gives 0 here,
    // which load_settings then raises to 4000.
    return read_decimal(text);
}

// A text key into buffer (size bytes); a text that does not fit whole is
// refused: the buffer is left empty and false returned.
bool read_whole_text(ProfileFile& profile, const char* key, const char* fallback, char* buffer, int32_t size) {
    // The spare byte tells a text that just fits from one that was cut: with size 1024, a count of
    // 1023 is whole and 1024 means too long.
    std::string text(size_t(size) + 1, '\0');
    const int32_t count = profile.read(key, fallback, text.data(), size + 1);
    if (count > size - 1) {
        buffer[0] = '\0';
        return false;
    }
    // The added byte is the terminator; count is at most size - 1 here, so the copy stays within
    // buffer.
    std::memcpy(buffer, text.data(), size_t(count) + 1);
    return true;
}

// A relative name that the working directory does not hold names the file
// beside the program, when there is one there: the shell starts the program
// for "Open with" in the song's directory, not in its own. The names inside
// such a configuration are then also found beside it.
std::string configuration_to_read(const char* name) {
    namespace fs = std::filesystem;
    // With an error code the file queries do not throw; a query that fails counts as "not there",
    // and in the end the name is returned unchanged.
    std::error_code ec;
    const fs::path given(name);
    if (given.empty() || given.is_absolute() || program_directory.empty() || fs::exists(given, ec)) return name;
    const fs::path beside = fs::path(program_directory) / given;
    if (!fs::is_regular_file(beside, ec)) return name;
    add_search_directory(beside.parent_path().string().c_str());
    return beside.string();
}

// Step 2 of the load: the configuration file named by "CfgFileName".
bool load_config_file_setting(ProfileFile& profile) {
    if (!read_whole_text(profile, "CfgFileName", DEFAULT_CONFIG_FILE_NAME, config_file_name, CONFIG_FILE_NAME_SIZE)) {
        current_interface->message(MSG_ERROR, LEVEL_NORMAL,
                                   "%s: the configuration file of CfgFileName cannot be opened: its name is longer "
                                   "than %d characters",
                                   profile.path().c_str(), int(CONFIG_FILE_NAME_SIZE - 1));
        return false;
    }
    // A result of 0 from read_config_file counts as success. The path found beside the program is
    // used for this read only.
    return read_config_file(configuration_to_read(config_file_name).c_str()) == 0;
}

}  // namespace

int32_t read_decimal(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Stopping one above INT32_MAX keeps long digit strings from overflowing the 64-bit value
        // and still lets both ends be reached: "2147483648" gives 2147483647, "-2147483648" stays
        // exact.
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

int32_t settings_control_ratio(int32_t rate) {
    if (controls_per_second < 1) controls_per_second = DEFAULT_CONTROLS_PER_SECOND;
    return control_ratio_for(rate, controls_per_second);
}

int32_t reverb_level_thousandths(float level) {
    // In double, so that the float value's own error shows: 0.7f is 0.699999988.
    return int32_t(1000.0 * double(level));
}

// A failed configuration file does not end the load: the other keys are still read and applied,
// and only the result tells the caller.
int32_t load_settings(ProfileFile& profile) {
    EngineSettings& engine = engine_settings;
    OutputMode& output = *current_output;

    // Read before the configuration file, so that a message window the user asked for is already
    // requested while that file is read. A number other than 0 is stored as 1.
    show_message_window = read_number(profile, "ShowOutputWindow", 0) != 0 ? 1 : 0;
    if (show_message_window) show_or_hide_message_window(true);
    const bool config_read = load_config_file_setting(profile);
    if (!config_read) show_error_box_request("Unable to load instrument definition file");

    // Out-of-range numbers move to the nearest limit: 0 becomes 4000, 96000 becomes 65000.
    output.rate = std::clamp(read_number(profile, "PlayRate", DEFAULT_PLAY_RATE), MIN_PLAY_RATE, MAX_PLAY_RATE);
    output.extra[0] = std::clamp(read_number(profile, "FragmentNumber", DEFAULT_FRAGMENTS), MIN_FRAGMENTS, MAX_FRAGMENTS);
    engine.antialiasing = read_number(profile, "AntiAliasing", 0);

    engine.amplification = read_number(profile, "Amplification", DEFAULT_AMPLIFICATION);
    move_volume_slider(engine.amplification);
    set_applied_amplification(engine.amplification);

    // Only the mono bit changes; the other encoding bits of the output mode stay as they are.
    if (read_number(profile, "Stereo", 1) == 0)
        output.encoding |= FLAG_MONO;
    else
        output.encoding &= ~FLAG_MONO;
    engine.fast_decay = read_number(profile, "FastDecay", 1);
    controls_per_second = read_number(profile, "CtrlPsec", DEFAULT_CONTROLS_PER_SECOND);
    // The fallback is the value in force, so a missing key leaves this setting alone.
    engine.adjust_panning_immediately = read_number(profile, "PromptPanning", engine.adjust_panning_immediately);
    // Needs both PlayRate and CtrlPsec, so it must follow their reads. A CtrlPsec below 1 is
    // replaced by 1000 in this call.
    engine.control_ratio = settings_control_ratio(output.rate);

    // A refused name leaves the buffer empty, and load_configuration then sets no default
    // instrument.
    if (!read_whole_text(profile, "DefaultInst", "", default_instrument_name, DEFAULT_INSTRUMENT_NAME_SIZE))
        report_too_long(profile, "DefaultInst", DEFAULT_INSTRUMENT_NAME_SIZE - 1);
    engine.voices = read_number(profile, "Voices", DEFAULT_VOICES);
    if (engine.voices > MAX_VOICES) engine.voices = MAX_VOICES;
    engine.gs_drum_part_check = read_number(profile, "GsDrumPartCheck", 1);
    engine.reverb_level = float(read_number(profile, "ReverbEffect", DEFAULT_REVERB_THOUSANDTHS) * 0.001L);
    // Replaces the start-up delay of 893, with 263 when the key is missing; a stored 0 becomes 1.
    engine.reverb_delay = std::clamp(read_number(profile, "ReverbDelay", DEFAULT_REVERB_DELAY), 1, MAX_REVERB_DELAY);
    engine.free_instruments_afterwards = read_number(profile, "FreeInst", 1);
    trust_device_rate = read_number(profile, "TrustWinAudioSmpRate", 1);
    current_interface->verbosity = read_number(profile, "VerbosityLevel", 0);
    return config_read ? 1 : 0;
}

int32_t save_settings(ProfileFile& profile) {
    const EngineSettings& engine = engine_settings;
    const OutputMode& output = *current_output;
    // The key names must match those load_settings reads, or the next load falls back to the
    // default for that key.
    const std::vector<ProfileEntry> entries = {
        {"CfgFileName", config_file_name},
        {"PlayRate", std::to_string(output.rate)},
        {"FragmentNumber", std::to_string(output.extra[0])},
        {"Stereo", (output.encoding & FLAG_MONO) ? "0" : "1"},
        {"AntiAliasing", std::to_string(engine.antialiasing)},
        {"Amplification", std::to_string(engine.amplification)},
        {"FastDecay", std::to_string(engine.fast_decay)},
        {"CtrlPsec", std::to_string(controls_per_second)},
        {"PromptPanning", std::to_string(engine.adjust_panning_immediately)},
        {"DefaultInst", default_instrument_name},
        {"Voices", std::to_string(engine.voices)},
        {"FreeInst", std::to_string(engine.free_instruments_afterwards)},
        {"TrustWinAudioSmpRate", std::to_string(trust_device_rate)},
        {"VerbosityLevel", std::to_string(current_interface->verbosity)},
        {"ShowOutputWindow", show_message_window ? "1" : "0"},
        {"GsDrumPartCheck", std::to_string(engine.gs_drum_part_check)},
        {"ReverbEffect", std::to_string(reverb_level_thousandths(engine.reverb_level))},
        {"ReverbDelay", std::to_string(engine.reverb_delay)},
    };
    // The running engine gets the ratio for the current rate and count, whether or not the write
    // below succeeds.
    engine_settings.control_ratio = settings_control_ratio(output.rate);
    std::string error;
    if (!profile.write(entries, error))
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: the settings were not saved: %s",
                                   profile.path().c_str(), error.c_str());
    return 1;
}

int32_t load_configuration(ProfileFile& profile) {
    // Installed and opened first, because the later steps report through this interface.
    install_gui_interface(current_interface);
    current_interface->open(1, 2);
    // load_settings overwrites reverb_delay only; the other two keep these values through it.
    engine_settings.reverb_delay = STARTUP_REVERB_DELAY;
    engine_settings.reverb_default_delay = STARTUP_REVERB_DELAY;
    engine_settings.reverb_delay2 = STARTUP_REVERB_DELAY2;

    if (load_settings(profile) == 0) show_error_box_request("Unable to load sonivera95 configuration");

    // Opening for reading is only a test for the file. It comes after the load, so a new file
    // receives the values just loaded, defaults included.
    if (FILE* existing = std::fopen(profile.path().c_str(), "rb"))
        std::fclose(existing);
    else
        save_settings(profile);

    if (soundfont_file_name) open_soundfont(soundfont_file_name, soundfont_default_order);
    // Must follow load_settings, which fills the name; an empty name means none is configured.
    if (default_instrument_name[0]) set_default_instrument(default_instrument_name);
    return 1;
}

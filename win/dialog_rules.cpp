/*
 * Moves values between the program's global settings and plain field structures, with no window
 * code of its own. The init functions turn settings into texts and flags; the OK functions parse
 * the texts, force numbers into their ranges and write them back. All the OK functions but the one
 * for channels end by saving to the profile, so the save sees the corrected values. Paths go
 * through fixed buffers and are refused whole when too long, while the other fields of the same
 * dialog are still applied.
 */
#include "win/dialog_rules.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/reverb.h"
#include "instruments/config_file.h"
#include "interfaces/gui_interface.h"
#include "output/wave_out.h"
#include "win/front_end_links.h"
#include "win/message_window.h"
#include "win/resource.h"
#include "win/settings_file.h"

char general_dialog_path[DIALOG_PATH_SIZE] = "";
char output_dialog_path[DIALOG_PATH_SIZE] = "";

namespace {

// Bounds both the storage below and the search through it; a mode past the eighth place finds no
// storage, and its file name is not changed.
constexpr int32_t MAX_OUTPUT_MODES = 8;
// The file names the Output dialog gave the modes, by their place in output_modes.
char mode_file_names[MAX_OUTPUT_MODES][DIALOG_PATH_SIZE];

int32_t field_number(const std::string& text) {
    return read_decimal(text.substr(0, DIALOG_NUMBER_TEXT_SIZE - 1).c_str());
}

// The last byte is kept for the ending zero: 1023 bytes fit, 1024 do not.
bool fits_path(const std::string& text) { return text.size() <= size_t(DIALOG_PATH_SIZE - 1); }

void report_long_path(const char* what) {
    current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: the name is longer than %d characters", what,
                               int(DIALOG_PATH_SIZE - 1));
}

// Step 1 of the General dialog's OK: a changed configuration file name is read
// on top of the tables and, when it reads, becomes the one in force.
void apply_config_file_field(const std::string& text) {
    if (!fits_path(text)) {
        report_long_path("Sonivera config file");
        show_error_box_request("Unable to load instrument definition file");
        return;
    }
    // The buffer takes the name before the file is read, so a name that fails stays there while
    // config_file_name keeps the old one. An unchanged name ends the step here without a second
    // reading.
    copy_cut(text, general_dialog_path, DIALOG_PATH_SIZE);
    if (std::strcmp(general_dialog_path, config_file_name) == 0) return;
    if (read_config_file(general_dialog_path) == 0)
        copy_cut(general_dialog_path, config_file_name, CONFIG_FILE_NAME_SIZE);
    else
        show_error_box_request("Unable to load instrument definition file");
}

// Finds the mode by its address, so each mode keeps the same slot for the whole run. The search
// stops at the null entry that ends the list or after eight places.
char* file_name_storage(const OutputMode* mode) {
    for (int32_t i = 0; i < MAX_OUTPUT_MODES && output_modes[i]; ++i)
        if (output_modes[i] == mode) return mode_file_names[i];
    return nullptr;
}

void apply_output_file_field(const std::string& text) {
    if (!fits_path(text)) {
        report_long_path("Output file");
        return;
    }
    // The mode keeps only a pointer, so the text is copied to static storage that outlives the
    // dialog's string.
    char* storage = file_name_storage(current_output);
    if (!storage) return;
    copy_cut(text, storage, DIALOG_PATH_SIZE);
    current_output->file_name = storage;
}

}  // namespace

bool dialog_may_open(int32_t id, bool file_playing) {
    switch (id) {
    case IDD_GENERAL:
    case IDD_OUTPUT:
    case IDD_MIDI:
    case IDD_SPECIAL:
        return !file_playing;
    default:
        return true;
    }
}

double read_decimal_fraction(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    // Only the plain form is taken: no exponent, no hexadecimal, no words.
    size_t length = 0;
    if (text[length] == '+' || text[length] == '-') ++length;
    while (text[length] >= '0' && text[length] <= '9') ++length;
    if (text[length] == '.') {
        ++length;
        while (text[length] >= '0' && text[length] <= '9') ++length;
    }
    // Only the measured part is converted, because strtod alone would read "1e3" as 1000 and
    // "0x10" as 16; here they give 1 and 0. A part without digits gives 0.
    const std::string number(text, length);
    return std::strtod(number.c_str(), nullptr);
}

GeneralFields general_dialog_init() {
    // The values are matched to the structure by position, so their order must follow the
    // declaration of GeneralFields.
    return {config_file_name, std::to_string(engine_settings.amplification), engine_settings.free_instruments_afterwards != 0,
            show_message_window != 0, std::to_string(current_interface->verbosity)};
}

void general_dialog_ok(const GeneralFields& fields, ProfileFile& profile) {
    apply_config_file_field(fields.config_file);
    // The setting, the slider and the applied value all get the number after clamping, so a typed
    // number below 1 counts as 1 in all three.
    engine_settings.amplification = std::clamp(field_number(fields.volume), 1, MAX_AMPLIFICATION);
    move_volume_slider(engine_settings.amplification);
    set_applied_amplification(engine_settings.amplification);
    {
        // A slider move not yet applied is overridden by the typed volume.
        std::lock_guard<std::mutex> hold(command_store_lock);
        pending_volume_delta = 0;
    }
    current_interface->verbosity = std::clamp(field_number(fields.verbosity), 0, MAX_VERBOSITY);
    engine_settings.free_instruments_afterwards = fields.free_instruments ? 1 : 0;
    show_message_window = fields.show_messages ? 1 : 0;
    show_or_hide_message_window(fields.show_messages);
    save_settings(profile);
}

OutputFields output_dialog_init() {
    const OutputMode& mode = *current_output;
    OutputFields fields{mode.id_name ? mode.id_name : "",
                        mode.id_letter != 'd',
                        std::to_string(mode.rate),
                        std::to_string(mode.extra[0]),
                        engine_settings.antialiasing != 0,
                        (mode.encoding & FLAG_MONO) != 0,
                        (mode.encoding & FLAG_16BIT) != 0,
                        ""};
    // Copying the name to the path buffer lets the choose button start from the mode's present
    // file. The device mode leaves the buffer alone and shows an empty name.
    if (fields.has_file) {
        copy_cut(mode.file_name ? mode.file_name : "", output_dialog_path, DIALOG_PATH_SIZE);
        fields.file = output_dialog_path;
    }
    return fields;
}

void output_dialog_ok(const OutputFields& fields, ProfileFile& profile) {
    OutputMode& mode = *current_output;
    mode.rate = std::clamp(field_number(fields.rate), MIN_PLAY_RATE, MAX_PLAY_RATE);
    mode.extra[0] = std::clamp(field_number(fields.fragments), MIN_FRAGMENTS, MAX_FRAGMENTS);
    // The device mode writes no file; its hidden field gives it an empty name.
    apply_output_file_field(fields.has_file ? fields.file : std::string());
    engine_settings.antialiasing = fields.antialiasing ? 1 : 0;
    // Each line changes one flag and keeps the other bits of the encoding.
    mode.encoding = fields.mono ? mode.encoding | FLAG_MONO : mode.encoding & ~FLAG_MONO;
    mode.encoding = fields.sixteen_bit ? mode.encoding | FLAG_16BIT : mode.encoding & ~FLAG_16BIT;
    save_settings(profile);
}

// The GS drum box is ticked only for the value 1, while the other two boxes are ticked for any
// value but 0.
MidiFields midi_dialog_init() {
    const EngineSettings& engine = engine_settings;
    return {std::to_string(controls_per_second),
            std::to_string(engine.voices),
            engine.fast_decay != 0,
            engine.adjust_panning_immediately != 0,
            engine.gs_drum_part_check == 1,
            std::to_string(reverb_level_thousandths(engine.reverb_level)),
            std::to_string(engine.reverb_delay)};
}

void midi_dialog_ok(const MidiFields& fields, ProfileFile& profile) {
    EngineSettings& engine = engine_settings;
    const int32_t rate = current_output->rate;
    // The stored count is the one the rate really gives: 1000 at 22050 Hz is 1002.
    engine.control_ratio = control_ratio_for(rate, field_number(fields.control_rate));
    // Whole-number division gives the real count: with a ratio of 22, 22050 / 22 is 1002. The
    // ratio must not be 0 here.
    controls_per_second = rate / engine.control_ratio;

    engine.voices = std::clamp(field_number(fields.voices), 1, MAX_VOICES);
    engine.fast_decay = fields.fast_decay ? 1 : 0;
    engine.gs_drum_part_check = fields.gs_drum_check ? 1 : 0;
    engine.adjust_panning_immediately = fields.fast_panning ? 1 : 0;

    // The field holds thousandths, so "250" becomes 0.25; a negative level becomes 0 and one above
    // the limit becomes the limit.
    const double level = read_decimal_fraction(fields.reverb_level.substr(0, DIALOG_NUMBER_TEXT_SIZE - 1).c_str()) * 0.001;
    engine.reverb_level = level < 0.0 ? 0.0f : level > double(MAX_REVERB_LEVEL) ? MAX_REVERB_LEVEL : float(level);

    engine.reverb_delay = std::clamp(field_number(fields.reverb_delay), 1, MAX_REVERB_DELAY);
    // The position must stay below the delay: with a new delay of 100, position 99 is kept and 100
    // goes back to 0.
    if (reverb_pos > engine.reverb_delay - 1) reverb_pos = 0;
    save_settings(profile);
}

// Bit c of each mask belongs to channel c, counted from 0, so a drum mask of 0x200 ticks drum[9]
// alone.
ChannelFields channels_dialog_init() {
    ChannelFields fields{};
    for (int c = 0; c < 16; ++c) {
        fields.quiet[c] = (quiet_channel_mask >> c) & 1;
        fields.drum[c] = (engine_settings.drum_channel_mask >> c) & 1;
    }
    return fields;
}

// Both masks are built in local copies and stored once at the end; bits above the sixteen channels
// keep their values. Nothing is written to the profile here.
void channels_dialog_ok(const ChannelFields& fields) {
    int32_t quiet = quiet_channel_mask;
    int32_t drum = engine_settings.drum_channel_mask;
    for (int c = 0; c < 16; ++c) {
        const int32_t bit = int32_t(1) << c;
        quiet = fields.quiet[c] ? quiet | bit : quiet & ~bit;
        drum = fields.drum[c] ? drum | bit : drum & ~bit;
    }
    quiet_channel_mask = quiet;
    engine_settings.drum_channel_mask = drum;
}

bool special_dialog_init() { return trust_device_rate != 0; }

void special_dialog_ok(bool trusted, ProfileFile& profile) {
    trust_device_rate = trusted ? 1 : 0;
    save_settings(profile);
}

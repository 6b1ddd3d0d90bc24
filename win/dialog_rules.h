// What the configuration dialogs show when they open and what their OK does,
// apart from the dialog windows: each dialog's fields as plain values, filled
// from the settings by *_dialog_init and applied by *_dialog_ok.
//
// Threads: the GUI thread, while no file plays.
#pragma once

#include <cstdint>
#include <string>

#include "engine/settings.h"
#include "win/profile.h"
#include "win/settings_file.h"

// Numbers are taken from the first 31 characters of a field.
constexpr int32_t DIALOG_NUMBER_TEXT_SIZE = 32;
// Paths hold up to 1023 characters; a longer text is refused whole.
constexpr int32_t DIALOG_PATH_SIZE = 1024;

// Whether dialog `id` may open: About (and the dialogs opened from inside
// others) always, the configuration dialogs only while no file plays.
bool dialog_may_open(int32_t id, bool file_playing);

// A decimal fraction as the "Reverb Effect" field holds it: leading blanks, an
// optional sign, digits, an optional point and more digits; no digits read as 0.
double read_decimal_fraction(const char* text);

// General (302).
struct GeneralFields {
    std::string config_file;  // 101
    std::string volume;       // 104
    bool free_instruments;    // 103
    bool show_messages;       // 105
    std::string verbosity;    // 106
};
// The path buffer of the "..." button: it lasts from one dialog to the next and
// holds the last path chosen or taken by OK.
extern char general_dialog_path[DIALOG_PATH_SIZE];
GeneralFields general_dialog_init();
void general_dialog_ok(const GeneralFields& fields, ProfileFile& profile);

// Output (303), for the current output mode.
struct OutputFields {
    std::string title;        // the mode's name
    bool has_file;            // false for the sound device: 108 and 109 hidden
    std::string rate;         // 101
    std::string fragments;    // 102
    bool antialiasing;        // 103
    bool mono;                // 104, else 105
    bool sixteen_bit;         // 106, else 107
    std::string file;         // 108
};
extern char output_dialog_path[DIALOG_PATH_SIZE];
OutputFields output_dialog_init();
// A file name taken by OK is kept in storage of the mode's own.
void output_dialog_ok(const OutputFields& fields, ProfileFile& profile);

// Midi (304).
struct MidiFields {
    std::string control_rate;  // 102
    std::string voices;        // 105
    bool fast_decay;           // 103
    bool fast_panning;         // 104
    bool gs_drum_check;        // 5963
    std::string reverb_level;  // 5964, in thousandths
    std::string reverb_delay;  // 5965
};
MidiFields midi_dialog_init();
void midi_dialog_ok(const MidiFields& fields, ProfileFile& profile);

// Midi channels (305): channel c is box 117 + c ("Quiet") and 101 + c ("Drum").
struct ChannelFields {
    bool quiet[16];
    bool drum[16];
};
ChannelFields channels_dialog_init();
void channels_dialog_ok(const ChannelFields& fields);

// Special (306): "Trust win audio sample rate".
bool special_dialog_init();
void special_dialog_ok(bool trusted, ProfileFile& profile);

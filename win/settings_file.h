// The settings file "Sonivera95.ini", section "Sonivera95": the configuration
// file to read, the output mode's rate, channels and fragments, the engine
// settings, the reverb and the front end's switches. Read once at start-up,
// rewritten as a whole by the configuration dialogs.
//
// Threads: the GUI thread, while no file plays.
#pragma once

#include <cstdint>
#include <string>

#include "win/profile.h"

constexpr const char* SETTINGS_FILE_NAME = "Sonivera95.ini";
constexpr const char* SETTINGS_SECTION = "Sonivera95";
constexpr const char* DEFAULT_CONFIG_FILE_NAME = "sonivera.cfg";

constexpr int32_t CONFIG_FILE_NAME_SIZE = 1024;  // 1023 characters and the end
// The configuration file the settings name; empty when the name in the file was
// too long to hold (it is then never read as if it were whole).
extern char config_file_name[CONFIG_FILE_NAME_SIZE];
// The directory of the program's own file, set by the Win32 layer before the
// configuration load; empty where unknown. A relative configuration name that
// the working directory does not hold is read from there.
extern std::string program_directory;
// Envelope and tremolo updates per second; control_ratio follows from it.
extern int32_t controls_per_second;

constexpr int32_t MIN_PLAY_RATE = 4000;
constexpr int32_t MAX_PLAY_RATE = 65000;
constexpr int32_t MIN_FRAGMENTS = 2;
constexpr int32_t MAX_FRAGMENTS = 32;

// A number as the settings file and the dialogs read it: leading blanks
// skipped, an optional sign, decimal digits up to the first other character; no
// digits read as 0; values beyond the int32 range stop at its ends.
int32_t read_decimal(const char* text);

// control_ratio for the rate and controls_per_second: a count below 1 becomes
// 1000 (in controls_per_second too); the ratio is limited to 1..255, the range
// the Midi dialog gives, so that saving the count it stores (86 for 255 at
// 22050 Hz) keeps the ratio it chose.
int32_t settings_control_ratio(int32_t rate);

// 1000 x the reverb level, truncated: the "ReverbEffect" value and the Midi
// dialog's field (0.545 gives 545, 0.7 gives 699).
int32_t reverb_level_thousandths(float level);

// Reads the 18 keys into the settings, reads the configuration file they name
// and applies the limits; 1 when the configuration file was read, 0 when not
// (after its error box).
int32_t load_settings(ProfileFile& profile);

// Writes the 18 keys in one replacement of the file; a failure is reported in
// the message window and leaves the old file whole. Always 1.
int32_t save_settings(ProfileFile& profile);

// The start-up sequence: the GUI interface, the reverb delays, the settings
// (both error boxes when the configuration fails), the settings file created
// when missing, the configured SoundFont and default instrument. Always 1.
int32_t load_configuration(ProfileFile& profile);

// Process-wide engine settings, the output-mode and control-interface records,
// and the codes that pass between the engine, the outputs and the interfaces.
//
// Threads: the settings and the current output/interface are set by the front end
// before a file plays; while a file plays only the play thread touches them.
#pragma once

#include <cstdarg>
#include <cstdint>

struct EngineSettings {
    int32_t voices = 128;
    int32_t control_ratio = 22;
    int32_t amplification = 45;
    int32_t drum_channel_mask = 0x200;
    // The mask the GS drum check restores at the start of every file.
    int32_t drum_channel_default_mask = 0x200;
    int32_t gs_drum_part_check = 0;
    int32_t adjust_panning_immediately = 0;
    int32_t free_instruments_afterwards = 0;
    int32_t antialiasing = 0;
    int32_t fast_decay = 1;
    float reverb_level = 0.545f;
    int32_t reverb_delay = 893;
    int32_t reverb_default_delay = 893;
    int32_t reverb_delay2 = 217;
    // Threads that decode a song's compressed samples while its instruments
    // load; 0: one per core.
    int32_t decode_threads = 0;
};

extern EngineSettings engine_settings;

// Per-channel settings of the event-list builder (bit n: MIDI channel n + 1), and
// the program every channel starts with (-1 when a default instrument is set).
extern int32_t quiet_channel_mask;
extern int32_t initial_program;

constexpr int32_t MAX_VOICES = 256;
constexpr int32_t MAX_AMPLIFICATION = 800;
constexpr int32_t MAX_REVERB_DELAY = 5270;
constexpr int32_t MAX_REVERB_DELAY2 = 1280;
constexpr float DEFAULT_REVERB_LEVEL = 0.545f;
constexpr float MAX_REVERB_LEVEL = 0.7f;
// The output rates the program offers; a rate adjusted for the device stays
// inside them too.
constexpr int32_t MIN_PLAY_RATE = 4000;
constexpr int32_t MAX_PLAY_RATE = 65000;

// control_ratio for a rate and a number of control updates per second,
// limited to 1..255; a count of 0 or less counts as 1000.
int32_t control_ratio_for(int32_t rate, int32_t controls_per_second);

// Encoding flags of OutputMode::encoding.
constexpr int32_t FLAG_MONO = 0x01;
constexpr int32_t FLAG_SIGNED = 0x02;
constexpr int32_t FLAG_16BIT = 0x04;
constexpr int32_t FLAG_ULAW = 0x08;
constexpr int32_t FLAG_SWAPPED = 0x10;
// 32-bit float samples, which never clip (the other width and sign flags do not apply).
constexpr int32_t FLAG_FLOAT = 0x20;

struct OutputMode {
    int32_t rate;
    int32_t encoding;
    int32_t handle;
    int32_t extra[5];
    const char* id_name;
    int32_t id_letter;
    const char* file_name;

    int32_t (*open)();
    void (*close)();
    void (*output)(int32_t* samples, int32_t count);
    void (*flush)();
    void (*purge)();
};

// Message kinds.
constexpr int32_t MSG_INFO = 0;
constexpr int32_t MSG_WARNING = 1;
constexpr int32_t MSG_ERROR = 2;
constexpr int32_t MSG_FATAL = 3;
constexpr int32_t MSG_TEXT = 8;

// Message levels.
constexpr int32_t LEVEL_NORMAL = 0;
constexpr int32_t LEVEL_VERBOSE = 1;
constexpr int32_t LEVEL_NOISY = 2;
constexpr int32_t LEVEL_DEBUG = 3;
constexpr int32_t LEVEL_TRACE = 4;

// Command codes.
constexpr int32_t CMD_NONE = 0;
constexpr int32_t CMD_QUIT = 1;
constexpr int32_t CMD_NEXT = 2;
constexpr int32_t CMD_PREVIOUS = 3;
constexpr int32_t CMD_FORWARD = 4;
constexpr int32_t CMD_BACK = 5;
constexpr int32_t CMD_JUMP = 6;
constexpr int32_t CMD_RESTART = 8;
constexpr int32_t CMD_PREVIOUS_FILE = 11;
constexpr int32_t CMD_VOLUME = 12;
constexpr int32_t CMD_STOP_AND_RETURN = 13;  // purges and is returned as it is
constexpr int32_t CMD_TUNE_END = 14;
constexpr int32_t CMD_REVERB_LEVEL = 32;
constexpr int32_t CMD_REVERB_DELAY = 33;

#if defined(__GNUC__)
#define SONIVERA_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define SONIVERA_PRINTF(fmt_index, first_arg)
#endif

struct ControlInterface {
    const char* id_name;
    int32_t id_letter;
    int32_t verbosity;
    int32_t trace_playing;
    int32_t opened;

    int32_t (*open)(int32_t, int32_t);
    int32_t (*pass_playing_list)(int32_t count, char** names);
    void (*close)();
    int32_t (*read)(int32_t* value);
    int32_t (*message)(int32_t kind, int32_t level, const char* format, ...) SONIVERA_PRINTF(3, 4);
    void (*refresh)();
    void (*reset)();
    void (*file_name)(const char* name);
    void (*total_time)(int32_t samples);
    void (*current_time)(int32_t samples);
    void (*note)(int32_t voice);
    void (*master_volume)(int32_t amplification);
    void (*program)(int32_t channel, int32_t value);
    void (*volume)(int32_t channel, int32_t value);
    void (*expression)(int32_t channel, int32_t value);
    void (*panning)(int32_t channel, int32_t value);
    void (*sustain)(int32_t channel, int32_t value);
    void (*pitch_bend)(int32_t channel, int32_t value);
};

extern OutputMode* current_output;
extern OutputMode* output_modes[];  // null-terminated
extern ControlInterface* current_interface;

// Whether an interface with this verbosity shows a message of this kind and level.
bool message_shown(int32_t verbosity, int32_t kind, int32_t level);

// Longest text one message carries (longer texts are cut).
constexpr int MESSAGE_MAX = 1024;

// Formats a message into buffer (size MESSAGE_MAX or more), cutting long texts.
void format_message(char* buffer, int size, const char* format, va_list args);

// The display operations (6 to 18) an interface may leave empty are called through
// these, which do nothing for an empty slot.
namespace notify {
void refresh();
void reset();
void file_name(const char* name);
void total_time(int32_t samples);
void current_time(int32_t samples);
void note(int32_t voice);
void master_volume(int32_t amplification);
void program(int32_t channel, int32_t value);
void volume(int32_t channel, int32_t value);
void expression(int32_t channel, int32_t value);
void panning(int32_t channel, int32_t value);
void sustain(int32_t channel, int32_t value);
void pitch_bend(int32_t channel, int32_t value);
}  // namespace notify

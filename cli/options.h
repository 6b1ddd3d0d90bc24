// The command line of sonivera: the options, their values and the help text.
//
// Threads: main thread, before anything plays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/input_list.h"
#include "cli/volume.h"
#include "engine/settings.h"

// Output types: the id letters of the output modes, and 0 for "pick by -o".
constexpr int32_t OUTPUT_TYPE_AUTO = 0;
constexpr int32_t OUTPUT_TYPE_DEVICE = 'd';
constexpr int32_t OUTPUT_TYPE_WAV = 'w';
constexpr int32_t OUTPUT_TYPE_RAW = 'r';
// The compressed types take the letters of their modes (output/sndfile_output.h).
constexpr int32_t OUTPUT_TYPE_JACK = 'j';

// --preload: which instruments live mode loads before it starts.
constexpr int32_t PRELOAD_ALL = 0;
constexpr int32_t PRELOAD_NONE = 1;

constexpr int32_t PROGRESS_NEVER = 0;
constexpr int32_t PROGRESS_AUTO = 1;
constexpr int32_t PROGRESS_ALWAYS = 2;

struct CliOptions {
    std::vector<std::string> inputs;      // the names on the command line
    std::vector<std::string> file_lists;  // --files-from, in order ("-": standard input)
    Shard shard;                          // --shard K/N (1/1 when not given)
    bool sharded = false;
    std::string output;  // empty: none given
    int32_t output_type = OUTPUT_TYPE_AUTO;
    int32_t rate = 44100;
    bool rate_given = false;
    int32_t encoding = FLAG_16BIT | FLAG_SIGNED;  // FLAG_MONO is added for --mono
    bool mono = false;
    int32_t quality = -1;  // -1: the output type's default
    std::string config;  // empty: discovered
    std::string soundfont;
    std::string default_instrument;
    int32_t amplification = DEFAULT_AMPLIFICATION;
    int32_t volume_mode = VOLUME_UNLESS_CLIPPING;  // -g N: VOLUME_FIXED
    int32_t voices = 128;
    int32_t controls_per_second = 1000;
    float reverb_level = DEFAULT_REVERB_LEVEL;
    int32_t reverb_delay = 263;
    bool antialias = false;
    bool fast_decay = true;
    bool pan_immediately = false;
    bool free_instruments = false;
    int32_t decode_threads = 0;  // 0: one per core
    bool gs_drums = true;
    std::vector<int32_t> drum_channels;   // signed channel numbers, in order
    std::vector<int32_t> quiet_channels;  // signed channel numbers, in order
    int32_t verbosity = 0;
    std::string device = "default";
    int32_t fragments = 4;
    int32_t progress = PROGRESS_AUTO;
    double max_time = 0.0;  // seconds; 0: no limit
    int32_t jobs = 1;
    bool skip_existing = false;
    bool stems = false;
    bool live = false;
    int32_t preload = PRELOAD_ALL;
    std::string jack_name = "sonivera";
    bool jack_connect = true;
    bool help = false;
    bool version = false;
};

// Parses argv (options may stand before or after the files; "--" ends the
// options). Returns false with a one-line description in `error` for a usage
// error.
bool parse_options(int argc, char** argv, CliOptions& options, std::string& error);

// Reads a comma-separated list of signed channel numbers (-16..16).
bool parse_channel_list(const std::string& text, std::vector<int32_t>& channels);

// The output type for a given -o path when --type did not name one: raw for
// ".raw" and ".pcm", FLAC, Ogg Vorbis, Ogg Opus and MP3 for ".flac", ".ogg",
// ".opus" and ".mp3" (any case), otherwise WAV.
int32_t output_type_for_path(const std::string& path);

const char* help_text();
constexpr const char* PROGRAM_NAME = "sonivera";

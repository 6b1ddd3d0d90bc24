#include "cli/run.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "cli/batch.h"
#include "cli/discovery.h"
#include "cli/live.h"
#include "cli/options.h"
#include "cli/signals.h"
#include "cli/song_output.h"
#include "cli/volume.h"
#include "engine/convert.h"
#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/settings.h"
#include "input/file_names.h"
#include "input/midi_file.h"
#include "input/search_path.h"
#include "instruments/banks.h"
#include "instruments/config_file.h"
#include "instruments/soundfont.h"
#include "interfaces/stderr_interface.h"
#include "interfaces/terminal.h"
#include "interfaces/terminal_interface.h"
#include "output/file_output.h"
#include "output/sndfile_output.h"
#include "output/stems_output.h"
#ifdef _WIN32
#include "output/wave_out.h"
#else
#include "output/alsa_output.h"
#endif
#ifdef SONIVERA_HAVE_JACK
#include "output/jack_output.h"
#endif

#ifndef SONIVERA_VERSION
#define SONIVERA_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace {

struct FilePlan {
    std::string input;
    std::string output;           // empty for the sound card
    std::string unfinished;       // where an interrupted render is kept, when not under `output`
    int32_t same_output_as = -1;  // an earlier plan that writes the same file
    int32_t output_is_input = -1;  // the plan whose input file the output is
    std::string output_is_instruments = {};  // the bank or configuration file the output is
};

struct Session {
    CliOptions options;
    int32_t output_type = OUTPUT_TYPE_AUTO;
    std::vector<FilePlan> plans;     // the whole list
    std::vector<int32_t> selected;   // the plans this run renders (its shard), in list order
    DiscoveryPlaces places;
    int64_t time_limit_frames = 0;
};

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROGRAM_NAME, problem.c_str(),
                 PROGRAM_NAME);
    return EXIT_USAGE;
}

bool ends_with_separator(const std::string& path) {
    if (path.empty()) return false;
    char last = path.back();
#ifdef _WIN32
    if (last == '\\') return true;
#endif
    return last == '/';
}

bool names_directory(const std::string& path) {
    std::error_code ec;
    return ends_with_separator(path) || fs::is_directory(path_of_name(path), ec);
}

std::string output_extension(int32_t type) {
    if (const CompressedFormat* compressed = compressed_format(type)) return compressed->extension;
    return type == OUTPUT_TYPE_RAW ? ".raw" : ".wav";
}

// What names a song's outputs: its file's name without the extension ("-"
// becomes "stdin").
std::string song_name(const std::string& input) {
    std::string stem = input == "-" ? std::string("stdin") : name_of_path(path_of_name(input).stem());
    return stem.empty() ? std::string("output") : stem;
}

// The output file of one input inside `directory`: the song's name with the
// output type's extension.
std::string output_name_in(const std::string& directory, const std::string& input, int32_t type) {
    std::string name = song_name(input) + output_extension(type);
    return directory.empty() ? name : name_of_path(path_of_name(directory) / path_of_name(name));
}

// With --stems a song's files go to a directory of its own name, the mix among them.
std::string stems_mix_name(const std::string& directory, const std::string& input, int32_t type) {
    return name_of_path(path_of_name(directory) / path_of_name(song_name(input)) / ("mix" + output_extension(type)));
}

// The key under which two output names are the same file name.
std::string name_key(const std::string& name) {
#ifdef _WIN32
    // Windows file names do not tell upper from lower case, nor / from \.
    std::string key = name;
    for (char& c : key) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
#else
    return name;
#endif
}

int32_t resolve_output_type(const CliOptions& o) {
    if (o.output_type != OUTPUT_TYPE_AUTO) return o.output_type;
    if (o.output.empty()) return OUTPUT_TYPE_DEVICE;
    if (o.output != "-" && names_directory(o.output)) return OUTPUT_TYPE_WAV;
    return output_type_for_path(o.output);
}

// The sound card and JACK play the song while it is rendered.
bool plays_as_it_renders(int32_t type) { return type == OUTPUT_TYPE_DEVICE || type == OUTPUT_TYPE_JACK; }

bool plan_outputs(Session& s, std::string& error) {
    const CliOptions& o = s.options;
    if (plays_as_it_renders(s.output_type)) {
        if (o.stems) {
            error = "--stems needs file output (-o DIRECTORY)";
            return false;
        }
        if (!o.output.empty()) {
            error = s.output_type == OUTPUT_TYPE_JACK
                        ? "--output cannot be used with --type=jack"
                        : "--output cannot be used with --type=device (use --device to pick a sound card)";
            return false;
        }
        if (o.jobs > 1 || o.sharded) {
            error = std::string(o.jobs > 1 ? "--jobs" : "--shard") + " needs file output (-o DIRECTORY)";
            return false;
        }
        for (const std::string& input : o.inputs) s.plans.push_back({input, "", ""});
        return true;
    }
    bool to_directory = !o.output.empty() && o.output != "-" && names_directory(o.output);
    bool one_stream = !o.output.empty() && !to_directory;
    if (o.sharded && !to_directory) {
        error = "--shard needs one output file per input (-o DIRECTORY)";
        return false;
    }
    if (one_stream && o.inputs.size() > 1 && !(o.output == "-" && s.output_type == OUTPUT_TYPE_RAW)) {
        error = "several input files need -o DIRECTORY (an existing directory or a path ending in /), not '" +
                o.output + "'";
        return false;
    }
    if (o.jobs > 1 && one_stream) {
        error = "--jobs needs one output file per input (-o DIRECTORY)";
        return false;
    }
    if (o.stems && !to_directory) {
        error = "--stems needs -o DIRECTORY (an existing directory or a path ending in /)";
        return false;
    }
    for (const std::string& input : o.inputs) {
        if (one_stream) {
            s.plans.push_back({input, o.output, ""});
            continue;
        }
        std::string output = o.stems ? stems_mix_name(o.output, input, s.output_type)
                                     : output_name_in(to_directory ? o.output : "", input, s.output_type);
        // Still a playable file, but never taken for a complete one (by
        // --skip-existing, or by the user), nor for another song's output.
        s.plans.push_back({input, output, unfinished_output_name(output)});
    }
    return true;
}

// A compressed type settles its rate and quality here, and what it cannot do is
// refused before anything is written. 0 when the run can go on, else the exit
// status, after the message.
int check_compressed_output(Session& s) {
    CliOptions& o = s.options;
    const CompressedFormat* format = compressed_format(s.output_type);
    if (format == nullptr) {
        if (o.quality >= 0) return usage_error("--quality needs a flac, vorbis, opus or mp3 output");
        return 0;
    }
    if (!compressed_output_available()) {
        std::fprintf(stderr, "%s: %s is not available in this build (it writes wav and raw files)\n", PROGRAM_NAME,
                     format->label);
        return EXIT_USAGE;
    }
    if (o.encoding != (FLAG_16BIT | FLAG_SIGNED))
        return usage_error(std::string(format->label) + " files are encoded from 16-bit samples: leave out -e");
    if (format->letter == opus_output_mode.id_letter && !o.rate_given) o.rate = OPUS_RATE;
    const int32_t channels = o.mono ? 1 : 2;
    std::string problem = compressed_output_problem(*format, o.rate, channels, o.quality);
    if (!problem.empty()) return usage_error(problem);
    set_compressed_quality(o.quality);
    return 0;
}

OutputMode* find_output_mode(int32_t letter) {
    for (OutputMode** mode = output_modes; *mode != nullptr; ++mode)
        if ((*mode)->id_letter == letter) return *mode;
    return compressed_output_mode(letter);
}

int32_t channel_mask_from(int32_t start, const std::vector<int32_t>& channels, const char* name) {
    int32_t mask = start;
    for (int32_t channel : channels) set_channel_bit(&mask, channel, name);
    return mask;
}

void apply_engine_settings(const CliOptions& o) {
    EngineSettings& e = engine_settings;
    e.voices = o.voices;
    e.amplification = o.amplification;
    e.control_ratio = control_ratio_for(o.rate, o.controls_per_second);
    e.antialiasing = o.antialias ? 1 : 0;
    e.fast_decay = o.fast_decay ? 1 : 0;
    e.adjust_panning_immediately = o.pan_immediately ? 1 : 0;
    e.free_instruments_afterwards = o.free_instruments ? 1 : 0;
    e.decode_threads = o.decode_threads;
    e.gs_drum_part_check = o.gs_drums ? 1 : 0;
    e.reverb_level = o.reverb_level;
    e.reverb_delay = o.reverb_delay;
    const int32_t channel_10 = 1 << 9;
    e.drum_channel_default_mask = channel_mask_from(channel_10, o.drum_channels, "Drum channel");
    e.drum_channel_mask = e.drum_channel_default_mask;
    quiet_channel_mask = channel_mask_from(0, o.quiet_channels, "Quiet channel");
}

void say(int32_t kind, int32_t level, const char* format, const char* text) {
    current_interface->message(kind, level, format, text);
}

void use_soundfont(const std::string& name) {
    std::free(soundfont_file_name);
    size_t size = name.size() + 1;
    soundfont_file_name = static_cast<char*>(alloc_or_exit(static_cast<uint32_t>(size)));
    std::memcpy(soundfont_file_name, name.c_str(), size);
}

// Reads the configuration (named or found), settles the SoundFont and the
// default instrument. False when a configuration could not be read.
bool set_up_instruments(const Session& s) {
    const CliOptions& o = s.options;
    std::string config = o.config;
    if (config.empty()) {
        if (!s.places.config_from_environment.empty() && !is_regular_file(s.places.config_from_environment))
            say(MSG_WARNING, LEVEL_NORMAL, "SONIVERA_CONFIG names %s, which is not a file; looking further",
                s.places.config_from_environment.c_str());
        config = find_configuration(s.places);
    }
    if (!config.empty()) {
        say(MSG_INFO, LEVEL_VERBOSE, "Configuration: %s", config.c_str());
        // A configuration that was found, not named, also finds what it names
        // beside itself; the directories it lists come first.
        if (o.config.empty()) {
            std::string own_directory = name_of_path(path_of_name(config).parent_path());
            add_search_directory(own_directory.empty() ? "." : own_directory.c_str());
        }
        if (read_config_file(config.c_str()) != 0) {
            say(MSG_ERROR, LEVEL_NORMAL, "%s: the configuration could not be read", config.c_str());
            return false;
        }
    }
    if (!o.soundfont.empty()) {
        use_soundfont(o.soundfont);
    } else if (config.empty()) {
        std::string bank = find_system_soundfont(s.places);
        if (bank.empty()) bank = find_builtin_bank(s.places);
        if (bank.empty())
            say(MSG_WARNING, LEVEL_NORMAL, "%s", "No configuration file or SoundFont found: the songs will be silent");
        else
            use_soundfont(bank);
    }
    if (soundfont_file_name != nullptr) {
        say(MSG_INFO, LEVEL_VERBOSE, "SoundFont: %s", soundfont_file_name);
        // Songs rendered without their instruments would be silent files that
        // pass for results.
        if (open_soundfont(soundfont_file_name, soundfont_default_order) != 0) return false;
    }
    if (!o.default_instrument.empty())
        std::snprintf(default_instrument_name, sizeof default_instrument_name, "%s", o.default_instrument.c_str());
    if (default_instrument_name[0] != '\0') {
        say(MSG_INFO, LEVEL_VERBOSE, "Default instrument: %s", default_instrument_name);
        set_default_instrument(default_instrument_name);
    }
    return true;
}

bool is_file_output(const FilePlan& plan) { return !plan.output.empty() && plan.output != "-"; }

// An output that is one of the input files would destroy it before it is read.
void find_outputs_that_are_inputs(Session& s) {
    std::unordered_map<std::string, int32_t> inputs;
    for (size_t i = 0; i < s.plans.size(); ++i) {
        if (s.plans[i].input == "-") continue;
        std::string identity = file_identity(s.plans[i].input);
        if (!identity.empty()) inputs.emplace(identity, static_cast<int32_t>(i));
    }
    // The bank and the configuration (named, or found) are read after the
    // outputs are opened: writing over one would replace it with a render.
    std::unordered_map<std::string, std::string> instruments;
    const std::string config = s.options.config.empty() ? find_configuration(s.places) : s.options.config;
    for (const std::string& name : {s.options.soundfont, config}) {
        std::string identity = name.empty() ? "" : file_identity(name);
        if (!identity.empty()) instruments.emplace(identity, name);
    }
    for (FilePlan& plan : s.plans) {
        if (!is_file_output(plan)) continue;
        const std::string identity = file_identity(plan.output);
        if (identity.empty()) continue;
        auto found = inputs.find(identity);
        if (found != inputs.end()) plan.output_is_input = found->second;
        auto instrument = instruments.find(identity);
        if (instrument != instruments.end()) plan.output_is_instruments = instrument->second;
    }
}

// Inputs of the same name in different directories get the same output file.
// The later one is not rendered, so that it cannot overwrite the earlier one's
// result. Deciding this from the whole list alone keeps it the same for any
// --jobs, and for every --shard: shards never write the same file.
void find_output_collisions(Session& s) {
    std::unordered_map<std::string, int32_t> first_with_name;
    for (size_t later = 0; later < s.plans.size(); ++later) {
        FilePlan& plan = s.plans[later];
        if (!is_file_output(plan)) continue;
        auto [first, added] = first_with_name.emplace(name_key(plan.output), static_cast<int32_t>(later));
        if (!added) plan.same_output_as = first->second;
    }
}

void select_shard(Session& s) {
    for (size_t position = 0; position < s.plans.size(); ++position)
        if (!s.options.sharded || in_shard(s.options.shard, position))
            s.selected.push_back(static_cast<int32_t>(position));
}

void report_output_collisions(const Session& s) {
    for (int32_t index : s.selected) {
        const FilePlan& plan = s.plans[static_cast<size_t>(index)];
        if (!plan.output_is_instruments.empty()) {
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: output %s is the instrument file %s; not overwritten",
                                       plan.input.c_str(), plan.output.c_str(), plan.output_is_instruments.c_str());
        } else if (plan.output_is_input >= 0) {
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: output %s is the input file %s; not overwritten",
                                       plan.input.c_str(), plan.output.c_str(),
                                       s.plans[static_cast<size_t>(plan.output_is_input)].input.c_str());
        } else if (plan.same_output_as >= 0) {
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: output %s is already the output of %s",
                                       plan.input.c_str(), plan.output.c_str(),
                                       s.plans[static_cast<size_t>(plan.same_output_as)].input.c_str());
        }
    }
}

// Removes `name` only when it is a regular file (never what a link points to).
void remove_regular_file(const std::string& name) {
    std::error_code ec;
    if (fs::symlink_status(path_of_name(name), ec).type() == fs::file_type::regular) fs::remove(path_of_name(name), ec);
}

std::string seconds_as_given(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", seconds);
    return text;
}

FileResult failed_result(const FilePlan& plan) {
    FileResult result;
    result.status = RESULT_FAILED;
    // Standard output, or a disk that is full, takes no other song either.
    result.stops_run = !plan.output.empty() && output_failed() && (plan.output == "-" || output_out_of_room());
    if (result.stops_run) result.stop_error = output_error();
    return result;
}

void report_cut(const FilePlan& plan, bool nothing_kept) {
    if (!is_file_output(plan)) return;
    if (nothing_kept) {
        current_interface->message(MSG_WARNING, LEVEL_NORMAL, "%s: stopped while its volume was chosen; nothing kept",
                                   plan.input.c_str());
        return;
    }
    char position[16];
    format_play_time(position, sizeof position, play_state.current_sample);
    const std::string& kept = plan.unfinished.empty() ? plan.output : plan.unfinished;
    current_interface->message(MSG_WARNING, LEVEL_NORMAL, "%s: stopped at %s; %s holds what was rendered",
                               plan.input.c_str(), position, kept.c_str());
}

// Called once the output is open: a pipe, FIFO or device given by name takes its
// audio once, in order, as standard output does.
int32_t volume_target(const FilePlan& plan) {
    if (plan.output.empty()) return TARGET_DEVICE;
    return output_is_own_file() ? TARGET_FILE : TARGET_STREAM;
}

FileResult render_one(Session& s, int32_t index, int32_t* command) {
    const FilePlan& plan = s.plans[static_cast<size_t>(index)];
    FileResult result;
    *command = CMD_NONE;
    if (plan.same_output_as >= 0 || plan.output_is_input >= 0 || !plan.output_is_instruments.empty()) {
        result.status = RESULT_FAILED;
        return result;
    }
    if (s.options.skip_existing && is_file_output(plan) && fs::exists(path_of_name(plan.output))) {
        say(MSG_INFO, LEVEL_VERBOSE, "%s: skipped, the output exists", plan.output.c_str());
        result.status = RESULT_SKIPPED;
        return result;
    }
    current_output->file_name = plan.output.empty() ? nullptr : plan.output.c_str();
    set_fallback_title(song_name(plan.input));
    set_terminal_track(index + 1, static_cast<int32_t>(s.plans.size()));
    if (current_output->open() != 0) {
        result.status = RESULT_FAILED;
        return result;
    }
    // Every file starts from a quiet reverb, so that its bytes do not depend on
    // the files played before it (and so not on how a batch was shared out).
    int32_t rc = render_at_volume(plan.input.c_str(), s.options.volume_mode,
                                  volume_target(plan), s.time_limit_frames);
    clear_status_line();
    bool interrupted = rc == CMD_QUIT && quit_requested();
    // Nothing was rendered: leave nothing behind to pass for a result.
    if (rc == -1) discard_output();
    if (interrupted && !plan.unfinished.empty()) keep_output_as(plan.unfinished);
    const bool nothing_kept = output_discarded();
    current_output->close();
    *command = rc;
    if (rc == -1 || (!plan.output.empty() && output_failed())) return failed_result(plan);
    result.frames = play_state.current_sample;
    if (interrupted) {
        // A song that kept nothing was neither rendered nor cut.
        result.status = nothing_kept ? RESULT_STOPPED : RESULT_CUT;
        report_cut(plan, nothing_kept);
        return result;
    }
    result.status = RESULT_RENDERED;
    // A render cut by an earlier interrupt is replaced by the complete one.
    if (!plan.unfinished.empty()) remove_regular_file(plan.unfinished);
    if (song_reached_frame_limit())
        current_interface->message(MSG_WARNING, LEVEL_NORMAL, "%s: cut after %s seconds (--max-time)",
                                   plan.input.c_str(), seconds_as_given(s.options.max_time).c_str());
    if (clipped_values > 0) {
        int32_t shown = clipped_values > INT32_MAX ? INT32_MAX : static_cast<int32_t>(clipped_values);
        // Volume 0 is silence: at 1 no lower volume is left to try.
        const char* advice = engine_settings.amplification > 1 ? "a lower --volume avoids it" : "it clips at every volume";
        current_interface->message(MSG_WARNING, LEVEL_NORMAL, "%s: %d samples clipped (%s)", plan.input.c_str(), shown,
                                   advice);
    }
    return result;
}

// One process plays the selected plans in order; keys may move back and forth
// among them.
void play_list(Session& s, std::vector<FileResult>& results) {
    int32_t count = static_cast<int32_t>(s.selected.size());
    results.assign(static_cast<size_t>(count), FileResult{});
    int32_t index = 0;
    while (index < count && !quit_requested()) {
        int32_t command;
        results[static_cast<size_t>(index)] = render_one(s, s.selected[static_cast<size_t>(index)], &command);
        if (results[static_cast<size_t>(index)].stops_run) break;
        if (command == CMD_QUIT || command == CMD_STOP_AND_RETURN) break;
        if (command == CMD_PREVIOUS_FILE) {
            if (index > 0) --index;
            continue;
        }
        if (command == CMD_RESTART) continue;
        ++index;
    }
}

void format_duration(char* buffer, size_t size, int64_t seconds) {
    std::snprintf(buffer, size, "%d:%02d:%02d", static_cast<int32_t>(seconds / 3600),
                  static_cast<int32_t>(seconds / 60 % 60), static_cast<int32_t>(seconds % 60));
}

void report_summary(const Session& s, const std::vector<FileResult>& results, double wall_seconds) {
    int32_t rendered = 0, cut = 0, failed = 0, skipped = 0;
    int64_t frames = 0;
    for (const FileResult& r : results) {
        if (r.status == RESULT_RENDERED) ++rendered;
        if (r.status == RESULT_CUT) ++cut;
        if (r.status == RESULT_FAILED) ++failed;
        if (r.status == RESULT_SKIPPED) ++skipped;
        if (r.status == RESULT_RENDERED || r.status == RESULT_CUT) frames += r.frames;
    }
    char audio[32];
    format_duration(audio, sizeof audio, frames / current_output->rate);
    // Cut files are named only when there are some: they are what a resume redoes.
    char cut_part[32] = "";
    if (cut > 0) std::snprintf(cut_part, sizeof cut_part, "%d cut, ", cut);
    char shard_part[64] = "";
    if (s.options.sharded)
        std::snprintf(shard_part, sizeof shard_part, "Shard %d/%d: ", s.options.shard.index, s.options.shard.count);
    current_interface->message(MSG_INFO, LEVEL_NORMAL,
                               "%s%d rendered, %s%d failed, %d skipped; %s of audio in %.1f seconds", shard_part,
                               rendered, cut_part, failed, skipped, audio, wall_seconds);
}

int exit_status(const std::vector<FileResult>& results) {
    if (quit_requested()) return EXIT_INTERRUPTED;
    for (const FileResult& r : results)
        if (r.status == RESULT_FAILED) return EXIT_FILE_FAILED;
    return EXIT_RENDERED;
}

void install_interface(const Session& s) {
    const CliOptions& o = s.options;
    bool device = plays_as_it_renders(s.output_type);
    if (device && terminal_is_tty(TERMINAL_STDIN)) {
        install_terminal_interface(o.verbosity);
        std::atexit(terminal_restore);
        return;
    }
    bool progress = o.progress == PROGRESS_ALWAYS ||
                    (o.progress == PROGRESS_AUTO && o.verbosity >= 0 && terminal_is_tty(TERMINAL_STDERR));
    install_stderr_interface(o.verbosity, progress && !device && o.jobs == 1);
}

// The temporary files that process `pid` was writing beside `output` (the
// stems beside their mix, whose names only the worker knew).
void remove_temporaries_beside(const std::string& output, int64_t pid) {
    const fs::path directory = path_of_name(output).parent_path();
    // The hidden name of a temporary file: ".NAME.PID.tmp", perhaps with ".N" after.
    // Built by appending: GCC 12 at -O3 warns (falsely) of an overlapping copy
    // in the concatenation of three temporaries.
    std::string mark = ".";
    mark += std::to_string(pid);
    mark += ".tmp";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        const size_t at = name.rfind(mark);
        if (name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 1)
            remove_temporary_outputs((directory / name.substr(1, at - 1)).string(), pid);
    }
}

// Files a worker never finished (it died) failed, unless a stop cut them off;
// the temporary file a dead worker was writing goes.
// Files no worker took after one of them found that the output takes no
// more (a full disk) failed for that reason.
void fail_unfinished(const Session& s, std::vector<FileResult>& results) {
    int32_t stop_error = 0;
    for (const FileResult& r : results)
        if (r.stops_run && stop_error == 0) stop_error = r.stop_error;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i].status != RESULT_PENDING) continue;
        const FilePlan& plan = s.plans[static_cast<size_t>(s.selected[i])];
        if (results[i].worker != 0 && is_file_output(plan)) {
            remove_temporary_outputs(plan.output, results[i].worker);
            if (s.options.stems) remove_temporaries_beside(plan.output, results[i].worker);
        }
        if (quit_requested()) continue;
        results[i].status = RESULT_FAILED;
        if (results[i].worker == 0 && stop_error != 0)
            current_interface->message(MSG_ERROR, LEVEL_NORMAL, "%s: not rendered (%s)", plan.input.c_str(),
                                       std::strerror(stop_error));
        else
            say(MSG_ERROR, LEVEL_NORMAL, "%s: not rendered (its worker ended early)", plan.input.c_str());
    }
}

// The messages of a JACK server instead of files.
int run_live_session(Session& s, int argc, char** argv) {
    const CliOptions& o = s.options;
    if (!o.inputs.empty()) return usage_error("--live plays what arrives at its MIDI port; it takes no MIDI files");
    if (!o.output.empty() || o.output_type != OUTPUT_TYPE_AUTO)
        return usage_error("--live plays through JACK; it takes no --output or --type");
#ifndef SONIVERA_HAVE_JACK
    return run_live(o, [] { return false; });  // refused: nothing is set up
#endif
    apply_engine_settings(o);
    s.places = discovery_places_from_process(argc > 0 ? argv[0] : nullptr);
    install_stop_signals();
    int status = run_live(o, [&] { return set_up_instruments(s); });
    current_interface->close();
    return status;
}

// JACK's rate is the output rate: the server is asked before anything is read.
bool prepare_jack_output(Session& s) {
#ifdef SONIVERA_HAVE_JACK
    install_stderr_interface(s.options.verbosity, false);
    if (connect_jack_output(s.options.jack_name.c_str(), s.options.jack_connect) != 0) return false;
    s.options.rate = jack_output_mode.rate;
    return true;
#else
    std::fprintf(stderr, "%s: --type=jack needs JACK, which this build does not have (it is in the Linux build)\n",
                 PROGRAM_NAME);
    (void)s;
    return false;
#endif
}

}  // namespace

int run_sonivera(int argc, char** argv) {
    Session s;
    std::string error;
    if (!parse_options(argc, argv, s.options, error)) return usage_error(error);
    const CliOptions& o = s.options;
    if (o.help) {
        std::fputs(help_text(), stdout);
        return EXIT_RENDERED;
    }
    if (o.version) {
        std::printf("%s %s\n", PROGRAM_NAME, SONIVERA_VERSION);
        return EXIT_RENDERED;
    }
    if (o.live) return run_live_session(s, argc, argv);
    if (!gather_inputs(o.inputs, o.file_lists, s.options.inputs, error)) return usage_error(error);
    if (o.inputs.empty()) return usage_error("no MIDI file given");
    s.output_type = resolve_output_type(o);
    if (int status = check_compressed_output(s)) return status;
    if (!plan_outputs(s, error)) return usage_error(error);
    if ((o.encoding & FLAG_FLOAT) && s.output_type == OUTPUT_TYPE_DEVICE)
        return usage_error("-e f32 needs file output (or --type=jack, which always carries floats)");
    if (s.output_type == OUTPUT_TYPE_JACK && !prepare_jack_output(s)) return EXIT_FILE_FAILED;

    OutputMode* mode = find_output_mode(s.output_type);
    if (mode == nullptr) {
        std::fprintf(stderr, "%s: this build has no '%c' output mode\n", PROGRAM_NAME,
                     static_cast<char>(s.output_type));
        return EXIT_FILE_FAILED;
    }
    if (ends_with_separator(o.output)) {
        std::error_code ec;
        fs::create_directories(path_of_name(o.output), ec);
        if (ec) {
            std::fprintf(stderr, "%s: %s: %s\n", PROGRAM_NAME, o.output.c_str(), ec.message().c_str());
            return EXIT_FILE_FAILED;
        }
    }
    if (o.stems) {
        set_stems_file_mode(mode);
        mode = &stems_output_mode;
    }
    current_output = mode;
    guard_song_output(current_output);
    current_output->rate = o.rate;
    current_output->encoding = o.encoding | (o.mono ? FLAG_MONO : 0);
    if (s.output_type == OUTPUT_TYPE_DEVICE) {
        current_output->extra[0] = o.fragments;
#ifdef _WIN32
        // The card plays at exactly the rate asked for, as on Linux.
        trust_device_rate = 1;
#else
        set_alsa_device_name(o.device.c_str());
#endif
    }
    apply_engine_settings(o);
    s.time_limit_frames = o.max_time > 0 ? std::llround(o.max_time * o.rate) : 0;
    s.places = discovery_places_from_process(argc > 0 ? argv[0] : nullptr);

    find_outputs_that_are_inputs(s);
    find_output_collisions(s);
    select_shard(s);
    install_interface(s);
    report_output_collisions(s);
    install_stop_signals();
    auto started = std::chrono::steady_clock::now();
    std::vector<FileResult> results;
    int32_t count = static_cast<int32_t>(s.selected.size());
    if (o.jobs > 1) {
        run_in_workers(
            o.jobs, count, [&] { return set_up_instruments(s); },
            [&](int32_t index) {
                int32_t command;
                return render_one(s, s.selected[static_cast<size_t>(index)], &command);
            },
            [] { return quit_requested(); }, results);
        fail_unfinished(s, results);
    } else {
        if (!set_up_instruments(s)) {
            current_interface->close();
            return EXIT_FILE_FAILED;
        }
        play_list(s, results);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A shard's summary also tells which shard ran, however few songs it held.
    if (count > 1 || o.sharded) report_summary(s, results, wall);
    current_interface->close();
    return exit_status(results);
}

// libFuzzer target: the input bytes are one configuration file, read from memory
// through read_config_stream as the file fuzz_input.cfg.
//
// The reader follows "source" and "dir" to other files by name, so a run is kept
// to directories of its own, made once for the process: a working directory
// nested inside a private base directory, which the process works from while the
// reader runs. Every character that could make a word a path ('/', '\', ':') is
// replaced before reading. A bare name then reaches only the working directory,
// and "dir .." only the base directory, which holds nothing but the working one.
// The only file there is the input itself, written only when the input names it
// (a name holds no separator, so no other word can reach it). Reading starts one
// level below the nesting limit, so a file that sources itself is read once more
// and no deeper: the fan-out of "source" stays small. The reader reports every problem on the error output, and a fuzzed
// file has plenty: while it runs, the stream it writes through points at
// /dev/null. The sanitizers write their reports to the descriptor itself, and
// libFuzzer through the stream it took at start, so neither is silenced.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "fuzz/fuzz_support.h"
#include "input/search_path.h"
#include "instruments/config_file.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"

namespace {

constexpr size_t MAX_INPUT = 1024;
const char* const INPUT_NAME = "fuzz_input.cfg";

std::string work_directory;
std::string input_path;
std::string start_directory;
std::string artifact_prefix;
std::vector<char*> arguments;

// The working directory is made inside the base directory; both go at exit.
void make_private_directories() {
    work_directory = fuzz_support::make_private_directory("sonivera_config_fuzz") + "/work";
    if (mkdir(work_directory.c_str(), 0700) != 0) std::abort();
    fuzz_support::remove_at_exit(work_directory);
    input_path = work_directory + "/" + INPUT_NAME;
    fuzz_support::remove_at_exit(input_path);
}

FILE* discarded_output() {
    static FILE* sink = std::fopen("/dev/null", "w");
    if (!sink) std::abort();
    return sink;
}

void work_from(const std::string& directory) {
    if (chdir(directory.c_str()) != 0) std::abort();
}

std::vector<uint8_t> without_paths(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    for (uint8_t& byte : bytes) {
        if (byte == '/' || byte == '\\' || byte == ':') byte = '_';
    }
    return bytes;
}

bool names_input(const std::vector<uint8_t>& bytes) {
    const size_t length = std::strlen(INPUT_NAME);
    return std::search(bytes.begin(), bytes.end(), INPUT_NAME, INPUT_NAME + length) != bytes.end();
}

// Everything a configuration can set, back to its start (banks stay, as they do
// in the program; their slots are emptied).
void forget_configuration() {
    fuzz_support::empty_named_slots(tone_banks);
    fuzz_support::empty_named_slots(drum_sets);
    clear_search_path();
    clear_font_rules();
    std::free(soundfont_file_name);
    soundfont_file_name = nullptr;
    soundfont_default_order = 0;
    default_instrument_name[0] = '\0';
    config_depth = 0;
}

}  // namespace

// A crash inside the reader happens while the process works from its private
// directory; unless told otherwise, artifacts still go where the run started.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    char here[4096];
    if (!getcwd(here, sizeof here)) std::abort();
    start_directory = here;
    make_private_directories();
    arguments.assign(*argv, *argv + *argc);
    for (char* argument : arguments) {
        if (std::string(argument).rfind("-artifact_prefix=", 0) == 0) return 0;
    }
    artifact_prefix = "-artifact_prefix=" + start_directory + "/";
    arguments.push_back(artifact_prefix.data());
    arguments.push_back(nullptr);
    *argc += 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > MAX_INPUT) return 0;
    current_interface = &fuzz_support::silent_interface;
    std::vector<uint8_t> bytes = without_paths(data, size);
    const bool names_itself = names_input(bytes);
    if (names_itself && !fuzz_support::write_input_file(input_path, bytes.data(), bytes.size())) return 0;
    FILE* stream = fuzz_support::stream_of(bytes.data(), bytes.size());
    if (!stream) return 0;
    config_depth = CONFIG_MAX_DEPTH - 1;
    work_from(work_directory);
    FILE* error_output = stderr;
    stderr = discarded_output();
    read_config_stream(stream, INPUT_NAME);
    stderr = error_output;
    std::fclose(stream);
    if (names_itself) std::remove(input_path.c_str());
    work_from(start_directory);
    forget_configuration();
    return 0;
}

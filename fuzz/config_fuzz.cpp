// libFuzzer target: the input bytes are one configuration file, read through
// read_config_file.
//
// The reader follows "source" and "dir" to other files, so a run is kept to
// directories of its own: the input is written into a working directory nested
// inside a private base directory, the process works from there while the reader
// runs, and every character that could make a word a path ('/', '\', ':') is
// replaced before the input is written. A bare name then reaches only the working
// directory, and "dir .." only the base directory, which holds nothing but the
// working one. Reading starts one level below the nesting limit, so a file that
// sources itself is read once more and no deeper: the fan-out of "source" stays
// small. The reader reports every problem on the error output, and a fuzzed
// file has plenty: while it runs, the stream it writes through points at
// /dev/null. The sanitizers write their reports to the descriptor itself, and
// libFuzzer through the stream it took at start, so neither is silenced.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "input/search_path.h"
#include "instruments/config_file.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"

namespace {

constexpr size_t MAX_INPUT = 1024;
const char* const INPUT_NAME = "fuzz_input.cfg";

int32_t silent_message(int32_t, int32_t, const char*, ...) { return 0; }
int32_t no_command(int32_t*) { return CMD_NONE; }

ControlInterface silent_interface = {
    "silent", 'z', -1, 0, 0,
    nullptr, nullptr, nullptr, no_command, silent_message,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

char base_directory[] = "/tmp/sonivera_config_fuzz_XXXXXX";
std::string work_directory;
std::string input_path;
std::string start_directory;
std::string artifact_prefix;
std::vector<char*> arguments;

void remove_private_directory() {
    std::remove(input_path.c_str());
    rmdir(work_directory.c_str());
    rmdir(base_directory);
}

void make_private_directory() {
    if (!mkdtemp(base_directory)) std::abort();
    work_directory = std::string(base_directory) + "/work";
    input_path = work_directory + "/" + INPUT_NAME;
    if (mkdir(work_directory.c_str(), 0700) != 0) std::abort();
    std::atexit(remove_private_directory);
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

bool write_input(const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(input_path.c_str(), "wb");
    if (!file) return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

void forget_bank_names(ToneBank** table) {
    for (int32_t b = 0; b < 128; ++b) {
        if (!table[b]) continue;
        for (ToneBankEntry& entry : table[b]->entries) {
            std::free(entry.name);
            entry = ToneBankEntry{};
        }
    }
}

// Everything a configuration can set, back to its start (banks stay, as they do
// in the program; their slots are emptied).
void forget_configuration() {
    forget_bank_names(tone_banks);
    forget_bank_names(drum_sets);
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
    make_private_directory();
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
    current_interface = &silent_interface;
    if (!write_input(without_paths(data, size))) return 0;
    config_depth = CONFIG_MAX_DEPTH - 1;
    work_from(work_directory);
    FILE* error_output = stderr;
    stderr = discarded_output();
    read_config_file(INPUT_NAME);
    stderr = error_output;
    work_from(start_directory);
    forget_configuration();
    return 0;
}

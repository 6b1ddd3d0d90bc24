// Running the built sonivera program from tests, and reading what it wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProgramRun {
    int status = -1;       // exit status, or 128 + signal number
    std::string out_path;  // where standard output went
    std::string err;       // standard error
};

// Runs sonivera with `args` (each passed as one word) in `directory`, with
// standard input from `input` (empty: /dev/null) and the environment changes
// `env` ("NAME=value"; "NAME=" removes NAME).
ProgramRun run_sonivera_program(const std::string& directory, const std::vector<std::string>& args,
                                const std::string& input = "", const std::vector<std::string>& env = {});
// The same for any program.
ProgramRun run_program(const std::string& program, const std::string& directory, const std::vector<std::string>& args,
                       const std::string& input = "", const std::vector<std::string>& env = {});

// The environment changes that keep the program away from whatever
// configuration this machine has: its configuration is searched for only in
// `directory`'s subfolders no-config and no-home, which do not exist.
std::vector<std::string> isolated_environment(const std::string& directory);

// Runs sonivera in `directory`, isolated as above, playing the built-in bank.
ProgramRun run_with_builtin_bank(const std::string& directory, std::vector<std::string> args);

// Writes into `directory` the patch sine.pat (a looped sine) and test.cfg, a
// configuration that plays it as program 0 of bank 0.
void write_sine_configuration(const std::string& directory);

struct WavInfo {
    bool valid = false;
    uint32_t riff_size = 0;
    uint32_t data_size = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    std::vector<uint8_t> data;  // everything after the 44-byte header
};

WavInfo read_wav(const std::string& path);
WavInfo parse_wav(const std::vector<uint8_t>& bytes);

// Root mean square of 16-bit stereo or mono samples from frame `first` on, over `frames` frames.
double rms_16bit(const WavInfo& wav, int64_t first, int64_t frames);

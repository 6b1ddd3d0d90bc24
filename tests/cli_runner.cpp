#include "cli_runner.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cli/build_paths.h"
#include "support/recorder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

ProgramRun run_sonivera_program(const std::string& directory, const std::vector<std::string>& args,
                                const std::string& input, const std::vector<std::string>& env) {
    return run_program(SONIVERA_PROGRAM, directory, args, input, env);
}

ProgramRun run_program(const std::string& program, const std::string& directory, const std::vector<std::string>& args,
                       const std::string& input, const std::vector<std::string>& env) {
    ProgramRun run;
    run.out_path = directory + "/stdout.bin";
    std::string err_path = directory + "/stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            std::string name = e.substr(0, eq);
            std::string value = e.substr(eq + 1);
            if (value.empty()) unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::vector<uint8_t> err = read_file_bytes(err_path);
    run.err.assign(err.begin(), err.end());
    return run;
}
#else
ProgramRun run_sonivera_program(const std::string&, const std::vector<std::string>&, const std::string&,
                                const std::vector<std::string>&) {
    return {};
}

ProgramRun run_program(const std::string&, const std::string&, const std::vector<std::string>&, const std::string&,
                       const std::vector<std::string>&) {
    return {};
}
#endif

namespace {

uint32_t u32le(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t u16le(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

}  // namespace

WavInfo parse_wav(const std::vector<uint8_t>& bytes) {
    WavInfo w;
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(bytes.data() + 36, "data", 4) != 0)
        return w;
    w.valid = true;
    w.riff_size = u32le(bytes, 4);
    w.channels = u16le(bytes, 22);
    w.rate = u32le(bytes, 24);
    w.bits = u16le(bytes, 34);
    w.data_size = u32le(bytes, 40);
    w.data.assign(bytes.begin() + 44, bytes.end());
    return w;
}

WavInfo read_wav(const std::string& path) { return parse_wav(read_file_bytes(path)); }

double rms_16bit(const WavInfo& wav, int64_t first, int64_t frames) {
    const int64_t channels = wav.channels;
    const int64_t total = static_cast<int64_t>(wav.data.size()) / (2 * channels);
    double sum = 0;
    int64_t count = 0;
    for (int64_t f = first; f < first + frames && f < total; ++f) {
        for (int64_t c = 0; c < channels; ++c) {
            size_t at = static_cast<size_t>(2 * (f * channels + c));
            auto v = static_cast<int16_t>(wav.data[at] | wav.data[at + 1] << 8);
            sum += static_cast<double>(v) * v;
            ++count;
        }
    }
    return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

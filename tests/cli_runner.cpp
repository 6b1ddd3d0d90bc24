/*
 * Starts a program as a child process with its standard streams on files, waits for it to end, and
 * decodes the WAV files it writes. run_program has a POSIX and a Windows body with one contract:
 * output stays on disk at out_path, while the error text is loaded into the result once the child
 * has ended. The sonivera wrappers add a program path, an environment or a bank and end in that
 * call. The WAV half checks a fixed 44-byte header and measures loudness from the bytes behind it.
 */
#include "cli_runner.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli/build_paths.h"
#include "support/recorder.h"
#include "tools/fixtures/patch_writer.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// The directory should be an absolute path: the child opens its files after chdir, while the
// parent reads the error file from its own working directory.
ProgramRun run_program(const std::string& program, const std::string& directory, const std::vector<std::string>& args,
                       const std::string& input, const std::vector<std::string>& env) {
    ProgramRun run;
    run.out_path = directory + "/stdout.bin";
    std::string err_path = directory + "/stderr.txt";
    pid_t pid = fork();
    // The child leaves by _exit, so it neither flushes stdio buffers copied from the test process
    // nor runs its exit handlers. Status 126 means the set-up failed, 127 that execv did.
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
            // Splits at the first '=', so a value may hold more of them: "A=b=c" sets A to "b=c".
            size_t eq = e.find('=');
            std::string name = e.substr(0, eq);
            std::string value = e.substr(eq + 1);
            if (value.empty()) unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of words, which must not change from here until execv.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by SIGKILL (9) gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::vector<uint8_t> err = read_file_bytes(err_path);
    run.err.assign(err.begin(), err.end());
    return run;
}
#else
#include <windows.h>

namespace {

// Wine shows the Unix file system as drive Z:; a build tree path of the cross
// build is a Unix path.
std::string windows_path(const std::string& path) { return !path.empty() && path[0] == '/' ? "Z:" + path : path; }

// One word of a command line as the C runtime splits it again: in quotes, with
// quotes and the backslashes before them escaped.
std::string quoted_word(const std::string& word) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows their meaning. Before a quote,
        // one backslash becomes three, two for itself and one for the quote; before any other
        // character the count stays as it was.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

HANDLE inheritable_file(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Sets the environment changes for the child (which inherits them) and puts the
// old values back when it goes.
class EnvironmentChanges {
public:
    explicit EnvironmentChanges(const std::vector<std::string>& env) {
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            std::string name = e.substr(0, eq);
            std::string value = e.substr(eq + 1);
            char old[32768];
            DWORD length = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
            saved_.push_back({name, std::string(old, length < sizeof old ? length : 0), length > 0});
            SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
        }
    }
    ~EnvironmentChanges() {
        // Undoing in reverse matters when a name occurs twice. With HOME=x and the changes HOME=a,
        // HOME=b, the saved values are x and a; restoring a first and x last ends at x.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            SetEnvironmentVariableA(it->name.c_str(), it->was_set ? it->value.c_str() : nullptr);
    }
    // A copy would restore the same variables a second time.
    EnvironmentChanges(const EnvironmentChanges&) = delete;
    EnvironmentChanges& operator=(const EnvironmentChanges&) = delete;

private:
    struct Saved {
        std::string name;
        std::string value;
        bool was_set;
    };
    std::vector<Saved> saved_;
};

}  // namespace

ProgramRun run_program(const std::string& program, const std::string& directory, const std::vector<std::string>& args,
                       const std::string& input, const std::vector<std::string>& env) {
    ProgramRun run;
    run.out_path = directory + "/stdout.bin";
    std::string err_path = directory + "/stderr.txt";
    const std::string path = windows_path(program);
    std::string command_line = quoted_word(path);
    for (const std::string& a : args) command_line += " " + quoted_word(a);

    HANDLE in = inheritable_file(input.empty() ? "NUL" : input, false);
    HANDLE out = inheritable_file(run.out_path, true);
    HANDLE err = inheritable_file(err_path, true);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    BOOL started = FALSE;
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
        // The changes touch this process's own environment, so their scope closes right after
        // CreateProcessA, when the child has its copy.
        EnvironmentChanges changes(env);
        started = CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 directory.c_str(), &startup, &process);
    }
    // The child holds inherited duplicates, so the parent's handles can go whether or not it
    // started.
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) {
        // Also the result when one of the three files could not be opened; err stays empty.
        run.status = 127;
        return run;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 127;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // Codes above the int range turn negative: 0xC0000005, an access violation, reads as
    // -1073741819.
    run.status = static_cast<int>(status);
    std::vector<uint8_t> err_bytes = read_file_bytes(err_path);
    run.err.assign(err_bytes.begin(), err_bytes.end());
    return run;
}
#endif

namespace {

// The caller must have checked that four bytes exist at this offset. The top byte is widened to
// unsigned first, since shifting 128 or more by 24 would overflow an int. Bytes 44 AC 00 00 give
// 44100.
uint32_t u32le(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t u16le(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

}  // namespace

// Accepts only the layout with a 16-byte format chunk directly followed by the data chunk (12 + 8
// + 16 = 36). Anything else returns the defaults with valid false.
WavInfo parse_wav(const std::vector<uint8_t>& bytes) {
    WavInfo w;
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(bytes.data() + 36, "data", 4) != 0)
        return w;
    w.valid = true;
    // Both sizes are kept as the header claims them, so that tests can compare them with the real
    // length.
    w.riff_size = u32le(bytes, 4);
    w.channels = u16le(bytes, 22);
    w.rate = u32le(bytes, 24);
    w.bits = u16le(bytes, 34);
    w.data_size = u32le(bytes, 40);
    w.data.assign(bytes.begin() + 44, bytes.end());
    return w;
}

ProgramRun run_sonivera_program(const std::string& directory, const std::vector<std::string>& args,
                                const std::string& input, const std::vector<std::string>& env) {
    return run_program(SONIVERA_PROGRAM, directory, args, input, env);
}

WavInfo read_wav(const std::string& path) { return parse_wav(read_file_bytes(path)); }

std::vector<std::string> isolated_environment(const std::string& directory) {
    // Entries are applied in order, so a caller can append another HOME= to override this one.
    return {"SONIVERA_CONFIG=", "XDG_CONFIG_HOME=" + directory + "/no-config", "HOME=" + directory + "/no-home"};
}

ProgramRun run_with_builtin_bank(const std::string& directory, std::vector<std::string> args) {
#ifdef _WIN32
    // Wine shows the build host's files as drive Z:.
    args.insert(args.begin(), {"-f", std::string("Z:") + SONIVERA_BUILTIN_BANK_FILE});
#else
    args.insert(args.begin(), {"-f", SONIVERA_BUILTIN_BANK_FILE});
#endif
    return run_sonivera_program(directory, args, "", isolated_environment(directory));
}

void write_sine_configuration(const std::string& directory) {
    write_patch(directory + "/sine.pat", single_sample_patch(sine_patch_sample(50, 40, 12000, true)));
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // program reads it.
    std::ofstream(directory + "/test.cfg", std::ios::binary) << "dir " << directory << "\nbank 0\n0 sine.pat\n";
}

// Pools the samples of all channels into one mean. A range past the end is cut short, and one
// without samples gives 0.
double rms_16bit(const WavInfo& wav, int64_t first, int64_t frames) {
    const int64_t channels = wav.channels;
    // Bytes to whole frames: 400 bytes of stereo are 100 frames.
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

/*
 * Replaces the engine's output and control interface with doubles that write down what they are
 * told. A RecordingScope refills one static set of doubles, points the engine's current output and
 * interface at it and resets the engine settings; the callbacks then reach the recorder through a
 * file-level pointer. The test queues commands in the recorder for the engine to read, and
 * inspects the messages, calls and samples gathered there. Temporary directories and file helpers
 * for tests follow at the end.
 */
#include "support/recorder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "input/file_names.h"

namespace {

// Set by make_doubles and cleared when the scope ends. The callbacks use it without a check, so
// they may run only while a scope is alive.
Recorder* active = nullptr;

// Stores the finished text, cut to the MESSAGE_MAX buffer by the size passed along, so tests
// compare whole messages and not formats.
int32_t record_message(int32_t kind, int32_t level, const char* format, ...) {
    char text[MESSAGE_MAX];
    va_list args;
    va_start(args, format);
    format_message(text, sizeof text, format, args);
    va_end(args);
    active->messages.push_back({kind, level, text});
    return 0;
}

int32_t record_read(int32_t* value) {
    // With nothing queued, `value` is left untouched; otherwise commands come out in the order the
    // test queued them, one per call.
    if (active->commands.empty()) return CMD_NONE;
    auto [code, v] = active->commands.front();
    active->commands.pop_front();
    *value = v;
    return code;
}

void call(const std::string& text) { active->calls.push_back(text); }
void record_refresh() { call("refresh"); }
void record_reset() { call("reset"); }
void record_file_name(const char* name) { call(std::string("file_name ") + name); }
void record_total_time(int32_t samples) { call("total_time " + std::to_string(samples)); }
void record_current_time(int32_t samples) {
    // Times go to a list of their own and leave no entry in `calls`, so a test comparing the call
    // sequence doesn't see them.
    active->read_times.push_back(samples);
}
void record_note(int32_t voice) { call("note " + std::to_string(voice)); }
void record_master_volume(int32_t amp) { call("master_volume " + std::to_string(amp)); }
// Gives one text form to all channel events: channel 3 set to 40 by a program change reads
// "program 3 40".
void record_pair(const char* what, int32_t c, int32_t v) {
    call(std::string(what) + " " + std::to_string(c) + " " + std::to_string(v));
}
void record_program(int32_t c, int32_t v) { record_pair("program", c, v); }
void record_volume(int32_t c, int32_t v) { record_pair("volume", c, v); }
void record_expression(int32_t c, int32_t v) { record_pair("expression", c, v); }
void record_panning(int32_t c, int32_t v) { record_pair("panning", c, v); }
void record_sustain(int32_t c, int32_t v) { record_pair("sustain", c, v); }
void record_pitch_bend(int32_t c, int32_t v) { record_pair("pitch_bend", c, v); }

int32_t output_open() { ++active->opens; return 0; }
void output_close() { ++active->closes; }
void output_output(int32_t* samples, int32_t count) {
    active->output_counts.push_back(count);
    // `count` is in frames, while the buffer holds one value per channel: 256 stereo frames append
    // 512 values, 256 mono frames 256. The encoding is read at each call, so a change made during
    // the test counts from the next buffer on.
    int32_t values = (current_output->encoding & FLAG_MONO) ? count : 2 * count;
    active->delivered.insert(active->delivered.end(), samples, samples + values);
}
void output_flush() { ++active->flushes; }
void output_purge() { ++active->purges; }

struct Doubles {
    Recorder recorder;
    OutputMode output{};
    ControlInterface interface{};
};

// Static, so the addresses given to the engine and the references held by a scope stay valid; a
// new scope overwrites the contents in place, which means one scope at a time.
Doubles doubles;

Doubles& make_doubles(int32_t rate, int32_t encoding, int32_t verbosity) {
    doubles.recorder = Recorder{};
    doubles.output = OutputMode{rate, encoding, -1, {0, 0, 0, 0, 0}, "recording output", 't', nullptr,
                                output_open, output_close, output_output, output_flush, output_purge};
    doubles.interface = ControlInterface{"recording interface", 't', verbosity, 0, 0,
                                         nullptr, nullptr, nullptr, record_read, record_message,
                                         record_refresh, record_reset, record_file_name,
                                         record_total_time, record_current_time, record_note,
                                         record_master_volume, record_program, record_volume,
                                         record_expression, record_panning, record_sustain,
                                         record_pitch_bend};
    active = &doubles.recorder;
    return doubles;
}

}  // namespace

bool Recorder::has_message(const std::string& text) const { return count_messages(text) > 0; }

// Counts exact matches of the whole text; a message that merely contains it doesn't count.
int32_t Recorder::count_messages(const std::string& text) const {
    int32_t n = 0;
    for (const auto& m : messages) n += (m.text == text);
    return n;
}

// Adds up frames, not values, so the result is the same for mono and stereo.
int32_t Recorder::delivered_frames() const {
    int32_t total = 0;
    for (int32_t c : output_counts) total += c;
    return total;
}

// The doubles are filled in the initialisers, before the body makes them current, so the engine
// never sees a half-filled set.
RecordingScope::RecordingScope(int32_t rate, int32_t encoding, int32_t verbosity)
    : recorder(make_doubles(rate, encoding, verbosity).recorder),
      output(doubles.output),
      interface(doubles.interface),
      saved_output(current_output),
      saved_interface(current_interface) {
    current_output = &output;
    current_interface = &interface;
    engine_settings = EngineSettings{};
}

// The previous output and interface return before the recorder is detached. Engine settings go to
// their defaults, not to the values held before the scope.
RecordingScope::~RecordingScope() {
    current_output = saved_output;
    current_interface = saved_interface;
    engine_settings = EngineSettings{};
    active = nullptr;
}

TempDir::TempDir() {
    namespace fs = std::filesystem;
    const char* base = std::getenv("SONIVERA_TEST_TMP");
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::random_device random;
    for (;;) {
        fs::path candidate = root / ("t" + std::to_string(random()));
        // Returns false if the directory already exists, and another random number is tried; this
        // way two test processes never share one. Other failures throw and end the loop.
        if (fs::create_directory(candidate)) {
            path_ = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    // The error-code overload keeps a failed removal, such as a file still open on Windows, from
    // throwing out of the destructor; the remains are left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
    // Joining follows the path rules, so an absolute `name` replaces the directory instead of
    // landing inside it.
    return name_of_path(path_of_name(path_) / path_of_name(name));
}

void TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    // Binary mode keeps line ends as given on Windows too. An existing file is replaced, and a
    // subdirectory in `name` must already exist.
    std::ofstream out(path_of_name(file(name)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream out(path_of_name(file(name)), std::ios::binary);
    out << text;
}

std::vector<uint8_t> read_file_bytes(const std::string& path) {
    // A file that can't be opened gives an empty vector, the same as an empty file.
    std::ifstream in(path_of_name(path), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

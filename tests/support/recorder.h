// Test doubles for the engine's two outlets: an interface that records every
// message and call and hands out scripted commands, and an output mode that
// records what it is given.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engine/settings.h"

struct RecordedMessage {
    int32_t kind;
    int32_t level;
    std::string text;
};

struct Recorder {
    std::vector<RecordedMessage> messages;
    std::deque<std::pair<int32_t, int32_t>> commands;  // (code, value) handed out by read
    std::vector<std::string> calls;                   // display operations, e.g. "volume 3 100"
    std::vector<int32_t> read_times;                  // current_time values

    // Output mode side.
    std::vector<int32_t> output_counts;
    std::vector<int32_t> delivered;  // values as handed to output (before conversion)
    int32_t flushes = 0;
    int32_t purges = 0;
    int32_t opens = 0;
    int32_t closes = 0;

    bool has_message(const std::string& text) const;
    int32_t count_messages(const std::string& text) const;
    int32_t delivered_frames() const;
};

// Installs the recording interface and output mode while alive and restores the
// previous ones, and default engine settings, when destroyed.
class RecordingScope {
public:
    explicit RecordingScope(int32_t rate = 22050, int32_t encoding = FLAG_16BIT | FLAG_SIGNED,
                            int32_t verbosity = LEVEL_TRACE);
    ~RecordingScope();
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;

    Recorder& recorder;
    OutputMode& output;
    ControlInterface& interface;

private:
    OutputMode* saved_output;
    ControlInterface* saved_interface;
};

// A fresh directory for one test's files, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;  // path of a file inside it
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    void write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

std::vector<uint8_t> read_file_bytes(const std::string& path);

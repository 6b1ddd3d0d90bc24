// What the fuzz targets share: a control interface that shows nothing, an output
// mode that only gives the readers a rate to convert to, a stream over the input
// bytes (readers take their input from memory: a file per input would cost more
// than most runs), private directories under /tmp that are removed when the
// process ends, writing the input to a file, and emptying the bank slots a run
// has named.
//
// Threads: libFuzzer runs a target on one thread; everything here is used from it.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "instruments/instrument.h"

namespace fuzz_support {

inline int32_t silent_message(int32_t, int32_t, const char*, ...) { return 0; }
inline int32_t no_command(int32_t*) { return CMD_NONE; }

inline ControlInterface silent_interface = {
    "silent", 'z', -1, 0, 0,
    nullptr, nullptr, nullptr, no_command, silent_message,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Nothing is ever played through it.
inline OutputMode output_at_rate(int32_t rate) {
    return OutputMode{rate, FLAG_16BIT | FLAG_SIGNED, -1, {0, 0, 0, 0, 0}, "none", 'n', nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr};
}

inline std::vector<std::string>& paths_removed_at_exit() {
    static std::vector<std::string> paths;
    return paths;
}

// Newest first, so that a directory is empty by the time its turn comes.
inline void remove_registered_paths() {
    std::vector<std::string>& paths = paths_removed_at_exit();
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) std::remove(path->c_str());
}

inline void remove_at_exit(const std::string& path) {
    std::vector<std::string>& paths = paths_removed_at_exit();
    // The list exists before the handler is registered, so it outlives the handler's run.
    if (paths.empty()) std::atexit(remove_registered_paths);
    paths.push_back(path);
}

// A fresh directory /tmp/<prefix>_XXXXXX, removed at exit.
inline std::string make_private_directory(const char* prefix) {
    std::string directory = std::string("/tmp/") + prefix + "_XXXXXX";
    if (!mkdtemp(directory.data())) std::abort();
    remove_at_exit(directory);
    return directory;
}

// A read-only stream over the bytes, which must outlive it; null for no bytes
// (fmemopen refuses an empty buffer).
inline FILE* stream_of(const uint8_t* data, size_t size) {
    if (size == 0) return nullptr;
    return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

inline bool write_input_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// Slots a run has named go back to empty, so that every input starts alike
// (the banks themselves stay, as they do in the program). Only names are
// freed: a release, even of nothing, costs the sanitizer a stack trace, and
// thousands of empty slots a run would cost more than the run itself.
inline void empty_named_slots(ToneBank** table) {
    for (int32_t b = 0; b < 128; ++b) {
        if (!table[b]) continue;
        for (ToneBankEntry& entry : table[b]->entries) {
            if (entry.name) std::free(entry.name);
            entry = ToneBankEntry{};
        }
    }
}

}  // namespace fuzz_support

// libFuzzer target: the input bytes are one patch file, written to a private
// directory and loaded by name through load_patch, once with the options of a
// melodic slot without options and once with the drum defaults and a cut tail
// (with anti-aliasing on), so that pre-resampling and tail stripping see the data.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/settings.h"
#include "instruments/instrument.h"
#include "instruments/patch.h"

namespace {

int32_t silent_message(int32_t, int32_t, const char*, ...) { return 0; }
int32_t no_command(int32_t*) { return CMD_NONE; }

ControlInterface silent_interface = {
    "silent", 'z', -1, 0, 0,
    nullptr, nullptr, nullptr, no_command, silent_message,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The loader converts to an output rate; nothing is ever played.
OutputMode no_output = {22050, FLAG_16BIT | FLAG_SIGNED, -1, {0, 0, 0, 0, 0}, "none", 'n', nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr};

char directory[] = "/tmp/sonivera_patch_fuzz_XXXXXX";
std::string path;

void remove_private_directory() {
    std::remove(path.c_str());
    rmdir(directory);
}

const std::string& patch_path() {
    if (path.empty()) {
        if (!mkdtemp(directory)) std::abort();
        path = std::string(directory) + "/fuzz.pat";
        std::atexit(remove_private_directory);
    }
    return path;
}

bool write_input(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(patch_path().c_str(), "wb");
    if (!file) return false;
    bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    current_interface = &silent_interface;
    current_output = &no_output;
    engine_settings = EngineSettings{};
    if (!write_input(data, size)) return 0;
    const char* name = patch_path().c_str();

    free_instrument(load_patch(name, -1, -1, -1, -1, -1, -1));
    engine_settings.antialiasing = 1;
    free_instrument(load_patch(name, -1, -1, 60, 1, 1, 1));
    engine_settings = EngineSettings{};
    return 0;
}

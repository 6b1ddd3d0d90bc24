// libFuzzer target: the input bytes are one SoundFont file, written to a private
// directory and opened by name through open_soundfont; then every preset node is
// loaded (with anti-aliasing on, at an output rate below most sample rates, so the
// filter and pre-resampling see the data) and everything is released again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/settings.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"

namespace {

int32_t silent_message(int32_t, int32_t, const char*, ...) { return 0; }
int32_t no_command(int32_t*) { return CMD_NONE; }

ControlInterface silent_interface = {
    "silent", 'z', -1, 0, 0,
    nullptr, nullptr, nullptr, no_command, silent_message,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

OutputMode no_output = {22050, FLAG_16BIT | FLAG_SIGNED, -1, {0, 0, 0, 0, 0}, "none", 'n', nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr};

const std::string& font_path() {
    static const std::string path = [] {
        char directory[] = "/tmp/sonivera_soundfont_fuzz_XXXXXX";
        if (!mkdtemp(directory)) std::abort();
        return std::string(directory) + "/fuzz.sf2";
    }();
    return path;
}

bool write_input(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(font_path().c_str(), "wb");
    if (!file) return false;
    bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// Slot names the SoundFont gave, so that every input starts from unnamed slots.
void forget_slot_names(ToneBank** table) {
    for (int32_t b = 0; b < 128; ++b) {
        if (!table[b]) continue;
        for (ToneBankEntry& entry : table[b]->entries) {
            std::free(entry.name);
            entry.name = nullptr;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    current_interface = &silent_interface;
    current_output = &no_output;
    engine_settings = EngineSettings{};
    engine_settings.antialiasing = 1;
    if (!write_input(data, size)) return 0;

    open_soundfont(font_path().c_str(), 0);
    for (const SfPresetNode* node = soundfont_state.presets; node; node = node->next)
        free_instrument(load_soundfont_instrument(node->order, node->bank, node->preset, node->key));
    close_soundfont();
    forget_slot_names(tone_banks);
    forget_slot_names(drum_sets);
    engine_settings = EngineSettings{};
    return 0;
}

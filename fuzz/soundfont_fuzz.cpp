// libFuzzer target: the input bytes are one SoundFont file, opened from memory
// through open_soundfont_stream; then every preset node is loaded (with
// anti-aliasing on, at an output rate below most sample rates, so the filter and
// pre-resampling see the data) and everything is released again. Compressed
// samples (seed compressed.sf3) are decoded on that load; this build lets
// damaged streams past their page checksums, so that the decoder sees them.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/settings.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"

namespace {

OutputMode no_output = fuzz_support::output_at_rate(22050);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    current_interface = &fuzz_support::silent_interface;
    current_output = &no_output;
    engine_settings = EngineSettings{};
    engine_settings.antialiasing = 1;
    FILE* stream = fuzz_support::stream_of(data, size);
    if (!stream) return 0;

    // The SoundFont owns the stream from here on; close_soundfont closes it.
    open_soundfont_stream(stream, "fuzz.sf2", 0);
    for (const SfPresetNode* node = soundfont_state.presets; node; node = node->next)
        free_instrument(load_soundfont_instrument(node->order, node->bank, node->preset, node->key));
    close_soundfont();
    fuzz_support::empty_named_slots(tone_banks);
    fuzz_support::empty_named_slots(drum_sets);
    engine_settings = EngineSettings{};
    return 0;
}

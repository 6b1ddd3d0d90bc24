// libFuzzer target: the input bytes are one MIDI file, read through
// load_midi_file as the player reads it (a stream that is never seeked).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/settings.h"
#include "fuzz/fuzz_support.h"
#include "input/midi_file.h"
#include "input/search_path.h"

namespace {

// The builder needs an output rate; nothing is ever played.
OutputMode no_output = fuzz_support::output_at_rate(44100);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    current_interface = &fuzz_support::silent_interface;
    current_output = &no_output;
    // The settings file's default: rhythm-part messages are honoured.
    engine_settings.gs_drum_part_check = 1;
    std::snprintf(last_opened_name, LAST_OPENED_NAME_SIZE, "fuzz.mid");
    FILE* stream = fuzz_support::stream_of(data, size);
    if (!stream) return 0;
    int32_t count = 0;
    int32_t samples = 0;
    std::free(load_midi_file(stream, &count, &samples));
    std::fclose(stream);
    return 0;
}

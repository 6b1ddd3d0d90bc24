// libFuzzer target: the input bytes are one patch file, read from memory through
// read_patch_stream, once with the options of a melodic slot without options and
// once with the drum defaults and a cut tail (with anti-aliasing on), so that
// pre-resampling and tail stripping see the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/settings.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrument.h"
#include "instruments/patch.h"

namespace {

// The loader converts to an output rate; nothing is ever played.
OutputMode no_output = fuzz_support::output_at_rate(22050);

const char* const NAME = "fuzz.pat";

Instrument* read_from_start(FILE* stream, int32_t fixed_note, int32_t strip_loop, int32_t strip_envelope,
                            int32_t strip_tail) {
    std::rewind(stream);
    return read_patch_stream(stream, NAME, -1, -1, fixed_note, strip_loop, strip_envelope, strip_tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    current_interface = &fuzz_support::silent_interface;
    current_output = &no_output;
    engine_settings = EngineSettings{};
    FILE* stream = fuzz_support::stream_of(data, size);
    if (!stream) return 0;

    free_instrument(read_from_start(stream, -1, -1, -1, -1));
    engine_settings.antialiasing = 1;
    free_instrument(read_from_start(stream, 60, 1, 1, 1));
    engine_settings = EngineSettings{};
    std::fclose(stream);
    return 0;
}

// libFuzzer target: the input bytes are one patch file, written to a private
// directory and loaded by name through load_patch, once with the options of a
// melodic slot without options and once with the drum defaults and a cut tail
// (with anti-aliasing on), so that pre-resampling and tail stripping see the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/settings.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrument.h"
#include "instruments/patch.h"

namespace {

// The loader converts to an output rate; nothing is ever played.
OutputMode no_output = fuzz_support::output_at_rate(22050);

const std::string& patch_path() {
    static const std::string path = fuzz_support::make_private_input_path("sonivera_patch_fuzz", "fuzz.pat");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    current_interface = &fuzz_support::silent_interface;
    current_output = &no_output;
    engine_settings = EngineSettings{};
    if (!fuzz_support::write_input_file(patch_path(), data, size)) return 0;
    const char* name = patch_path().c_str();

    free_instrument(load_patch(name, -1, -1, -1, -1, -1, -1));
    engine_settings.antialiasing = 1;
    free_instrument(load_patch(name, -1, -1, 60, 1, 1, 1));
    engine_settings = EngineSettings{};
    return 0;
}

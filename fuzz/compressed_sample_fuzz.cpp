// libFuzzer target: the input bytes are one compressed sample, its positions
// (tools/fixtures/compressed_sample_input.h) and then its Ogg Vorbis stream,
// read from memory by load_compressed_sample as a SoundFont's sample is: the
// stream decoded and the zone's points placed inside what it gives. This build
// lets damaged streams past their page checksums, so that the decoder sees them.
// A sample that loads must hold what its length and loop say.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/settings.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"
#include "instruments/soundfont_samples.h"
#include "tools/fixtures/compressed_sample_input.h"

namespace {

// The record of a sample whose stream follows the positions in the input.
SfSampleRecord record_of(const uint8_t* data, size_t size) {
    const sf_writer::CompressedSamplePositions p = sf_writer::compressed_input_positions(data);
    SfSampleRecord record{};
    record.data_offset = static_cast<int32_t>(sf_writer::COMPRESSED_INPUT_HEADER_SIZE);
    record.data_length = static_cast<int32_t>(size - sf_writer::COMPRESSED_INPUT_HEADER_SIZE);
    record.compressed = {true, p.start, p.end_offset, p.loop_start, p.loop_end, p.sample_mode, {"fuzz"}};
    return record;
}

void check_loaded(Sample* sample, int32_t data_points) {
    const int32_t points = sample->length >> FRACTION_BITS;
    if (data_points < 1 || data_points > MAX_SAMPLE_POINTS || points < 1 || points > data_points ||
        sample->loop_start < 0 || sample->loop_start > sample->loop_end ||
        sample->loop_end > (data_points << FRACTION_BITS))
        std::abort();
    set_sample_guard(sample);  // reads the last point and writes past it, inside the block
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size <= sf_writer::COMPRESSED_INPUT_HEADER_SIZE || size > INT32_MAX) return 0;
    current_interface = &fuzz_support::silent_interface;
    FILE* stream = fuzz_support::stream_of(data, size);
    if (!stream) return 0;
    Sample sample{};
    int32_t data_points = 0;
    if (load_compressed_sample(stream, record_of(data, size), &sample, &data_points)) {
        check_loaded(&sample, data_points);
        std::free(sample.data);
    }
    std::fclose(stream);
    return 0;
}

// Writes the committed compressed SoundFont fixtures: the test bank, the fuzz
// seed, their samples encoded as Vorbis streams, and the seeds of the
// compressed-sample target (streams of both with the positions of a zone).
//
// Usage: make_compressed_banks TEST_BANK SEED SAMPLE_SEEDS
//        (normally tests/data/compressed.sf3 fuzz/corpus/soundfont/compressed.sf3
//        fuzz/corpus/compressed_sample)
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/fixtures/byte_writer.h"
#include "tools/fixtures/compressed_bank.h"
#include "tools/fixtures/compressed_sample_input.h"
#include "tools/vorbis_encoder.h"

namespace {

constexpr float QUALITY = 0.4f;

std::vector<std::vector<uint8_t>> encode_all(const std::vector<sf_writer::FixtureSample>& samples) {
    std::vector<std::vector<uint8_t>> streams;
    for (const sf_writer::FixtureSample& s : samples) {
        streams.push_back(encode_vorbis_stream(s.points, s.sample_rate, QUALITY));
        if (streams.back().empty()) std::fprintf(stderr, "%s: the encoder refused it\n", s.name.c_str());
    }
    return streams;
}

bool write_bank(const std::string& path, const sf_writer::Font& font) {
    if (write_file(path, sf_writer::write_soundfont(font))) return true;
    std::fprintf(stderr, "%s: cannot write\n", path.c_str());
    return false;
}

// A looped zone over the whole seed tone, one over the test bank's "low" with
// its zone's offsets and played up to its loop end, and the unlooped "hit".
bool write_sample_seeds(const std::string& directory, const std::vector<uint8_t>& tone,
                        const std::vector<std::vector<uint8_t>>& test_streams) {
    using sf_writer::CompressedSamplePositions;
    const sf_writer::FixtureSample low = sf_writer::compressed_test_samples()[2];
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds = {
        {"tone_looped.sample", sf_writer::compressed_sample_input(CompressedSamplePositions{0, 0, 200, 1000, 1}, tone)},
        {"low_offsets.sample",
         sf_writer::compressed_sample_input(
             CompressedSamplePositions{sf_writer::LOW_START_OFFSET, sf_writer::LOW_END_OFFSET,
                                       static_cast<int32_t>(low.loop_start) + sf_writer::LOW_LOOP_START_OFFSET,
                                       static_cast<int32_t>(low.loop_end) + sf_writer::LOW_LOOP_END_OFFSET, 3},
             test_streams[2])},
        {"hit.sample", sf_writer::compressed_sample_input(CompressedSamplePositions{0, 0, 0, 0, 0}, test_streams[3])},
    };
    bool written = true;
    for (const auto& [name, bytes] : seeds) {
        if (write_file(directory + "/" + name, bytes)) continue;
        std::fprintf(stderr, "%s/%s: cannot write\n", directory.c_str(), name.c_str());
        written = false;
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s TEST_BANK SEED SAMPLE_SEEDS\n", argv[0]);
        return 2;
    }
    const std::vector<std::vector<uint8_t>> test_streams = encode_all(sf_writer::compressed_test_samples());
    const std::vector<std::vector<uint8_t>> seed_streams = encode_all(sf_writer::compressed_seed_samples());
    bool written = write_bank(argv[1], sf_writer::compressed_test_bank(test_streams));
    written = write_bank(argv[2], sf_writer::compressed_seed_bank(seed_streams)) && written;
    written = write_sample_seeds(argv[3], seed_streams[0], test_streams) && written;
    return written ? 0 : 1;
}

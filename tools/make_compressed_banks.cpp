// Writes the committed compressed SoundFont fixtures: the test bank and the
// fuzz seed, their samples encoded as Vorbis streams.
//
// Usage: make_compressed_banks TEST_BANK SEED
//        (normally tests/data/compressed.sf3 fuzz/corpus/soundfont/compressed.sf3)
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fixtures/byte_writer.h"
#include "tools/fixtures/compressed_bank.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s TEST_BANK SEED\n", argv[0]);
        return 2;
    }
    bool written = write_bank(argv[1], sf_writer::compressed_test_bank(encode_all(sf_writer::compressed_test_samples())));
    written = write_bank(argv[2], sf_writer::compressed_seed_bank(encode_all(sf_writer::compressed_seed_samples()))) &&
              written;
    return written ? 0 : 1;
}

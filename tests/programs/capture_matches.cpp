// Checks what a sound device received against a WAV render of the same song:
//   capture_matches RENDER.wav CAPTURE.raw
// The capture must hold the WAV's sample data, every byte in order, with
// nothing else but whole frames of silence between and after them: Wine plays
// into an ALSA file device that takes data faster than a sound card, and when
// a program falls behind that pace (a loaded machine) Wine fills the gap with
// silence, as a sound card would play it. Exit status 0 when it matches.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<uint8_t> read_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

constexpr size_t WAV_HEADER_BYTES = 44;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: capture_matches RENDER.wav CAPTURE.raw\n");
        return 2;
    }
    std::vector<uint8_t> wav = read_bytes(argv[1]);
    std::vector<uint8_t> capture = read_bytes(argv[2]);
    if (wav.size() <= WAV_HEADER_BYTES) {
        std::fprintf(stderr, "%s: no sample data\n", argv[1]);
        return 1;
    }
    const size_t frame_bytes = u16(wav, 32);
    const uint8_t silence = u16(wav, 34) == 8 ? 0x80 : 0x00;
    const size_t expected = wav.size() - WAV_HEADER_BYTES;
    const uint8_t* want = wav.data() + WAV_HEADER_BYTES;

    // Greedy matching is exact here: a byte that differs from the next wanted
    // one can only be inserted silence, and a silent byte that equals it may
    // always be taken as the wanted one.
    size_t i = 0, j = 0, inserted = 0, gaps = 0;
    bool in_gap = false;
    while (i < expected && j < capture.size()) {
        if (capture[j] == want[i]) {
            ++i, ++j;
            in_gap = false;
        } else if (capture[j] == silence) {
            ++j, ++inserted;
            if (!in_gap) ++gaps;
            in_gap = true;
        } else {
            std::fprintf(stderr, "byte %zu of the sample data is %u at the device, byte %zu of the capture\n", i,
                         capture[j], j);
            return 1;
        }
    }
    if (i < expected) {
        std::fprintf(stderr, "the device got only %zu of %zu bytes\n", i, expected);
        return 1;
    }
    size_t trailing = capture.size() - j;
    for (; j < capture.size(); ++j) {
        if (capture[j] != silence) {
            std::fprintf(stderr, "byte %zu of the capture, after the song, is %u, not silence\n", j, capture[j]);
            return 1;
        }
    }
    if ((inserted + trailing) % frame_bytes != 0) {
        std::fprintf(stderr, "%zu bytes of silence are not whole frames of %zu bytes\n", inserted + trailing,
                     frame_bytes);
        return 1;
    }
    std::printf("%zu bytes of sample data in order; %zu bytes of silence after them", expected, trailing);
    if (gaps > 0) std::printf("; the device ran dry %zu times (%zu bytes of silence)", gaps, inserted);
    std::printf("\n");
    return 0;
}

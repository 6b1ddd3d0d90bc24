#include "input/vorbis_decoder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>

#include "input/little_endian.h"

#include <math.h>

namespace {

// The decoder's tables of sines and cosines (its transform and its windows) are
// computed here, by the same arithmetic in every build: the systems' own
// functions differ in their last bits, and the decoded points would differ too.
constexpr double HALF_PI_HIGH = 1.57079632673412561417e+00;  // pi/2 to 33 bits: n times it is exact
constexpr double HALF_PI_LOW = 6.07710050650619224932e-11;   // the rest of pi/2
constexpr double TWO_OVER_PI = 6.36619772367581382433e-01;

// Taylor series to the 17th and 18th powers, in Horner's form: for |r| <= pi/4
// the first term left out is below 1e-19.
double sine_near_zero(double r) {
    double r2 = r * r;
    double t = 1.0;
    for (int k = 16; k >= 2; k -= 2) t = 1.0 - r2 / (k * (k + 1.0)) * t;
    return r * t;
}

double cosine_near_zero(double r) {
    double r2 = r * r;
    double t = 1.0;
    for (int k = 17; k >= 1; k -= 2) t = 1.0 - r2 / (k * (k + 1.0)) * t;
    return t;
}

// x = n * pi/2 + r with |r| <= pi/4; the result is the function of r that the
// quadrant n mod 4 calls for.
double sine_or_cosine(double x, bool cosine) {
    double n = floor(x * TWO_OVER_PI + 0.5);
    double r = (x - n * HALF_PI_HIGH) - n * HALF_PI_LOW;
    auto quadrant = static_cast<unsigned>(static_cast<long long>(n) & 3);
    if (cosine) quadrant = (quadrant + 1) & 3;
    switch (quadrant) {
        case 0: return sine_near_zero(r);
        case 1: return cosine_near_zero(r);
        case 2: return -sine_near_zero(r);
        default: return -cosine_near_zero(r);
    }
}

double portable_sin(double x) { return sine_or_cosine(x, false); }
double portable_cos(double x) { return sine_or_cosine(x, true); }

}  // namespace

// The decoder is a third-party single-file library, compiled in this file only.
// Its directory is a system include directory of the core library, so that its
// own warnings stay out of the build's. Its calls of sin and cos (all at set-up,
// with arguments between 0 and pi) go to the functions above. It takes a float
// pi where the system headers leave M_PI out (the Windows ones do in standard
// C++): both builds get the same double.
#define STB_VORBIS_NO_STDIO
#define STB_VORBIS_NO_PUSHDATA_API
#define sin(x) portable_sin(x)
#define cos(x) portable_cos(x)
#undef M_PI
#define M_PI 3.14159265358979323846
#include <stb_vorbis.h>
#undef sin
#undef cos
#undef M_PI

namespace {

constexpr int DECODE_CHUNK_POINTS = 4096;
// The decoder's whole memory for one stream: a mono stream of the usual kind
// needs some 200 KB (its code books and buffers); one that would need more is
// refused.
constexpr int DECODER_MEMORY_BYTES = 2 << 20;
constexpr size_t PAGE_HEADER_SIZE = 27;
constexpr size_t PAGE_SEGMENT_COUNT_AT = 26;
constexpr size_t PAGE_CHECKSUM_AT = 22;
constexpr uint8_t PAGE_LAST_FLAG = 0x04;

// The page checksum of the container: CRC-32 with polynomial 0x04C11DB7, not
// reflected, starting from 0.
const std::array<uint32_t, 256>& checksum_table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    return table;
}

uint32_t page_checksum(const uint8_t* page, size_t size) {
    const std::array<uint32_t, 256>& table = checksum_table();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = (i >= PAGE_CHECKSUM_AT && i < PAGE_CHECKSUM_AT + 4) ? 0 : page[i];
        crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

#ifdef SONIVERA_FUZZING
// A fuzzer could hardly ever repair a checksum, and would never reach the decoder.
constexpr bool CHECKSUMS_COUNT = false;
#else
constexpr bool CHECKSUMS_COUNT = true;
#endif

bool checksum_holds(const uint8_t* page, size_t size) {
    return !CHECKSUMS_COUNT || page_checksum(page, size) == le32_at(page + PAGE_CHECKSUM_AT);
}

// The length of the stream's pages up to and with its last page, when they
// follow each other from the first byte, each whole and with its checksum
// intact; 0 otherwise. The decoder itself trusts a damaged page's contents and
// stops quietly at bytes that are cut short.
size_t whole_stream_length(const uint8_t* bytes, size_t size) {
    size_t at = 0;
    while (size - at >= PAGE_HEADER_SIZE) {
        const uint8_t* page = bytes + at;
        if (page[0] != 'O' || page[1] != 'g' || page[2] != 'g' || page[3] != 'S') return 0;
        size_t segments = page[PAGE_SEGMENT_COUNT_AT];
        size_t header = PAGE_HEADER_SIZE + segments;
        if (size - at < header) return 0;
        size_t body = 0;
        for (size_t s = 0; s < segments; ++s) body += page[PAGE_HEADER_SIZE + s];
        if (size - at - header < body) return 0;
        if (!checksum_holds(page, header + body)) return 0;
        at += header + body;
        if (page[5] & PAGE_LAST_FLAG) return at;
    }
    return 0;
}

// Owns the decoder so that every way out closes it.
struct OpenStream {
    stb_vorbis* vorbis;
    explicit OpenStream(stb_vorbis* opened) : vorbis(opened) {}
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
    ~OpenStream() {
        if (vorbis) stb_vorbis_close(vorbis);
    }
};

}  // namespace

bool decode_vorbis_stream(const uint8_t* bytes, size_t size, int32_t max_points, std::vector<int16_t>* points) {
    points->clear();
    if (bytes == nullptr || max_points <= 0) return false;
    size_t length = whole_stream_length(bytes, size);
    if (length == 0 || length > INT_MAX) return false;
    // Everything the decoder allocates comes from this block, not from the heap
    // or the stack: what it leaves behind when it gives up on a damaged header
    // goes with the block, and a thread's stack is never strained.
    std::unique_ptr<char[]> memory(new (std::nothrow) char[DECODER_MEMORY_BYTES]);
    if (!memory) return false;
    stb_vorbis_alloc block{memory.get(), DECODER_MEMORY_BYTES};
    int error = 0;
    OpenStream stream{stb_vorbis_open_memory(bytes, static_cast<int>(length), &error, &block)};
    if (!stream.vorbis) return false;
    bool whole = false;
    while (points->size() < static_cast<size_t>(max_points)) {
        size_t have = points->size();
        int chunk = static_cast<int>(std::min<size_t>(DECODE_CHUNK_POINTS, static_cast<size_t>(max_points) - have));
        points->resize(have + static_cast<size_t>(chunk));
        short* out = points->data() + have;
        int got = stb_vorbis_get_samples_short(stream.vorbis, 1, &out, chunk);
        points->resize(have + static_cast<size_t>(std::max(got, 0)));
        if (got <= 0) {
            whole = stb_vorbis_get_error(stream.vorbis) == VORBIS__no_error;
            break;
        }
    }
    if (points->size() >= static_cast<size_t>(max_points)) whole = true;
    if (!whole) points->clear();
    points->shrink_to_fit();
    return !points->empty();
}

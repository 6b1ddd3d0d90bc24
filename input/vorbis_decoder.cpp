#include "input/vorbis_decoder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "input/little_endian.h"

// The headers the decoder below includes, included here before its calls of
// the allocation functions are renamed, so that only its own calls are.
#include <assert.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#if defined(__MINGW32__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <alloca.h>
#endif

#include <cstddef>
#include <cstdlib>
#include <cstring>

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

// The decoder raises whole numbers to whole powers (the size of a code book's
// value table) and turns the result into an int: a damaged header's power would
// not fit one. Capped at INT_MAX, every comparison with a table size (below
// 2^24) comes out as with the true power, and by the same arithmetic in every
// build.
double capped_power(double base, double exponent) {
    double result = 1.0;
    for (double i = 0; i < exponent && result <= INT_MAX; ++i) result *= base;
    return result < INT_MAX ? result : INT_MAX;
}

// The decoder's heap blocks, each entered in the table of the stream being
// decoded on this thread. Given a damaged header, the decoder may give up
// without releasing every block, or release pointers it never filled in:
// blocks come zeroed, a release of anything not in the table does nothing,
// and the stream's end releases what is left. The table also bounds
// what one stream may take: a mono stream of the usual kind needs some 200 KB
// (its code books and buffers), its comments up to eight times their bytes,
// and a damaged header asks for sizes that wrap around.
constexpr size_t DECODER_MEMORY_BYTES = size_t{2} << 20;
constexpr size_t COMMENT_MEMORY_PER_BYTE = 8;

struct DecoderBlocks {
    std::unordered_map<void*, size_t> sizes;  // every block the stream holds
    size_t used = 0;
    size_t limit = 0;
};
thread_local DecoderBlocks* current_blocks = nullptr;

// Gathers the blocks of one stream's decoding, releasing what is left at its end.
struct DecoderMemory {
    DecoderBlocks blocks;
    explicit DecoderMemory(size_t stream_bytes) {
        blocks.limit = DECODER_MEMORY_BYTES + COMMENT_MEMORY_PER_BYTE * stream_bytes;
        current_blocks = &blocks;
    }
    ~DecoderMemory() {
        for (const auto& [block, size] : blocks.sizes) std::free(block);
        current_blocks = nullptr;
    }
    DecoderMemory(const DecoderMemory&) = delete;
    DecoderMemory& operator=(const DecoderMemory&) = delete;
};

// The stream's record of the block's size, or null when the block is not one
// of the stream's.
size_t* size_of(void* block) {
    if (!current_blocks || !block) return nullptr;
    auto found = current_blocks->sizes.find(block);
    return found == current_blocks->sizes.end() ? nullptr : &found->second;
}

void* decoder_malloc(size_t size) {
    DecoderBlocks* blocks = current_blocks;
    if (!blocks || size > blocks->limit - blocks->used) return nullptr;
    void* block = std::calloc(1, size ? size : 1);
    if (!block) return nullptr;
    blocks->sizes.emplace(block, size);
    blocks->used += size;
    return block;
}

void decoder_free(void* block) {
    size_t* size = size_of(block);
    if (!size) return;
    current_blocks->used -= *size;
    current_blocks->sizes.erase(block);
    std::free(block);
}

void* decoder_realloc(void* block, size_t size) {
    const size_t* held = size_of(block);
    const size_t kept = held ? std::min(size, *held) : 0;
    void* moved = decoder_malloc(size);
    if (moved && held) {
        std::memcpy(moved, block, kept);
        decoder_free(block);
    }
    return moved;
}

}  // namespace

// The decoder is a third-party single-file library, compiled in this file only.
// Its directory is a system include directory of the core library, so that its
// own warnings stay out of the build's. Its calls of sin, cos and pow (all at
// set-up; sin and cos with arguments between 0 and pi) go to the functions above. It takes a float
// pi where the system headers leave M_PI out (the Windows ones do in standard
// C++): both builds get the same double.
#define STB_VORBIS_NO_STDIO
#define STB_VORBIS_NO_PUSHDATA_API
// Its heap blocks come from the functions above.
#define sin(x) portable_sin(x)
#define cos(x) portable_cos(x)
#define pow(base, exponent) capped_power(base, exponent)
#undef M_PI
#define M_PI 3.14159265358979323846
#define malloc(size) decoder_malloc(size)
#define realloc(block, size) decoder_realloc(block, size)
#define free(block) decoder_free(block)
// It fills its table of page checksums each time a stream is opened, a table
// that only its seeking functions read (never called here): the fill is made
// once for the process instead, so that streams decoded on several threads at
// once write no memory they share. The definition, crc32_init(void), becomes
// crc32_init_void(); the call, crc32_init(), becomes crc32_init_().
static void crc32_init_void();
static void crc32_init_() {
    static const bool filled = (crc32_init_void(), true);
    (void)filled;
}
#define crc32_init(parameters) crc32_init_##parameters()
#include <stb_vorbis.h>
#undef crc32_init
#undef sin
#undef cos
#undef pow
#undef M_PI
#undef malloc
#undef realloc
#undef free

namespace {

constexpr int DECODE_CHUNK_POINTS = 4096;
constexpr size_t PAGE_HEADER_SIZE = 27;
constexpr size_t PAGE_SEGMENT_COUNT_AT = 26;
constexpr size_t PAGE_CHECKSUM_AT = 22;
constexpr uint8_t PAGE_LAST_FLAG = 0x04;

// The page checksum of the container: CRC-32 with polynomial 0x04C11DB7, not
// reflected, starting from 0. Four bytes a step: table k holds what a byte
// becomes followed by k zero bytes.
using ChecksumTables = std::array<std::array<uint32_t, 256>, 4>;

const ChecksumTables& checksum_tables() {
    static const ChecksumTables tables = [] {
        ChecksumTables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[0][i] = r;
        }
        for (size_t k = 1; k < t.size(); ++k)
            for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
        return t;
    }();
    return tables;
}

uint32_t page_checksum(const uint8_t* page, size_t size) {
    const ChecksumTables& t = checksum_tables();
    uint32_t crc = 0;
    size_t i = 0;
    // The header byte by byte, its checksum's own bytes counted as zeros.
    for (; i < std::min(size, PAGE_HEADER_SIZE); ++i) {
        uint8_t byte = (i >= PAGE_CHECKSUM_AT && i < PAGE_CHECKSUM_AT + 4) ? 0 : page[i];
        crc = (crc << 8) ^ t[0][((crc >> 24) ^ byte) & 0xFF];
    }
    for (; i + 4 <= size; i += 4) {
        crc ^= uint32_t{page[i]} << 24 | uint32_t{page[i + 1]} << 16 | uint32_t{page[i + 2]} << 8 | page[i + 3];
        crc = t[3][crc >> 24] ^ t[2][(crc >> 16) & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[0][crc & 0xFF];
    }
    for (; i < size; ++i) crc = (crc << 8) ^ t[0][((crc >> 24) ^ page[i]) & 0xFF];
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

// Where the stream's pages end, up to and with its last page, and the points
// its last page says the stream holds.
struct StreamPages {
    size_t length;      // 0: the pages do not follow each other whole
    uint64_t granule;   // the last page's granule position
};

constexpr size_t PAGE_GRANULE_AT = 6;

// The stream's pages when they follow each other from the first byte, each
// whole and with its checksum intact. The decoder itself trusts a damaged
// page's contents and stops quietly at bytes that are cut short.
StreamPages whole_stream_pages(const uint8_t* bytes, size_t size) {
    size_t at = 0;
    while (size - at >= PAGE_HEADER_SIZE) {
        const uint8_t* page = bytes + at;
        if (page[0] != 'O' || page[1] != 'g' || page[2] != 'g' || page[3] != 'S') return {};
        size_t segments = page[PAGE_SEGMENT_COUNT_AT];
        size_t header = PAGE_HEADER_SIZE + segments;
        if (size - at < header) return {};
        size_t body = 0;
        for (size_t s = 0; s < segments; ++s) body += page[PAGE_HEADER_SIZE + s];
        if (size - at - header < body) return {};
        if (!checksum_holds(page, header + body)) return {};
        at += header + body;
        if (page[5] & PAGE_LAST_FLAG)
            return {at, uint64_t{le32_at(page + PAGE_GRANULE_AT)} | uint64_t{le32_at(page + PAGE_GRANULE_AT + 4)} << 32};
    }
    return {};
}

// The bytes of the stream's second packet, its comments, gathered from the
// segments of its pages (which whole_stream_pages has found whole).
std::vector<uint8_t> second_packet(const uint8_t* bytes, size_t length) {
    std::vector<uint8_t> packet;
    int32_t packets_ended = 0;
    for (size_t at = 0; at < length && packets_ended < 2;) {
        const uint8_t* page = bytes + at;
        size_t segments = page[PAGE_SEGMENT_COUNT_AT];
        size_t data = at + PAGE_HEADER_SIZE + segments;
        for (size_t s = 0; s < segments && packets_ended < 2; ++s) {
            size_t lace = page[PAGE_HEADER_SIZE + s];
            if (packets_ended == 1) packet.insert(packet.end(), bytes + data, bytes + data + lace);
            data += lace;
            if (lace < 255) ++packets_ended;  // a segment shorter than 255 bytes ends its packet
        }
        at = data;
    }
    return packet;
}

// Whether every length in the comment packet stays inside it. The decoder
// trusts them: a count it cannot allocate for leaves it reading a list that is
// not there.
bool comments_fit(const std::vector<uint8_t>& packet) {
    constexpr size_t SIGNATURE = 7;  // packet type 3 and "vorbis"
    size_t at = SIGNATURE;
    auto length_fits = [&packet, &at](uint64_t* value) {
        if (packet.size() - at < 4) return false;
        *value = le32_at(packet.data() + at);
        at += 4;
        return *value <= packet.size() - at;
    };
    if (packet.size() < SIGNATURE || packet[0] != 3) return false;
    uint64_t vendor = 0;
    if (!length_fits(&vendor)) return false;
    at += vendor;
    uint64_t count = 0;
    if (!length_fits(&count) || count > (packet.size() - at) / 4) return false;
    for (uint64_t c = 0; c < count; ++c) {
        uint64_t comment = 0;
        if (!length_fits(&comment)) return false;
        at += comment;
    }
    return true;
}

// Adding 384 to a value below 128 in magnitude leaves 15 bits after the point
// of a float's 24: the sum is the value rounded to the nearest 2^-15, a tie to
// the even one, which is the decoder's own 16-bit rounding. Taking 384 away
// again and scaling is exact. Values outside are clamped without that
// arithmetic (the decoder's own form takes the bits of the float sum for an
// int, and overflows on a large negative value).
constexpr float ROUNDING_OFFSET = 384.0f;
constexpr float ROUNDED_RANGE = 128.0f;

}  // namespace

int16_t vorbis_point(float value) {
    if (std::isnan(value)) return 0;
    if (value >= ROUNDED_RANGE) return INT16_MAX;
    if (value < -ROUNDED_RANGE) return INT16_MIN;
    const float rounded = value + ROUNDING_OFFSET;
    const auto scaled = static_cast<int32_t>((rounded - ROUNDING_OFFSET) * 32768.0f);
    return static_cast<int16_t>(std::clamp<int32_t>(scaled, INT16_MIN, INT16_MAX));
}

void vorbis_points(const float* values, size_t count, int16_t* points) {
    size_t i = 0;
#if defined(__SSE2__)
    // Scaling by 32768 is exact, and the conversion rounds to the nearest
    // whole number, a tie to the even one, as the sum with 384 does; clamping
    // before rounding gives what clamping after does, the limits being whole.
    // NaN is made 0 first.
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 lowest = _mm_set1_ps(-32768.0f);
    const __m128 highest = _mm_set1_ps(32767.0f);
    auto four = [&](const float* from) {
        const __m128 v = _mm_loadu_ps(from);
        const __m128 scaled = _mm_mul_ps(_mm_and_ps(v, _mm_cmpord_ps(v, v)), scale);
        return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(scaled, lowest), highest));
    };
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(points + i), _mm_packs_epi32(four(values + i), four(values + i + 4)));
#endif
    for (; i < count; ++i) points[i] = vorbis_point(values[i]);
}

namespace {

// The decoder mixes a stream of two to six channels to one by adding them all
// up in channel order; of more channels it keeps the first alone.
constexpr int MOST_MIXED_CHANNELS = 6;

int mixed_channels(int stream_channels) {
    return stream_channels >= 2 && stream_channels <= MOST_MIXED_CHANNELS ? stream_channels : 1;
}

// The channels' sum, in the first channel's place.
void mix_into_first(const std::vector<float*>& channels, int count) {
    float* first = channels[0];
    for (int i = 0; i < count; ++i) {
        float sum = 0.0f;
        for (const float* channel : channels) sum += channel[i];
        first[i] = sum;
    }
}

// Room for the points the last page names, which are the stream's points when
// it is whole: the points then go in without moving. A damaged page's figure
// is held to what may be decoded, and to what the stream's bytes can give.
constexpr uint64_t MOST_POINTS_PER_STREAM_BYTE = 64;

size_t expected_points(const StreamPages& pages, int32_t max_points) {
    return static_cast<size_t>(std::min({pages.granule, static_cast<uint64_t>(max_points),
                                         MOST_POINTS_PER_STREAM_BYTE * pages.length}));
}

// The decoder looks the codes of a small code book (eight entries or fewer,
// kept unsorted) up one by one, masking the stream's bits with
// (1 << length) - 1: for a length of 31 or 32 that overflows an int. No whole
// tree of eight codes is deeper than seven; a damaged header's deeper one is
// refused before any audio is decoded.
constexpr int MOST_LINEAR_SEARCH_ENTRIES = 8;
constexpr int MOST_MASKED_CODE_LENGTH = 30;

bool small_code_books_fit(const stb_vorbis& vorbis) {
    for (int b = 0; b < vorbis.codebook_count; ++b) {
        const Codebook& book = vorbis.codebooks[b];
        if (book.entries > MOST_LINEAR_SEARCH_ENTRIES || !book.codewords) continue;
        for (int e = 0; e < book.entries; ++e)
            if (book.codeword_lengths[e] != NO_CODE && book.codeword_lengths[e] > MOST_MASKED_CODE_LENGTH) return false;
    }
    return true;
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
    const StreamPages pages = whole_stream_pages(bytes, size);
    const size_t length = pages.length;
    if (length == 0 || length > INT_MAX || !comments_fit(second_packet(bytes, length))) return false;
    DecoderMemory memory(length);
    int error = 0;
    OpenStream stream{stb_vorbis_open_memory(bytes, static_cast<int>(length), &error, nullptr)};
    if (!stream.vorbis || !small_code_books_fit(*stream.vorbis)) return false;
    const int channels = mixed_channels(stb_vorbis_get_info(stream.vorbis).channels);
    std::vector<float> decoded(static_cast<size_t>(channels) * DECODE_CHUNK_POINTS);
    std::vector<float*> channel_points(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) channel_points[static_cast<size_t>(c)] = decoded.data() + c * DECODE_CHUNK_POINTS;
    points->reserve(expected_points(pages, max_points));
    bool whole = false;
    while (points->size() < static_cast<size_t>(max_points)) {
        size_t have = points->size();
        int chunk = static_cast<int>(std::min<size_t>(DECODE_CHUNK_POINTS, static_cast<size_t>(max_points) - have));
        int got = stb_vorbis_get_samples_float(stream.vorbis, channels, channel_points.data(), chunk);
        if (got <= 0) {
            whole = stb_vorbis_get_error(stream.vorbis) == VORBIS__no_error;
            break;
        }
        if (channels > 1) mix_into_first(channel_points, got);
        points->resize(have + static_cast<size_t>(got));
        vorbis_points(channel_points[0], static_cast<size_t>(got), points->data() + have);
    }
    if (points->size() >= static_cast<size_t>(max_points)) whole = true;
    if (!whole) points->clear();
    points->shrink_to_fit();
    return !points->empty();
}

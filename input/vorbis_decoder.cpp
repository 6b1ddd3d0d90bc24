#include "input/vorbis_decoder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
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
// decoded on this thread (or of the setup being built, see SharedSetup). Given
// a damaged header, the decoder may give up without releasing every block, or
// release pointers it never filled in: blocks come zeroed, a release of
// anything not in the table does nothing, and the table's end releases what is
// left. The table also bounds what one stream may take: a mono stream of the
// usual kind needs some 200 KB (its code books and buffers), its comments up
// to eight times their bytes, and a damaged header asks for sizes that wrap
// around.
constexpr size_t DECODER_MEMORY_BYTES = size_t{2} << 20;
constexpr size_t COMMENT_MEMORY_PER_BYTE = 8;

struct DecoderBlocks {
    std::unordered_map<void*, size_t> sizes;  // every block held
    size_t used = 0;
    size_t peak = 0;  // the most `used` has been
    size_t limit = 0;
    explicit DecoderBlocks(size_t stream_bytes)
        : limit(DECODER_MEMORY_BYTES + COMMENT_MEMORY_PER_BYTE * stream_bytes) {}
    ~DecoderBlocks() {
        for (const auto& [block, size] : sizes) std::free(block);
    }
    DecoderBlocks(const DecoderBlocks&) = delete;
    DecoderBlocks& operator=(const DecoderBlocks&) = delete;
};
thread_local DecoderBlocks* current_blocks = nullptr;

// Makes the decoder's blocks on this thread come from, and go back to,
// `blocks` for as long as it lives.
class BlocksInUse {
public:
    explicit BlocksInUse(DecoderBlocks& blocks) : previous_(current_blocks) { current_blocks = &blocks; }
    ~BlocksInUse() { current_blocks = previous_; }
    BlocksInUse(const BlocksInUse&) = delete;
    BlocksInUse& operator=(const BlocksInUse&) = delete;

private:
    DecoderBlocks* previous_;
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
    blocks->peak = std::max(blocks->peak, blocks->used);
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
// Its table of channel places leaves short names defined.
#undef L
#undef C
#undef R

namespace {

constexpr int DECODE_CHUNK_POINTS = 4096;
constexpr size_t PAGE_HEADER_SIZE = 27;
constexpr size_t PAGE_SEGMENT_COUNT_AT = 26;
constexpr size_t PAGE_CHECKSUM_AT = 22;
constexpr uint8_t PAGE_LAST_FLAG = 0x04;

// The page checksum of the container: CRC-32 with polynomial 0x04C11DB7, not
// reflected, starting from 0. Eight bytes a step: table k holds what a byte
// becomes followed by k zero bytes.
using ChecksumTables = std::array<std::array<uint32_t, 256>, 8>;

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
    for (; i + 8 <= size; i += 8) {
        crc ^= uint32_t{page[i]} << 24 | uint32_t{page[i + 1]} << 16 | uint32_t{page[i + 2]} << 8 | page[i + 3];
        crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^
              t[3][page[i + 4]] ^ t[2][page[i + 5]] ^ t[1][page[i + 6]] ^ t[0][page[i + 7]];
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

// The stream's header packets, its first three (identification, comments,
// setup), gathered from the segments of its pages (which whole_stream_pages
// has found whole); a packet its pages do not end holds what they have of it.
constexpr size_t HEADER_PACKETS = 3;
constexpr size_t IDENTIFICATION_SIZE = 30;
constexpr uint8_t PAGE_CONTINUED_FLAG = 0x01;
constexpr uint8_t PAGE_FIRST_FLAG = 0x02;

struct HeaderPackets {
    std::array<std::vector<uint8_t>, HEADER_PACKETS> packets;
    size_t ended = 0;
    // Whether the pages hold them the plain way: the first packet alone on
    // the first page, which starts the stream and is its only page so far,
    // every page of the structure's version 0 with a segment at least, and
    // marked as going on with a packet exactly when the page before it left
    // one unended. Then the decoder's opening reads just these bytes.
    bool plain = true;
};

HeaderPackets header_packets(const uint8_t* bytes, size_t length) {
    HeaderPackets headers;
    bool packet_goes_on = false;
    for (size_t at = 0; at < length && headers.ended < HEADER_PACKETS;) {
        const uint8_t* page = bytes + at;
        const size_t segments = page[PAGE_SEGMENT_COUNT_AT];
        const bool continued = (page[5] & PAGE_CONTINUED_FLAG) != 0;
        if (page[4] != 0 || segments == 0 || continued != packet_goes_on) headers.plain = false;
        if (at == 0 && ((page[5] & ~PAGE_CONTINUED_FLAG) != PAGE_FIRST_FLAG || segments != 1 ||
                        page[PAGE_HEADER_SIZE] != IDENTIFICATION_SIZE))
            headers.plain = false;
        size_t data = at + PAGE_HEADER_SIZE + segments;
        for (size_t s = 0; s < segments && headers.ended < HEADER_PACKETS; ++s) {
            const size_t lace = page[PAGE_HEADER_SIZE + s];
            std::vector<uint8_t>& packet = headers.packets[headers.ended];
            packet.insert(packet.end(), bytes + data, bytes + data + lace);
            data += lace;
            packet_goes_on = lace == 255;  // a segment shorter than 255 bytes ends its packet
            if (!packet_goes_on) ++headers.ended;
        }
        at = data;
    }
    return headers;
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

// A bank's streams mostly share their headers (a bank encoded at one setting
// has a few kinds of them), and building a decoder's setup from its header is
// much of the work of opening a short stream: a setup built once is kept for
// the next streams with the same headers, on any thread. The setup (code books,
// floors, residues, mappings, modes, the transform's tables and windows) is
// only read while decoding, so streams take it as it is, each with buffers of
// its own.
//
// The key of a setup: the header packets as the decoder reads them, each after
// its length, the identification without its rate and bit rates (a stream's
// own, and no part of its setup).
constexpr size_t RATES_AT = 12;
constexpr size_t RATES_END = 28;

std::vector<uint8_t> setup_key(const HeaderPackets& headers) {
    std::vector<uint8_t> key;
    for (const std::vector<uint8_t>& packet : headers.packets) {
        const auto size = static_cast<uint32_t>(packet.size());
        for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<uint8_t>(size >> shift));
        key.insert(key.end(), packet.begin(), packet.end());
    }
    const size_t identification_at = 4;
    std::fill(key.begin() + identification_at + RATES_AT, key.begin() + identification_at + RATES_END, uint8_t{0});
    return key;
}

// A setup kept, in the decoder opened on the stream it was first met in (whose
// own buffers go unused). Its blocks, the decoder's, go with it.
struct SharedSetup {
    std::vector<uint8_t> key;
    DecoderBlocks blocks;
    stb_vorbis* decoder = nullptr;
    size_t opening_peak = 0;  // the memory the decoder's opening took at its most
    SharedSetup(std::vector<uint8_t> setup_key, size_t stream_bytes)
        : key(std::move(setup_key)), blocks(stream_bytes) {}
};

// The setups kept for the process's streams, on any thread: a setup is only
// read once built. A bank has a few kinds (some 200 KB each); those used
// longest ago go while the kept ones would hold more than one stream's decoder
// may, each living on while a stream is decoded on it.
class KeptSetups {
public:
    // The setup kept under the key, or else one built from the stream and
    // kept; null, with nothing kept, when the stream does not open or its
    // code books cannot be searched (small_code_books_fit).
    std::shared_ptr<const SharedSetup> setup_for(std::vector<uint8_t> key, const uint8_t* bytes, size_t length) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (auto found = find(key); found != setups_.end()) {
                std::rotate(found, found + 1, setups_.end());
                return setups_.back();
            }
        }
        // Built outside the lock: streams of other kinds open meanwhile.
        std::shared_ptr<SharedSetup> setup = build(std::move(key), bytes, length);
        if (!setup) return nullptr;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (find(setup->key) == setups_.end()) {
            setups_.push_back(setup);
            keep_within_bounds();
        }
        return setup;
    }

private:
    static constexpr size_t MOST_SETUPS = 4;

    static std::shared_ptr<SharedSetup> build(std::vector<uint8_t> key, const uint8_t* bytes, size_t length) {
        auto setup = std::make_shared<SharedSetup>(std::move(key), length);
        {
            const BlocksInUse in_use(setup->blocks);
            int error = 0;
            setup->decoder = stb_vorbis_open_memory(bytes, static_cast<int>(length), &error, nullptr);
        }
        if (!setup->decoder || !small_code_books_fit(*setup->decoder)) return nullptr;
        setup->opening_peak = setup->blocks.peak;
        return setup;
    }

    std::vector<std::shared_ptr<const SharedSetup>>::iterator find(const std::vector<uint8_t>& key) {
        return std::find_if(setups_.begin(), setups_.end(),
                            [&key](const std::shared_ptr<const SharedSetup>& setup) { return setup->key == key; });
    }

    void keep_within_bounds() {
        size_t held = 0;
        for (const std::shared_ptr<const SharedSetup>& setup : setups_) held += setup->blocks.used;
        while (setups_.size() > 1 && (setups_.size() > MOST_SETUPS || held > DECODER_MEMORY_BYTES)) {
            held -= setups_.front()->blocks.used;
            setups_.erase(setups_.begin());
        }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<const SharedSetup>> setups_;  // the one used last at the end
};

// Never destroyed: a stream still being decoded on another thread while the
// program ends finds it whole.
KeptSetups& kept_setups() {
    static KeptSetups* const setups = new KeptSetups;
    return *setups;
}

// Reads the header packets of a plainly paged stream as the decoder's opening
// does, taking only the rate of the identification and passing over the rest,
// whose contents are those of the kept setup's key.
bool pass_headers(stb_vorbis* f) {
    f->first_decode = TRUE;
    uint8 identification[IDENTIFICATION_SIZE];
    if (!start_page(f) || !getn(f, identification, static_cast<int>(IDENTIFICATION_SIZE))) return false;
    f->sample_rate = le32_at(identification + RATES_AT);
    if (f->sample_rate == 0) return false;
    if (!start_page(f) || !start_packet(f)) return false;
    flush_packet(f);
    if (!start_packet(f)) return false;
    flush_packet(f);
    return true;
}

// Takes the setup's parts into the decoder, or out of it again (null) so that
// closing it releases only its own.
void take_setup(stb_vorbis* f, const stb_vorbis* setup) {
    f->codebook_count = setup ? setup->codebook_count : 0;
    f->codebooks = setup ? setup->codebooks : nullptr;
    f->floor_count = setup ? setup->floor_count : 0;
    f->floor_config = setup ? setup->floor_config : nullptr;
    f->residue_count = setup ? setup->residue_count : 0;
    f->residue_config = setup ? setup->residue_config : nullptr;
    f->mapping_count = setup ? setup->mapping_count : 0;
    f->mapping = setup ? setup->mapping : nullptr;
    for (int b = 0; b < 2; ++b) {
        f->A[b] = setup ? setup->A[b] : nullptr;
        f->B[b] = setup ? setup->B[b] : nullptr;
        f->C[b] = setup ? setup->C[b] : nullptr;
        f->window[b] = setup ? setup->window[b] : nullptr;
        f->bit_reverse[b] = setup ? setup->bit_reverse[b] : nullptr;
    }
}

// The setup's values that are not blocks of it, which each stream's decoder
// holds as its own.
void copy_setup_values(stb_vorbis* f, const stb_vorbis& setup) {
    f->channels = setup.channels;
    f->setup_memory_required = setup.setup_memory_required;
    f->temp_memory_required = setup.temp_memory_required;
    f->setup_temp_memory_required = setup.setup_temp_memory_required;
    f->blocksize_0 = setup.blocksize_0;
    f->blocksize_1 = setup.blocksize_1;
    f->blocksize[0] = setup.blocksize[0];
    f->blocksize[1] = setup.blocksize[1];
    std::memcpy(f->floor_types, setup.floor_types, sizeof f->floor_types);
    std::memcpy(f->residue_types, setup.residue_types, sizeof f->residue_types);
    f->mode_count = setup.mode_count;
    std::memcpy(f->mode_config, setup.mode_config, sizeof f->mode_config);
}

// A decoder's buffers of its own, as its opening makes them: a block of the
// longer size and half of one for each channel, and a list of floor points as
// long as the longest floor's.
bool make_stream_buffers(stb_vorbis* f) {
    int longest_floor = 0;
    for (int i = 0; i < f->floor_count; ++i)
        if (f->floor_types[i] == 1) longest_floor = std::max(longest_floor, f->floor_config[i].floor1.values);
    for (int i = 0; i < f->channels; ++i) {
        f->channel_buffers[i] = static_cast<float*>(setup_malloc(f, static_cast<int>(sizeof(float)) * f->blocksize_1));
        f->previous_window[i] = static_cast<float*>(setup_malloc(f, static_cast<int>(sizeof(float)) * f->blocksize_1 / 2));
        f->finalY[i] = static_cast<int16*>(setup_malloc(f, static_cast<int>(sizeof(int16)) * longest_floor));
        if (!f->channel_buffers[i] || !f->previous_window[i] || !f->finalY[i]) return false;
    }
    return true;
}

// A decoder of the stream on the kept setup: what opening it would give, the
// setup's header being the same, without building the setup again.
stb_vorbis* open_on_setup(const SharedSetup& setup, const uint8_t* bytes, size_t length) {
    stb_vorbis p;
    vorbis_init(&p, nullptr);
    p.stream = p.stream_start = const_cast<uint8*>(bytes);
    p.stream_end = p.stream + length;
    p.stream_len = static_cast<uint32>(length);
    p.push_mode = FALSE;
    stb_vorbis* f = nullptr;
    if (pass_headers(&p)) {
        copy_setup_values(&p, *setup.decoder);
        take_setup(&p, setup.decoder);
        p.first_audio_page_offset = p.next_seg == -1 ? stb_vorbis_get_file_offset(&p) : 0;
        if (make_stream_buffers(&p)) f = vorbis_alloc(&p);
    }
    if (!f) {
        take_setup(&p, nullptr);
        vorbis_deinit(&p);
        return nullptr;
    }
    *f = p;
    vorbis_pump_first_frame(f);
    return f;
}

// Owns the decoder so that every way out closes it, leaving the parts of the
// setup it was opened on to the setup.
struct OpenStream {
    stb_vorbis* vorbis = nullptr;
    std::shared_ptr<const SharedSetup> setup;
    OpenStream() = default;
    explicit OpenStream(stb_vorbis* alone) : vorbis(alone) {}
    OpenStream(const std::shared_ptr<const SharedSetup>& kept, const uint8_t* bytes, size_t length)
        : vorbis(open_on_setup(*kept, bytes, length)), setup(kept) {}
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
    ~OpenStream() {
        if (!vorbis) return;
        if (setup) take_setup(vorbis, nullptr);
        stb_vorbis_close(vorbis);
    }
};

// The stream's decoder: on a kept setup when its headers are plainly paged
// (that of the same headers, or one built from this stream and kept), the
// memory its opening would take held to the stream's limit as when it is
// opened alone. Null when the stream does not open.
OpenStream open_stream(const uint8_t* bytes, size_t length, const HeaderPackets& headers, const DecoderBlocks& own) {
    if (headers.plain && headers.ended == HEADER_PACKETS) {
        const std::shared_ptr<const SharedSetup> setup = kept_setups().setup_for(setup_key(headers), bytes, length);
        if (!setup || setup->opening_peak > own.limit) return OpenStream();
        return OpenStream(setup, bytes, length);
    }
    int error = 0;
    stb_vorbis* alone = stb_vorbis_open_memory(bytes, static_cast<int>(length), &error, nullptr);
    if (alone && !small_code_books_fit(*alone)) {
        stb_vorbis_close(alone);
        alone = nullptr;
    }
    return OpenStream(alone);
}

}  // namespace

bool decode_vorbis_stream(const uint8_t* bytes, size_t size, int32_t max_points, std::vector<int16_t>* points) {
    points->clear();
    if (bytes == nullptr || max_points <= 0) return false;
    const StreamPages pages = whole_stream_pages(bytes, size);
    const size_t length = pages.length;
    if (length == 0 || length > INT_MAX) return false;
    const HeaderPackets headers = header_packets(bytes, length);
    if (!comments_fit(headers.packets[1])) return false;
    DecoderBlocks own(length);
    BlocksInUse in_use(own);
    const OpenStream stream = open_stream(bytes, length, headers, own);
    if (!stream.vorbis) return false;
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
    return !points->empty();
}

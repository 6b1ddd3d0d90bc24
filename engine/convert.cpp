#include "engine/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/reverb.h"
#include "engine/settings.h"

namespace {

// --- u-law table -------------------------------------------------------------
//
// Code index i (0..127) counts up from the smallest magnitude: segment i >> 4,
// step i & 15. A magnitude takes the highest index whose first magnitude it has
// reached; the positive code is 0xFF - i, the negative one 0x7F - i.

constexpr int32_t ULAW_CODES = 128;

// Where the G.711 encoder of the 16-bit value 8 * y starts code index i.
constexpr int32_t g711_first_magnitude(int32_t index) {
    const int32_t segment = index >> 4;
    const int32_t step = index & 15;
    return ((16 + step) << segment) - 16;
}

// These codes begin further from zero than the G.711 encoder starts them; u-law
// data made with this table depends on these edges.
struct LateEdge {
    int32_t index;
    int32_t first_magnitude;
};
constexpr LateEdge POSITIVE_LATE_EDGES[] = {{0x3D, 217}, {0x7F, 3968}};
constexpr LateEdge NEGATIVE_LATE_EDGES[] = {{0x43, 290}, {0x7F, 3969}};

template <size_t N>
constexpr int32_t first_magnitude(int32_t index, const LateEdge (&late)[N]) {
    for (const LateEdge& edge : late)
        if (edge.index == index) return edge.first_magnitude;
    return g711_first_magnitude(index);
}

// Fills the codes of one side for magnitudes smallest..largest (past the last edge
// the last code holds); `table_index` maps a magnitude to its table entry.
template <size_t N, typename Index>
constexpr void fill_side(std::array<uint8_t, ULAW_TABLE_SIZE>& table, const LateEdge (&late)[N], int32_t top_code,
                         int32_t smallest, int32_t largest, Index table_index) {
    int32_t index = 0;
    for (int32_t magnitude = smallest; magnitude <= largest; ++magnitude) {
        while (index + 1 < ULAW_CODES && magnitude >= first_magnitude(index + 1, late)) ++index;
        table[table_index(magnitude)] = static_cast<uint8_t>(top_code - index);
    }
}

constexpr std::array<uint8_t, ULAW_TABLE_SIZE> build_ulaw_table() {
    std::array<uint8_t, ULAW_TABLE_SIZE> table{};
    fill_side(table, POSITIVE_LATE_EDGES, 0xFF, 0, ULAW_OFFSET - 1,
              [](int32_t y) { return static_cast<size_t>(ULAW_OFFSET + y); });
    // Zero is positive, so the negative codes start at -1 with 0x7E: 0x7F never occurs.
    fill_side(table, NEGATIVE_LATE_EDGES, 0x7F, 1, ULAW_OFFSET,
              [](int32_t m) { return static_cast<size_t>(ULAW_OFFSET - m); });
    return table;
}

// --- element encoders ----------------------------------------------------------
//
// An encoder limits r, taken at its sample width, to the width's range and adds 1
// to `clipped` when the limit engaged; the count is a comparison added in, not a
// branch, so the loop stays as fast as without it.

struct SampleRange {
    int32_t shift;
    int32_t low;
    int32_t high;
};
constexpr SampleRange S8_RANGE = {21, -128, 127};
constexpr SampleRange ULAW_RANGE = {16, -ULAW_OFFSET, ULAW_OFFSET - 1};
constexpr SampleRange S16_RANGE = {13, -32768, 32767};

template <SampleRange range>
int32_t clip_counted(int32_t r, int32_t& clipped) {
    static_assert((int64_t{range.high} + 1) << range.shift == CLIP_LIMIT &&
                  -(int64_t{range.low} << range.shift) == CLIP_LIMIT);
    const int32_t wide = r >> range.shift;
    const int32_t limited = std::clamp(wide, range.low, range.high);
    clipped += static_cast<int32_t>(limited != wide);
    return limited;
}

int8_t to_s8(int32_t r, int32_t& clipped) { return static_cast<int8_t>(clip_counted<S8_RANGE>(r, clipped)); }
uint8_t to_u8(int32_t r, int32_t& clipped) { return static_cast<uint8_t>(to_s8(r, clipped) ^ 0x80); }
uint8_t to_ulaw(int32_t r, int32_t& clipped) {
    return ulaw_table[static_cast<size_t>(clip_counted<ULAW_RANGE>(r, clipped) + ULAW_OFFSET)];
}
int16_t to_s16(int32_t r, int32_t& clipped) { return static_cast<int16_t>(clip_counted<S16_RANGE>(r, clipped)); }
uint16_t to_u16(int32_t r, int32_t& clipped) { return static_cast<uint16_t>(to_s16(r, clipped) ^ 0x8000); }
uint16_t exchange_bytes(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
uint16_t to_s16_swapped(int32_t r, int32_t& clipped) {
    return exchange_bytes(static_cast<uint16_t>(to_s16(r, clipped)));
}
uint16_t to_u16_swapped(int32_t r, int32_t& clipped) { return exchange_bytes(to_u16(r, clipped)); }

// Values are taken a chunk at a time, so that reading values and writing elements
// never share a loop: g++ 12 at -O2 rewrote such a loop's reads as accesses off a
// null base and then dropped whole calls as having no effect. A chunk's elements
// end before its values do, so no unread value is overwritten.
constexpr int32_t CHUNK_VALUES = 512;

#if defined(__SSE2__)
// The lanes' minimum and maximum, which SSE2 has for 16-bit lanes only.
inline __m128i lanes_min(__m128i a, __m128i b) {
    const __m128i a_greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(a_greater, b), _mm_andnot_si128(a_greater, a));
}
inline __m128i lanes_max(__m128i a, __m128i b) {
    const __m128i a_greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(a_greater, a), _mm_andnot_si128(a_greater, b));
}
inline int32_t lane_sum(__m128i v) {
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
inline int32_t lane_fold(__m128i v, __m128i (*pick)(__m128i, __m128i)) {
    v = pick(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = pick(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// 16-bit signed elements eight values at a time: the saturating pack is the
// clip, and a lane counts one for each value the pack limited. Returns the
// values done.
int32_t convert_s16_eights(const int32_t* reverbed, int32_t n, unsigned char* out, int32_t& clipped,
                           int32_t& lowest, int32_t& highest) {
    const __m128i top = _mm_set1_epi32(S16_RANGE.high);
    const __m128i bottom = _mm_set1_epi32(S16_RANGE.low);
    __m128i counted = _mm_setzero_si128();
    __m128i low = _mm_set1_epi32(lowest);
    __m128i high = _mm_set1_epi32(highest);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reverbed + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reverbed + i + 4));
        low = lanes_min(low, lanes_min(first, second));
        high = lanes_max(high, lanes_max(first, second));
        const __m128i wide_first = _mm_srai_epi32(first, S16_RANGE.shift);
        const __m128i wide_second = _mm_srai_epi32(second, S16_RANGE.shift);
        for (__m128i wide : {wide_first, wide_second}) {
            // A compare gives -1 where true.
            counted = _mm_sub_epi32(counted, _mm_cmpgt_epi32(wide, top));
            counted = _mm_sub_epi32(counted, _mm_cmplt_epi32(wide, bottom));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * static_cast<size_t>(i)),
                         _mm_packs_epi32(wide_first, wide_second));
    }
    clipped += lane_sum(counted);
    lowest = lane_fold(low, lanes_min);
    highest = lane_fold(high, lanes_max);
    return i;
}

#endif

// `n` values as they leave the reverb, in `reverbed`: the stems' as they are.
void reverb_chunk(const int32_t* values, int32_t* reverbed, int32_t n) {
    if (converting_stems)
        std::memcpy(reverbed, values, static_cast<size_t>(n) * sizeof(int32_t));
    else
        reverb_values(values, reverbed, n);
}

template <typename Element, Element (*encode)(int32_t, int32_t&)>
void convert_with(const int32_t* values, int32_t count, unsigned char* out) {
    static_assert(sizeof(Element) < sizeof(int32_t));
    int32_t reverbed[CHUNK_VALUES];
    // Counted locally: the global is touched once per buffer, not once per value.
    int32_t clipped = 0;
    int32_t lowest = lowest_value;
    int32_t highest = highest_value;
    for (int32_t start = 0; start < count; start += CHUNK_VALUES) {
        const int32_t n = std::min(CHUNK_VALUES, count - start);
        unsigned char* chunk_out = out + static_cast<size_t>(start) * sizeof(Element);
        reverb_chunk(values + start, reverbed, n);
        int32_t i = 0;
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // int16_t elements are convert_s16's alone.
        if constexpr (std::is_same_v<Element, int16_t>) i = convert_s16_eights(reverbed, n, chunk_out, clipped, lowest, highest);
#endif
        for (; i < n; ++i) {
            lowest = std::min(lowest, reverbed[i]);
            highest = std::max(highest, reverbed[i]);
            const Element element = encode(reverbed[i], clipped);
            std::memcpy(chunk_out + static_cast<size_t>(i) * sizeof(Element), &element, sizeof(Element));
        }
    }
    if (converting_stems) return;
    clipped_values += clipped;
    lowest_value = lowest;
    highest_value = highest;
}

template <typename Element, Element (*encode)(int32_t, int32_t&)>
void convert_in_place(int32_t* values, int32_t count) {
    convert_with<Element, encode>(values, count, reinterpret_cast<unsigned char*>(values));
}

void convert_f32_into(const int32_t* values, int32_t count, unsigned char* out) {
    convert_to_floats(values, reinterpret_cast<float*>(out), count);
}

// Each routine in place and into another buffer.
using ConvertIntoRoutine = void (*)(const int32_t* values, int32_t count, unsigned char* out);
struct Conversion {
    ConvertRoutine in_place;
    ConvertIntoRoutine into;
};

constexpr float MIX_VALUE_TO_FLOAT = 1.0f / static_cast<float>(CLIP_LIMIT);

}  // namespace

float mix_value_as_float(int32_t value) {
    // A float keeps 24 bits: rounding a larger value up could carry it into the
    // next 16-bit step, which rounding down never does (every step's start,
    // a multiple of 8192 below 2^31, is a float).
    float wide = static_cast<float>(value);
    if (static_cast<double>(wide) > value) wide = std::nextafter(wide, -INFINITY);
    return wide * MIX_VALUE_TO_FLOAT;  // a power of two: exact
}

void convert_to_floats(const int32_t* values, float* out, int32_t count) {
    int32_t reverbed[CHUNK_VALUES];
    int32_t lowest = lowest_value;
    int32_t highest = highest_value;
    for (int32_t start = 0; start < count; start += CHUNK_VALUES) {
        const int32_t n = std::min(CHUNK_VALUES, count - start);
        reverb_chunk(values + start, reverbed, n);
        for (int32_t i = 0; i < n; ++i) {
            lowest = std::min(lowest, reverbed[i]);
            highest = std::max(highest, reverbed[i]);
            const float element = mix_value_as_float(reverbed[i]);
            std::memcpy(out + start + i, &element, sizeof element);
        }
    }
    if (converting_stems) return;
    lowest_value = lowest;
    highest_value = highest;
}

constinit const std::array<uint8_t, ULAW_TABLE_SIZE> ulaw_table = build_ulaw_table();

bool converting_stems = false;
bool stems_packed_s16 = false;

int64_t clipped_values = 0;
int32_t lowest_value = 0;
int32_t highest_value = 0;

void reset_clipped_values() {
    clipped_values = 0;
    lowest_value = 0;
    highest_value = 0;
}

void convert_s8(int32_t* values, int32_t count) { convert_in_place<int8_t, to_s8>(values, count); }
void convert_u8(int32_t* values, int32_t count) { convert_in_place<uint8_t, to_u8>(values, count); }
void convert_ulaw(int32_t* values, int32_t count) { convert_in_place<uint8_t, to_ulaw>(values, count); }
void convert_s16(int32_t* values, int32_t count) { convert_in_place<int16_t, to_s16>(values, count); }
void convert_u16(int32_t* values, int32_t count) { convert_in_place<uint16_t, to_u16>(values, count); }
void convert_s16_swapped(int32_t* values, int32_t count) { convert_in_place<uint16_t, to_s16_swapped>(values, count); }
void convert_u16_swapped(int32_t* values, int32_t count) { convert_in_place<uint16_t, to_u16_swapped>(values, count); }

void convert_f32(int32_t* values, int32_t count) {
    static_assert(sizeof(float) == sizeof(int32_t));
    // Each chunk's values are read into the reverb's buffer before its floats are written.
    convert_to_floats(values, reinterpret_cast<float*>(values), count);
}

namespace {

const Conversion& conversion_for(int32_t encoding) {
    static constexpr Conversion f32 = {convert_f32, convert_f32_into};
    static constexpr Conversion s16 = {convert_s16, convert_with<int16_t, to_s16>};
    static constexpr Conversion u16 = {convert_u16, convert_with<uint16_t, to_u16>};
    static constexpr Conversion s16_swapped = {convert_s16_swapped, convert_with<uint16_t, to_s16_swapped>};
    static constexpr Conversion u16_swapped = {convert_u16_swapped, convert_with<uint16_t, to_u16_swapped>};
    static constexpr Conversion ulaw = {convert_ulaw, convert_with<uint8_t, to_ulaw>};
    static constexpr Conversion s8 = {convert_s8, convert_with<int8_t, to_s8>};
    static constexpr Conversion u8 = {convert_u8, convert_with<uint8_t, to_u8>};
    if (encoding & FLAG_FLOAT) return f32;
    const bool is_signed = encoding & FLAG_SIGNED;
    if (encoding & FLAG_16BIT) {
        if (encoding & FLAG_SWAPPED) return is_signed ? s16_swapped : u16_swapped;
        return is_signed ? s16 : u16;
    }
    if (encoding & FLAG_ULAW) return ulaw;
    return is_signed ? s8 : u8;
}

}  // namespace

ConvertRoutine select_conversion(int32_t encoding) { return conversion_for(encoding).in_place; }

int32_t values_per_frames(int32_t encoding, int32_t frames) {
    return (encoding & FLAG_MONO) ? frames : 2 * frames;
}

uint32_t convert_frames(int32_t* buffer, int32_t frames, int32_t encoding) {
    return convert_frames_into(buffer, frames, encoding, reinterpret_cast<unsigned char*>(buffer));
}

uint32_t convert_frames_into(const int32_t* buffer, int32_t frames, int32_t encoding, unsigned char* out) {
    const Conversion& conversion = conversion_for(encoding);
    const uint32_t bytes = converted_bytes(encoding, frames);
    if (converting_stems && stems_packed_s16 && conversion.in_place == convert_s16) {
        if (out != reinterpret_cast<const unsigned char*>(buffer)) std::memcpy(out, buffer, bytes);
        return bytes;
    }
    conversion.into(buffer, values_per_frames(encoding, frames), out);
    return bytes;
}

uint32_t converted_bytes(int32_t encoding, int32_t frames) {
    return static_cast<uint32_t>(values_per_frames(encoding, frames)) * element_bytes(encoding);
}

uint32_t element_bytes(int32_t encoding) {
    if (encoding & FLAG_FLOAT) return 4;
    return (encoding & FLAG_16BIT) ? 2 : 1;
}

#include "engine/reverb_bank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <immintrin.h>

#include "engine/convert.h"
#include "engine/reverb_steps.h"
#include "engine/settings.h"
#include "engine/vector_level.h"

using namespace reverb_steps;

namespace {

// Lanes go in groups of eight: a group is one pass and is left alone as one.
constexpr int32_t GROUP_LANES = 8;
constexpr int32_t GROUPS = BANK_LANES / GROUP_LANES;

// Each group's lines hold, place by place, that place of the group's lanes:
// a group's pass reads and writes only the lines' bytes of its own.
struct Bank {
    uint8_t side = 0;
    int32_t pos = 0;
    int32_t pos2 = 0;
    alignas(32) int32_t feedback[BANK_LANES] = {};
    alignas(32) int32_t filter[2][BANK_LANES] = {};
    alignas(32) int32_t average[2][BANK_LANES] = {};
    alignas(32) int32_t line1[GROUPS][2][MAX_REVERB_DELAY][GROUP_LANES] = {};
    alignas(32) int32_t line2[GROUPS][2][MAX_REVERB_DELAY2][GROUP_LANES] = {};
    // A group known to be all zero as far as the lines of these lengths go.
    bool quiet[GROUPS] = {};
    int32_t quiet_length1 = 0;
    int32_t quiet_length2 = 0;
};
Bank bank;

// One lane's reverb, as general_step takes it.
struct LaneReverb {
    int32_t lane;
    int32_t pos;
    int32_t pos2;
    int32_t& feedback() { return bank.feedback[lane]; }
    int32_t& filter(int32_t k) { return bank.filter[k][lane]; }
    int32_t& average(int32_t k) { return bank.average[k][lane]; }
    int32_t& line1(int32_t k) { return bank.line1[lane / GROUP_LANES][k][pos][lane % GROUP_LANES]; }
    int32_t& line2(int32_t k) { return bank.line2[lane / GROUP_LANES][k][pos2][lane % GROUP_LANES]; }
};

// Where the lines stand for the value in hand.
struct Places {
    int32_t side;
    int32_t pos;
    int32_t pos2;
    int32_t length1;
    int32_t length2;

    // Frames from a left value on, no further than the lines' ends.
    void skip_frames(int32_t frames) {
        pos += frames;
        if (pos >= length1) pos = 0;
        pos2 += frames;
        if (pos2 >= length2) pos2 = 0;
    }

    // Any number of values on: a right value ends a frame.
    void skip_values(int32_t values) {
        const int32_t frames = (side + values) / 2;
        pos = static_cast<int32_t>((int64_t{pos} + frames) % length1);
        pos2 = static_cast<int32_t>((int64_t{pos2} + frames) % length2);
        side = (side + values) % 2;
    }

    void next() {
        if (side == 1) {
            if (++pos >= length1) pos = 0;
            if (++pos2 >= length2) pos2 = 0;
        }
        side = 1 - side;
    }
};

// The values of one group, value by value: values[i][j] is value i of the
// group's lane j.
constexpr int32_t CHUNK_VALUES = 256;
using GroupValues = int32_t[CHUNK_VALUES][GROUP_LANES];

// As in the reverb's fast form (engine/reverb.cpp): where the inputs of a
// value (its input, and what it reads from both lines) are below 2^28 in
// magnitude, the feedback and averages below 2^28 and the filters below
// 2^30, every step fits int32 with no limit reached, and the state stays
// within those bounds. The filter's product then has |y| < 7 * 2^28, for
// which trunc(y * 0.54) in double arithmetic is trunc(27y / 50): the double
// 0.54 is 27/50 + 0.32 / 2^53, so the rounded product lies within 2^-22 of
// 27y/50, which is an integer or at least 1/50 away from one; on an integer
// the error points away from zero, and a rounding to nearest never crosses
// that integer, which the double holds exactly.
constexpr int32_t SMALL_INPUT = 1 << 28;
constexpr int32_t SMALL_FILTER = 1 << 30;
constexpr double FILTER_GAIN = 0.54;

bool state_is_small(int32_t first_lane) {
    for (int32_t lane = first_lane; lane < first_lane + GROUP_LANES; ++lane) {
        if (bank.feedback[lane] < -SMALL_INPUT || bank.feedback[lane] >= SMALL_INPUT) return false;
        for (int32_t k = 0; k < 2; ++k) {
            if (bank.filter[k][lane] < -SMALL_FILTER || bank.filter[k][lane] >= SMALL_FILTER) return false;
            if (bank.average[k][lane] < -SMALL_INPUT || bank.average[k][lane] >= SMALL_INPUT) return false;
        }
    }
    return true;
}

// The lanes take the level product trunc(level * wet), for |wet| < 2^31 and
// a level of at most 1 (m / 2^shift with |m| < 2^24 and shift >= 23), as
// |m| |wet| / 2^shift in 64 bits, the sign put back after.
int64_t level_magnitude(const LevelFactor& factor) { return factor.mantissa < 0 ? -factor.mantissa : factor.mantissa; }

// One value of every lane of the group the exact way, for any state.
template <bool PlainLevel>
void general_group_value(int32_t first_lane, const Places& at, int32_t* x, const LevelFactor& factor) {
    for (int32_t j = 0; j < GROUP_LANES; ++j) {
        LaneReverb lane{first_lane + j, at.pos, at.pos2};
        x[j] = general_step<PlainLevel>(lane, at.side, x[j], factor);
    }
}

// The signed 16-bit conversion's element of a value (engine/convert.cpp):
// its value over 2^13, toward minus infinity, limited to the element's range.
constexpr int32_t S16_ELEMENT_SHIFT = 13;
static_assert(int64_t{1} << (15 + S16_ELEMENT_SHIFT) == CLIP_LIMIT);

void put_s16_element(unsigned char* at, int32_t value) {
    const auto element = static_cast<int16_t>(std::clamp(value >> S16_ELEMENT_SHIFT, -32768, 32767));
    std::memcpy(at, &element, sizeof element);
}

// How the reverbed values leave a group: in place, or as 16-bit elements
// elsewhere with the lanes' values cleared (BankOutput::elements).
enum class Leave { values, s16_elements };

// Where a group's sums go as its values come in, and its elements as they leave.
struct GroupOut {
    int32_t* sum;  // null for none
    bool adds;     // onto the sums an earlier group left there
    unsigned char* const* elements;  // the group's own lanes', for Leave::s16_elements
};

// Value i of the group's lane j as it comes into the chunk's `place`: when
// the values leave as elements, the lane is cleared as it is read, while its
// place is in the cache.
template <Leave L>
uint32_t take_value(int32_t* const* lanes, int32_t j, int32_t i, int32_t& place) {
    place = lanes[j][i];
    if constexpr (L == Leave::s16_elements) lanes[j][i] = 0;
    return static_cast<uint32_t>(place);
}

// Value i of the group's lane j as it leaves the bank.
template <Leave L>
void put_value(int32_t* const* lanes, const GroupOut& out, int32_t j, int32_t i, int32_t value) {
    if constexpr (L == Leave::values) {
        lanes[j][i] = value;
    } else {
        put_s16_element(out.elements[j] + 2 * i, value);
    }
}

// The sum of value i of the group's lanes, `total` in wrapping arithmetic.
void put_sum(const GroupOut& out, int32_t i, uint32_t total) {
    if (out.sum == nullptr) return;
    if (out.adds) total += static_cast<uint32_t>(out.sum[i]);
    out.sum[i] = static_cast<int32_t>(total);
}

// The chunk's rows hold a group's lanes side by side, the eight of a group
// in one row: the transpositions below move eight values of each at a time.
static_assert(GROUP_LANES == 8);

// Four lanes as one SSE2 vector, which every build has.
namespace sse2 {
struct Lanes {
    using V = __m128i;
    static constexpr int32_t WIDTH = 4;
    static V load(const int32_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
    static void store(int32_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
    static V add(V a, V b) { return _mm_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi32(a, b); }
    static V either(V a, V b) { return _mm_or_si128(a, b); }
    static V halved(V v) { return _mm_srai_epi32(_mm_sub_epi32(v, _mm_cmplt_epi32(v, _mm_setzero_si128())), 1); }
    static V biased(V v) { return _mm_add_epi32(v, _mm_set1_epi32(SMALL_INPUT)); }
    static bool all_small(V reach) {
        return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(reach, 29), _mm_setzero_si128())) == 0xFFFF;
    }
    static V filter_gain(V y) {
        const __m128d gain = _mm_set1_pd(FILTER_GAIN);
        const V low = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(y), gain));
        const V high = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(y, 8)), gain));
        return _mm_unpacklo_epi64(low, high);
    }
    using Filter = V;
    static Filter load_filter(const int32_t* p) { return load(p); }
    static void store_filter(int32_t* p, Filter filter) { store(p, filter); }
    // g = trunc(0.54 (filter + f)) into the second line, and the filter on to g - f.
    static void filter_step(Filter& filter, V f, int32_t* line2) {
        const V g = filter_gain(add(filter, f));
        filter = sub(g, f);
        store(line2, g);
    }
    struct Level {
        V magnitude;
        V shift;
        V negative;  // all ones for a negative level
    };
    static Level level(const LevelFactor& factor) {
        return {_mm_set1_epi64x(level_magnitude(factor)), _mm_cvtsi32_si128(factor.shift),
                _mm_set1_epi32(factor.mantissa < 0 ? -1 : 0)};
    }
    static V level_product(V wet, const Level& level) {
        const V wet_sign = _mm_srai_epi32(wet, 31);
        const V magnitude = _mm_sub_epi32(_mm_xor_si128(wet, wet_sign), wet_sign);
        const V even = _mm_srl_epi64(_mm_mul_epu32(magnitude, level.magnitude), level.shift);
        const V odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(magnitude, 32), level.magnitude), level.shift);
        const V product = _mm_or_si128(even, _mm_slli_epi64(odd, 32));
        const V sign = _mm_xor_si128(wet_sign, level.negative);
        return _mm_sub_epi32(_mm_xor_si128(product, sign), sign);
    }
    // Values offset .. offset + 8 of the eight lanes into eight rows of the
    // chunk, their sums out, the lanes cleared when L packs them; and back.
    template <Leave L>
    static void lanes_into_chunk(int32_t* const* lanes, int32_t offset, int32_t* rows, const GroupOut& out) {
        for (int32_t i = 0; i < 8; ++i) {
            uint32_t total = 0;
            for (int32_t j = 0; j < GROUP_LANES; ++j)
                total += take_value<L>(lanes, j, offset + i, rows[i * GROUP_LANES + j]);
            put_sum(out, offset + i, total);
        }
    }
    template <Leave L>
    static void chunk_into_lanes(const int32_t* rows, int32_t* const* lanes, int32_t offset, const GroupOut& out) {
        for (int32_t i = 0; i < 8; ++i)
            for (int32_t j = 0; j < GROUP_LANES; ++j) put_value<L>(lanes, out, j, offset + i, rows[i * GROUP_LANES + j]);
    }
};

#include "engine/reverb_bank_run.h"
}  // namespace sse2

// Eight lanes as one AVX2 vector, for the processors that have it.
// Clang takes a target for a region only through its attribute pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
struct Lanes {
    using V = __m256i;
    static constexpr int32_t WIDTH = 8;
    static V load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
    static void store(int32_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
    static V loadu(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void storeu(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    static V either(V a, V b) { return _mm256_or_si256(a, b); }
    // Toward zero, as int32 division by 2 does.
    static V halved(V v) {
        return _mm256_srai_epi32(_mm256_sub_epi32(v, _mm256_cmpgt_epi32(_mm256_setzero_si256(), v)), 1);
    }
    // v + 2^28, which ORed over values stays below 2^29 exactly when all are small.
    static V biased(V v) { return _mm256_add_epi32(v, _mm256_set1_epi32(SMALL_INPUT)); }
    static bool all_small(V reach) {
        return _mm256_testz_si256(reach, _mm256_set1_epi32(-(2 * SMALL_INPUT)));
    }
    // The filters as two halves of four lanes, whose doubles fill a vector
    // each: the chain from one value's filter to the next, the longest of
    // the step, then has no move between the halves of a vector in it.
    struct Filter {
        __m128i low;
        __m128i high;
    };
    static Filter load_filter(const int32_t* p) {
        return {_mm_load_si128(reinterpret_cast<const __m128i*>(p)), _mm_load_si128(reinterpret_cast<const __m128i*>(p + 4))};
    }
    static void store_filter(int32_t* p, const Filter& filter) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p), filter.low);
        _mm_store_si128(reinterpret_cast<__m128i*>(p + 4), filter.high);
    }
    static __m128i filter_gain(__m128i y) {
        return _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(y), _mm256_set1_pd(FILTER_GAIN)));
    }
    // g = trunc(0.54 (filter + f)) into the second line, and the filter on to g - f.
    static void filter_step(Filter& filter, V f, int32_t* line2) {
        const __m128i f_low = _mm256_castsi256_si128(f);
        const __m128i f_high = _mm256_extracti128_si256(f, 1);
        const __m128i g_low = filter_gain(_mm_add_epi32(filter.low, f_low));
        const __m128i g_high = filter_gain(_mm_add_epi32(filter.high, f_high));
        filter = {_mm_sub_epi32(g_low, f_low), _mm_sub_epi32(g_high, f_high)};
        _mm_store_si128(reinterpret_cast<__m128i*>(line2), g_low);
        _mm_store_si128(reinterpret_cast<__m128i*>(line2 + 4), g_high);
    }
    struct Level {
        V magnitude;
        __m128i shift;
        V sign;  // -1 in every lane for a negative level, else 1
    };
    static Level level(const LevelFactor& factor) {
        return {_mm256_set1_epi64x(level_magnitude(factor)), _mm_cvtsi32_si128(factor.shift),
                _mm256_set1_epi32(factor.mantissa < 0 ? -1 : 1)};
    }
    static V level_product(V wet, const Level& level) {
        const V magnitude = _mm256_abs_epi32(wet);
        const V even = _mm256_srl_epi64(_mm256_mul_epu32(magnitude, level.magnitude), level.shift);
        const V odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(magnitude, 32), level.magnitude), level.shift);
        const V product = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
        return _mm256_sign_epi32(product, _mm256_sign_epi32(wet, level.sign));
    }
    // Where a transposition puts the eight values of each column.
    struct ChunkRows {
        int32_t* rows;
        void put(int32_t j, V v) const { store(rows + j * GROUP_LANES, v); }
    };
    struct LaneValues {
        int32_t* const* lanes;
        int32_t offset;
        void put(int32_t j, V v) const { storeu(lanes[j] + offset, v); }
    };
    // The 8 x 8 transposition of the rows r0 .. r7, written out step by
    // step: as loops over arrays, g++ kept the vectors in memory.
    template <typename Columns>
    static void transpose_into(V r0, V r1, V r2, V r3, V r4, V r5, V r6, V r7, const Columns& out) {
        const V t0 = _mm256_unpacklo_epi32(r0, r1), t1 = _mm256_unpackhi_epi32(r0, r1);
        const V t2 = _mm256_unpacklo_epi32(r2, r3), t3 = _mm256_unpackhi_epi32(r2, r3);
        const V t4 = _mm256_unpacklo_epi32(r4, r5), t5 = _mm256_unpackhi_epi32(r4, r5);
        const V t6 = _mm256_unpacklo_epi32(r6, r7), t7 = _mm256_unpackhi_epi32(r6, r7);
        const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
        const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
        const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
        const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
        out.put(0, _mm256_permute2x128_si256(u0, u4, 0x20));
        out.put(1, _mm256_permute2x128_si256(u1, u5, 0x20));
        out.put(2, _mm256_permute2x128_si256(u2, u6, 0x20));
        out.put(3, _mm256_permute2x128_si256(u3, u7, 0x20));
        out.put(4, _mm256_permute2x128_si256(u0, u4, 0x31));
        out.put(5, _mm256_permute2x128_si256(u1, u5, 0x31));
        out.put(6, _mm256_permute2x128_si256(u2, u6, 0x31));
        out.put(7, _mm256_permute2x128_si256(u3, u7, 0x31));
    }
    // Values offset .. offset + 8 of the eight lanes into eight rows of the
    // chunk, their sums out, the lanes cleared when L packs them; and back.
    template <Leave L>
    static void lanes_into_chunk(int32_t* const* lanes, int32_t offset, int32_t* rows, const GroupOut& out) {
        const V r0 = loadu(lanes[0] + offset), r1 = loadu(lanes[1] + offset), r2 = loadu(lanes[2] + offset),
                r3 = loadu(lanes[3] + offset), r4 = loadu(lanes[4] + offset), r5 = loadu(lanes[5] + offset),
                r6 = loadu(lanes[6] + offset), r7 = loadu(lanes[7] + offset);
        if constexpr (L == Leave::s16_elements)
            for (int32_t j = 0; j < GROUP_LANES; ++j) storeu(lanes[j] + offset, _mm256_setzero_si256());
        if (out.sum != nullptr) {
            V total = add(add(add(r0, r1), add(r2, r3)), add(add(r4, r5), add(r6, r7)));
            if (out.adds) total = add(total, loadu(out.sum + offset));
            storeu(out.sum + offset, total);
        }
        transpose_into(r0, r1, r2, r3, r4, r5, r6, r7, ChunkRows{rows});
    }
    // Rows i and i + 1 as elements, lanes 0 .. 3 of each in the low half
    // and lanes 4 .. 7 in the high half. The saturating pack is the limit.
    static V element_pair(const int32_t* rows, int32_t i) {
        return _mm256_packs_epi32(_mm256_srai_epi32(load(rows + i * GROUP_LANES), S16_ELEMENT_SHIFT),
                                  _mm256_srai_epi32(load(rows + (i + 1) * GROUP_LANES), S16_ELEMENT_SHIFT));
    }
    // The eight rows' elements, lane by lane: packed first, so that the
    // transposition moves 16-bit elements, half the bytes of the values.
    static void chunk_into_elements(const int32_t* rows, unsigned char* const* elements, int32_t offset) {
        const V a = element_pair(rows, 0), b = element_pair(rows, 2), c = element_pair(rows, 4),
                d = element_pair(rows, 6);
        // Rows 0 and 2, 1 and 3 side by side; then 0 .. 3 of each lane.
        const V ab_even = _mm256_unpacklo_epi16(a, b), ab_odd = _mm256_unpackhi_epi16(a, b);
        const V cd_even = _mm256_unpacklo_epi16(c, d), cd_odd = _mm256_unpackhi_epi16(c, d);
        const V ab01 = _mm256_unpacklo_epi16(ab_even, ab_odd), ab23 = _mm256_unpackhi_epi16(ab_even, ab_odd);
        const V cd01 = _mm256_unpacklo_epi16(cd_even, cd_odd), cd23 = _mm256_unpackhi_epi16(cd_even, cd_odd);
        // Lane k's eight elements in the low half, lane k + 4's in the high half.
        const auto put = [&](int32_t k, V both) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(elements[k] + 2 * offset), _mm256_castsi256_si128(both));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(elements[k + 4] + 2 * offset), _mm256_extracti128_si256(both, 1));
        };
        put(0, _mm256_unpacklo_epi64(ab01, cd01));
        put(1, _mm256_unpackhi_epi64(ab01, cd01));
        put(2, _mm256_unpacklo_epi64(ab23, cd23));
        put(3, _mm256_unpackhi_epi64(ab23, cd23));
    }
    template <Leave L>
    static void chunk_into_lanes(const int32_t* rows, int32_t* const* lanes, int32_t offset, const GroupOut& out) {
        if constexpr (L == Leave::s16_elements) {
            chunk_into_elements(rows, out.elements, offset);
        } else {
            const V r0 = load(rows), r1 = load(rows + GROUP_LANES), r2 = load(rows + 2 * GROUP_LANES),
                    r3 = load(rows + 3 * GROUP_LANES), r4 = load(rows + 4 * GROUP_LANES),
                    r5 = load(rows + 5 * GROUP_LANES), r6 = load(rows + 6 * GROUP_LANES),
                    r7 = load(rows + 7 * GROUP_LANES);
            transpose_into(r0, r1, r2, r3, r4, r5, r6, r7, LaneValues{lanes, offset});
        }
    }
};

#include "engine/reverb_bank_run.h"
}  // namespace avx2

// The AVX2 form for a level from 2^-9 up to below 1, as a level mostly is
// (m / 2^shift with 24 <= shift <= 32): the odd lanes' products are taken
// with m * 2^(32 - shift), still below 2^32, which puts each one's
// trunc(m |wet| / 2^shift) straight in the high half of its 64 bits, where
// a blend takes it; and a positive level's sign is the value's.
namespace avx2_fraction {
struct Lanes : avx2::Lanes {
    struct Level {
        V even;      // m
        V odd;       // m * 2^(32 - shift)
        __m128i shift;
    };
    static Level level(const LevelFactor& factor) {
        return {_mm256_set1_epi64x(factor.mantissa), _mm256_set1_epi64x(factor.mantissa << (32 - factor.shift)),
                _mm_cvtsi32_si128(factor.shift)};
    }
    static V level_product(V wet, const Level& level) {
        const V magnitude = _mm256_abs_epi32(wet);
        const V even = _mm256_srl_epi64(_mm256_mul_epu32(magnitude, level.even), level.shift);
        const V odd = _mm256_mul_epu32(_mm256_srli_epi64(magnitude, 32), level.odd);
        return _mm256_sign_epi32(_mm256_blend_epi32(even, odd, 0xAA), wet);
    }
};

#include "engine/reverb_bank_run.h"
}  // namespace avx2_fraction

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Whether the level suits avx2_fraction: 0, or from 2^-9 up to below 1.
bool level_is_a_fraction(const LevelFactor& factor) {
    return factor.plain && factor.mantissa >= 0 && factor.shift >= 24 && factor.shift <= 32;
}

bool all_zero(const int32_t* values, int32_t count) {
    return std::all_of(values, values + count, [](int32_t v) { return v == 0; });
}

// Every part of the group's state that the lines' lengths reach is zero.
bool group_state_is_zero(int32_t first_lane, int32_t length1, int32_t length2) {
    const auto lanes_zero = [&](const int32_t* lanes) { return all_zero(lanes + first_lane, GROUP_LANES); };
    if (!lanes_zero(bank.feedback)) return false;
    const int32_t group = first_lane / GROUP_LANES;
    for (int32_t k = 0; k < 2; ++k) {
        if (!lanes_zero(bank.filter[k]) || !lanes_zero(bank.average[k])) return false;
        if (!all_zero(bank.line1[group][k][0], length1 * GROUP_LANES)) return false;
        if (!all_zero(bank.line2[group][k][0], length2 * GROUP_LANES)) return false;
    }
    return true;
}

// A group left alone holds zeros, whose elements are zeros too.
void clear_group_elements(const BankOutput& output, int32_t first_lane, int32_t count) {
    if (output.elements == nullptr) return;
    for (int32_t lane = first_lane; lane < first_lane + GROUP_LANES; ++lane)
        std::memset(output.elements[lane], 0, 2 * static_cast<size_t>(count));
}

using GroupRun = void (*)(int32_t* const*, int32_t, int32_t, Places, const LevelFactor&, const GroupOut&);

template <Leave L>
GroupRun group_run_leaving(bool avx2, const LevelFactor& factor) {
    if (!avx2) return sse2::run_group<L>;
    return level_is_a_fraction(factor) ? avx2_fraction::run_group<L> : avx2::run_group<L>;
}

// The widest form the processor and the level allow, packing or not.
GroupRun group_run_for(bool avx2, const LevelFactor& factor, bool packs) {
    return packs ? group_run_leaving<Leave::s16_elements>(avx2, factor) : group_run_leaving<Leave::values>(avx2, factor);
}

}  // namespace

void reset_reverb_bank() {
    // In place: the bank is too large for a temporary on the stack.
    bank.side = 0;
    bank.pos = 0;
    bank.pos2 = 0;
    std::memset(bank.feedback, 0, sizeof bank.feedback);
    std::memset(bank.filter, 0, sizeof bank.filter);
    std::memset(bank.average, 0, sizeof bank.average);
    std::memset(bank.line1, 0, sizeof bank.line1);
    std::memset(bank.line2, 0, sizeof bank.line2);
    std::fill(std::begin(bank.quiet), std::end(bank.quiet), false);
    bank.quiet_length1 = 0;
    bank.quiet_length2 = 0;
}

uint32_t reverb_bank_quiet_lanes() {
    uint32_t lanes = 0;
    for (int32_t group = 0; group < GROUPS; ++group)
        if (bank.quiet[group]) lanes |= ((1u << GROUP_LANES) - 1) << (group * GROUP_LANES);
    return lanes;
}

void reverb_bank_values(int32_t* const (&values)[BANK_LANES], int32_t count, uint32_t sounding,
                        const BankOutput& output) {
    Places at = {bank.side, bank.pos, bank.pos2, line_length(engine_settings.reverb_delay, MAX_REVERB_DELAY),
                 line_length(engine_settings.reverb_delay2, MAX_REVERB_DELAY2)};
    if (at.pos >= at.length1) at.pos = 0;
    if (at.pos2 >= at.length2) at.pos2 = 0;
    // A quiet group is known to be zero only as far as the lengths it was checked with.
    if (at.length1 != bank.quiet_length1 || at.length2 != bank.quiet_length2) {
        for (bool& quiet : bank.quiet) quiet = false;
        bank.quiet_length1 = at.length1;
        bank.quiet_length2 = at.length2;
    }
    const LevelFactor& factor = refreshed_level_factor(engine_settings.reverb_level);
    const bool packs = output.elements != nullptr;
    const auto run = group_run_for(vector_level() == VectorLevel::avx2, factor, packs);
    bool summed = false;
    for (int32_t group = 0; group < GROUPS; ++group) {
        const int32_t first_lane = group * GROUP_LANES;
        int32_t* const* lanes = values + first_lane;
        const bool silent = (sounding >> first_lane & ((1u << GROUP_LANES) - 1)) == 0;
        if (silent && bank.quiet[group]) {
            clear_group_elements(output, first_lane, count);
            continue;
        }
        run(lanes, first_lane, count, at, factor,
            GroupOut{output.sum, summed, packs ? output.elements + first_lane : nullptr});
        summed = true;
        bank.quiet[group] = silent && group_state_is_zero(first_lane, at.length1, at.length2);
    }
    // Every group left alone: all the lanes hold zeros.
    if (output.sum != nullptr && !summed) std::memset(output.sum, 0, static_cast<size_t>(count) * sizeof(int32_t));
    at.skip_values(count);
    bank.side = static_cast<uint8_t>(at.side);
    bank.pos = at.pos;
    bank.pos2 = at.pos2;
}

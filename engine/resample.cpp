#include "engine/resample.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/envelope.h"
#include "engine/fixed_point.h"
#include "engine/settings.h"
#include "engine/vector_level.h"
#include "engine/voice.h"
#include "input/search_path.h"

namespace {

constexpr int32_t ONE_POINT = 1 << FRACTION_BITS;
constexpr int32_t FRACTION_MASK = ONE_POINT - 1;
constexpr int64_t UNLIMITED = INT64_MAX;

// Written from its start by every call; valid until the next one.
int16_t resample_buffer[RESAMPLE_BUFFER_POINTS];

enum class LoopKind { none, forward, bidir };

int32_t magnitude(int32_t step) {
    if (step == INT32_MIN) return INT32_MAX;
    return step < 0 ? -step : step;
}

int32_t with_sign_of(int32_t direction, int32_t step) {
    int32_t size = magnitude(step);
    return direction < 0 ? -size : size;
}

int32_t clamped_position(int64_t position) {
    return static_cast<int32_t>(std::min<int64_t>(position, INT32_MAX));
}

// Linear interpolation; reads data[p >> 12] and the point after it, which the
// guard points supply at the end of the data.
inline int16_t interpolate(const int16_t* data, int64_t p) {
    const int16_t* at = data + (p >> FRACTION_BITS);
    int32_t fraction = static_cast<int32_t>(p & FRACTION_MASK);
    return static_cast<int16_t>(at[0] + ((fraction * (at[1] - at[0])) >> FRACTION_BITS));
}

#if defined(__SSE2__)
// A point and the one after it, as the low and high halves of 32 bits.
inline int32_t point_pair(const int16_t* data, int64_t p) {
    int32_t pair;
    std::memcpy(&pair, data + (p >> FRACTION_BITS), sizeof pair);
    return pair;
}

// Four interpolated points from positions p, p + step, p + 2 step, p + 3 step,
// as four int32. Each pair (a, b) times (4096 - f, f) is 4096 a + f (b - a),
// exactly, so the product shifted right by 12 is the scalar interpolation.
// `fractions` holds the positions' low 32 bits, of which only the fraction counts.
inline __m128i weigh_pairs(__m128i pairs, __m128i positions) {
    const __m128i fractions = _mm_and_si128(positions, _mm_set1_epi32(FRACTION_MASK));
    const __m128i weights = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(fractions, 16), fractions),
                                          _mm_set1_epi32(ONE_POINT));
    return _mm_srai_epi32(_mm_madd_epi16(pairs, weights), FRACTION_BITS);
}

inline __m128i interpolate_four(const int16_t* data, int64_t p, int32_t step, __m128i positions) {
    const __m128i pairs = _mm_set_epi32(point_pair(data, p + 3 * int64_t{step}), point_pair(data, p + 2 * int64_t{step}),
                                        point_pair(data, p + step), point_pair(data, p));
    return weigh_pairs(pairs, positions);
}

// Four interpolated points at the positions p[0..3], as interpolate_four.
inline __m128i interpolate_at(const int16_t* data, const int64_t* p) {
    const __m128i pairs =
        _mm_set_epi32(point_pair(data, p[3]), point_pair(data, p[2]), point_pair(data, p[1]), point_pair(data, p[0]));
    const __m128i positions = _mm_set_epi32(static_cast<int32_t>(p[3] & FRACTION_MASK), static_cast<int32_t>(p[2] & FRACTION_MASK),
                                            static_cast<int32_t>(p[1] & FRACTION_MASK), static_cast<int32_t>(p[0] & FRACTION_MASK));
    return weigh_pairs(pairs, positions);
}
#endif

// The data one run of points is made from, with how far it may be read and
// which vector form makes the points.
struct Source {
    const int16_t* data;
    int64_t readable_points;  // the data's points and the guard points after them
    bool nearby_pairs;        // the processor can pick pairs out of one load
    bool wide;                // and has 256-bit integer vectors
};

Source source_of(const Sample& s) {
    return {s.data, std::max(s.length >> FRACTION_BITS, 0) + int64_t{SAMPLE_GUARD_POINTS},
            vector_level() >= VectorLevel::ssse3, vector_level() == VectorLevel::avx2};
}

#if defined(__SSE2__)
// Eight points a time; every value lies between its two points, so packing
// to 16 bits never saturates. The steps of four points must fit 32 bits.
bool has_pair_blocks(int32_t step) { return step > -(1 << 28) && step < (1 << 28); }

// `blocks` blocks of eight points from `position`, which it advances; returns
// the points made.
inline int64_t produce_pair_blocks(int16_t* out, const int16_t* data, int64_t& position, int32_t step,
                                   int64_t blocks) {
    int64_t p = position;
    const int64_t four_steps = 4 * int64_t{step};
    __m128i positions =
        _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(p)), _mm_setr_epi32(0, step, 2 * step, 3 * step));
    const __m128i advance = _mm_set1_epi32(4 * step);
    for (int64_t k = 0; k < 8 * blocks; k += 8) {
        const __m128i first = interpolate_four(data, p, step, positions);
        positions = _mm_add_epi32(positions, advance);
        const __m128i second = interpolate_four(data, p + four_steps, step, positions);
        positions = _mm_add_epi32(positions, advance);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(first, second));
        p += 2 * four_steps;
    }
    position = p;
    return 8 * blocks;
}

// Below two points a step either way, the four positions of a group lie within
// six points of the lowest one's point, so the group's four pairs are all among
// the eight points from there: one load, and a byte shuffle picks the pairs.
constexpr int32_t NEARBY_STEP_LIMIT = 2 * ONE_POINT;
constexpr int64_t GROUP_SPAN_POINTS = 8;

bool has_nearby_pairs(int32_t step) { return step > -NEARBY_STEP_LIMIT && step < NEARBY_STEP_LIMIT; }

// Which of a group's four positions has the lowest point.
int32_t lowest_lane(int32_t step) { return step < 0 ? 3 : 0; }

// The blocks of a run whose loads stay inside the readable points: going
// forwards the first ones; going backwards all but the first `lead` ones.
struct NearbyReach {
    int64_t lead;
    int64_t blocks;
};

NearbyReach nearby_reach(int64_t p, int32_t step, int64_t readable_points, int64_t count) {
    const int64_t last_load_position = (readable_points - GROUP_SPAN_POINTS + 1) * ONE_POINT - 1;
    const int64_t blocks = count / 8;
    const int64_t block_steps = 8 * int64_t{step};
    if (step < 0) {
        // A block's first group loads from its highest position.
        const int64_t beyond = p + 3 * int64_t{step} - last_load_position;
        const int64_t lead = beyond <= 0 ? 0 : std::min(blocks, (beyond - block_steps - 1) / -block_steps);
        return {lead, blocks - lead};
    }
    // A block's second group loads from its highest position.
    const int64_t second_group = p + 4 * int64_t{step};
    if (second_group > last_load_position) return {0, 0};
    if (step == 0) return {0, blocks};
    return {0, std::min(blocks, (last_load_position - second_group) / block_steps + 1)};
}

int16_t low_16_bits(int64_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// The byte shuffles that pick each group's pairs out of its eight points.
struct PairMasks {
    __m128i first;
    __m128i second;
};

// What pair_masks shuffles by: the words of a block's first and second group
// spread to four bytes each, and each pair's four bytes.
struct PairSelectors {
    __m128i first_words = _mm_setr_epi8(0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6);
    __m128i second_words = _mm_setr_epi8(8, 8, 8, 8, 10, 10, 10, 10, 12, 12, 12, 12, 14, 14, 14, 14);
    __m128i within_pair = _mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
};

// `fractions` holds the fraction of each of a block's eight positions, and
// `offsets` each one's distance from its group's lowest position, as 16 bits;
// `lowest_words` picks the lowest position's fraction of each group. A pair at
// point offset d is the bytes 2d .. 2d + 3 of the group's load.
__attribute__((target("ssse3"))) inline PairMasks pair_masks(__m128i fractions, __m128i offsets,
                                                             __m128i lowest_words) {
    const __m128i points =
        _mm_srli_epi16(_mm_add_epi16(_mm_shuffle_epi8(fractions, lowest_words), offsets), FRACTION_BITS);
    const __m128i bytes = _mm_add_epi16(points, points);
    const PairSelectors select;
    return {_mm_add_epi8(_mm_shuffle_epi8(bytes, select.first_words), select.within_pair),
            _mm_add_epi8(_mm_shuffle_epi8(bytes, select.second_words), select.within_pair)};
}

// Four points from the eight data points from `from` plus the point of the
// fixed-point offset q: the pairs the mask picks, times their (4096 - f, f)
// weights, as in interpolate_four.
__attribute__((target("ssse3"))) inline __m128i interpolate_nearby_four(const int16_t* from, int32_t q,
                                                                        __m128i mask, __m128i weights) {
    const __m128i span = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + (q >> FRACTION_BITS)));
    return _mm_srai_epi32(_mm_madd_epi16(_mm_shuffle_epi8(span, mask), weights), FRACTION_BITS);
}

// A run fills at most the buffer, so the loads' offsets from the run's first
// point fit 32 bits, which spares the 32-bit build 64-bit sums in the loop.
static_assert(int64_t{RESAMPLE_BUFFER_POINTS} * NEARBY_STEP_LIMIT + ONE_POINT < INT32_MAX);

// What stays the same through a run of nearby pairs, for eight lanes from
// `position`: the offsets and word picks of pair_masks, the lanes' 16-bit
// positions, and q, the lowest position of the first group from the run's
// first point `from`.
struct NearbyRun {
    __m128i offsets;
    __m128i lowest_words;
    __m128i positions;
    const int16_t* from;
    int32_t q;
};

NearbyRun nearby_run(const int16_t* data, int64_t position, int32_t step) {
    const int32_t lowest = lowest_lane(step);
    auto offset = [&](int32_t lane) { return low_16_bits((lane - lowest) * int64_t{step}); };
    auto at = [&](int32_t lane) { return low_16_bits(position + lane * int64_t{step}); };
    return {_mm_setr_epi16(offset(0), offset(1), offset(2), offset(3), offset(0), offset(1), offset(2), offset(3)),
            _mm_add_epi8(_mm_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9),
                         _mm_set1_epi8(static_cast<char>(2 * lowest))),
            _mm_setr_epi16(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)),
            data + (position >> FRACTION_BITS), static_cast<int32_t>(position & FRACTION_MASK) + lowest * step};
}

// `blocks` blocks of eight points from `position`, which it advances, for a
// step that has nearby pairs; returns the points made.
__attribute__((target("ssse3"))) int64_t produce_nearby_blocks(int16_t* out, const int16_t* data,
                                                               int64_t& position, int32_t step, int64_t blocks) {
    const NearbyRun run = nearby_run(data, position, step);
    __m128i positions = run.positions;
    const __m128i advance = _mm_set1_epi16(low_16_bits(8 * int64_t{step}));
    int32_t q = run.q;
    const int32_t points = static_cast<int32_t>(8 * blocks);
    for (int32_t k = 0; k < points; k += 8) {
        const __m128i fractions = _mm_and_si128(positions, _mm_set1_epi16(FRACTION_MASK));
        const __m128i rests = _mm_sub_epi16(_mm_set1_epi16(ONE_POINT), fractions);
        const PairMasks masks = pair_masks(fractions, run.offsets, run.lowest_words);
        const __m128i first = interpolate_nearby_four(run.from, q, masks.first, _mm_unpacklo_epi16(rests, fractions));
        const __m128i second =
            interpolate_nearby_four(run.from, q + 4 * step, masks.second, _mm_unpackhi_epi16(rests, fractions));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(first, second));
        positions = _mm_add_epi16(positions, advance);
        q += 8 * step;
    }
    position += points * int64_t{step};
    return points;
}

// The same sixteen points at a time, two blocks side by side in the halves of
// 256 bits: the low half holds the groups 0 and 1 of sixteen points, the high
// half the groups 2 and 3, so that packing puts the points in order.
struct WidePairMasks {
    __m256i first;   // groups 0 and 2
    __m256i second;  // groups 1 and 3
};

__attribute__((target("avx2"))) inline WidePairMasks wide_pair_masks(__m256i fractions, __m256i offsets,
                                                                      __m256i lowest_words) {
    const __m256i points =
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_shuffle_epi8(fractions, lowest_words), offsets), FRACTION_BITS);
    const __m256i bytes = _mm256_add_epi16(points, points);
    const PairSelectors select;
    const __m256i within_pair = _mm256_broadcastsi128_si256(select.within_pair);
    return {_mm256_add_epi8(_mm256_shuffle_epi8(bytes, _mm256_broadcastsi128_si256(select.first_words)), within_pair),
            _mm256_add_epi8(_mm256_shuffle_epi8(bytes, _mm256_broadcastsi128_si256(select.second_words)), within_pair)};
}

// Two groups of four points, the one at q in the low half and the one at
// q_high in the high half, as interpolate_nearby_four.
__attribute__((target("avx2"))) inline __m256i interpolate_nearby_two_fours(const int16_t* from, int32_t q,
                                                                            int32_t q_high, __m256i mask,
                                                                            __m256i weights) {
    const __m256i spans = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + (q >> FRACTION_BITS)))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + (q_high >> FRACTION_BITS))), 1);
    return _mm256_srai_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(spans, mask), weights), FRACTION_BITS);
}

// `pairs` pairs of blocks of eight points from `position`, which it advances,
// for a step that has nearby pairs; returns the points made.
__attribute__((target("avx2"))) int64_t produce_wide_nearby_blocks(int16_t* out, const int16_t* data,
                                                                   int64_t& position, int32_t step, int64_t pairs) {
    const NearbyRun run = nearby_run(data, position, step);
    const __m256i offsets = _mm256_broadcastsi128_si256(run.offsets);
    const __m256i lowest_words = _mm256_broadcastsi128_si256(run.lowest_words);
    __m256i positions = _mm256_inserti128_si256(
        _mm256_castsi128_si256(run.positions),
        _mm_add_epi16(run.positions, _mm_set1_epi16(low_16_bits(8 * int64_t{step}))), 1);
    const __m256i advance = _mm256_set1_epi16(low_16_bits(16 * int64_t{step}));
    int32_t q = run.q;
    const int32_t points = static_cast<int32_t>(16 * pairs);
    for (int32_t k = 0; k < points; k += 16) {
        const __m256i fractions = _mm256_and_si256(positions, _mm256_set1_epi16(FRACTION_MASK));
        const __m256i rests = _mm256_sub_epi16(_mm256_set1_epi16(ONE_POINT), fractions);
        const WidePairMasks masks = wide_pair_masks(fractions, offsets, lowest_words);
        const __m256i first = interpolate_nearby_two_fours(run.from, q, q + 8 * step, masks.first,
                                                           _mm256_unpacklo_epi16(rests, fractions));
        const __m256i second = interpolate_nearby_two_fours(run.from, q + 4 * step, q + 12 * step, masks.second,
                                                            _mm256_unpackhi_epi16(rests, fractions));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_packs_epi32(first, second));
        positions = _mm256_add_epi16(positions, advance);
        q += 16 * step;
    }
    position += points * int64_t{step};
    return points;
}
#endif

inline int16_t* produce(int16_t* out, const Source& source, int64_t& position, int32_t step, int64_t count) {
    const int16_t* data = source.data;
    int64_t p = position;
    int64_t k = 0;
#if defined(__SSE2__)
    // A run shorter than a block (a vibrato renewing its step every few
    // points) goes straight to the scalar loop, without the blocks' set-up.
    if (count >= 8 && has_pair_blocks(step)) {
        if (source.nearby_pairs && has_nearby_pairs(step)) {
            const NearbyReach reach = nearby_reach(p, step, source.readable_points, count);
            k += produce_pair_blocks(out, data, p, step, reach.lead);
            const int64_t pairs = source.wide ? reach.blocks / 2 : 0;
            k += produce_wide_nearby_blocks(out + k, data, p, step, pairs);
            k += produce_nearby_blocks(out + k, data, p, step, reach.blocks - 2 * pairs);
        }
        k += produce_pair_blocks(out + k, data, p, step, (count - k) / 8);
    }
#endif
    for (; k < count; ++k) {
        out[k] = interpolate(data, p);
        p += step;
    }
    position = p;
    return out + count;
}

// A vibrato that renews its step every few points makes runs too short for
// the vector loops. Its points' positions are planned for the whole block
// first, then the points are made from them eight at a time.
constexpr int32_t PLANNED_VIBRATO_INTERVAL = 16;

// Written from its start by every planned call, like the resample buffer.
int64_t planned_positions[RESAMPLE_BUFFER_POINTS];

inline int64_t* plan_run(int64_t* planned, int64_t& position, int32_t step, int64_t count) {
    int64_t p = position;
    for (int64_t k = 0; k < count; ++k) {
        planned[k] = p;
        p += step;
    }
    position = p;
    return planned + count;
}

void make_planned_points(int16_t* out, const int16_t* data, const int64_t* positions, int64_t count) {
    int64_t k = 0;
#if defined(__SSE2__)
    for (; k + 8 <= count; k += 8) {
        const __m128i first = interpolate_at(data, positions + k);
        const __m128i second = interpolate_at(data, positions + k + 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(first, second));
    }
#endif
    for (; k < count; ++k) out[k] = interpolate(data, positions[k]);
}

// Points from `position` up to and including the last one not beyond `boundary`;
// none when the position has already passed it.
inline int64_t points_until(int64_t boundary, int64_t position, int32_t step) {
    int64_t distance = boundary - position;
    if ((step >= 0 && distance < 0) || (step < 0 && distance > 0)) return 0;
    if (step == 0) return UNLIMITED;  // a held position never gets there
    return distance / step + 1;
}

// points_until(boundary, position, step), at most `most` (1 or more): a run
// whose last point stays within the boundary needs no division.
inline int64_t points_within(int64_t boundary, int64_t position, int32_t step, int64_t most) {
    const int64_t last = position + (most - 1) * step;
    if ((step > 0 && last <= boundary) || (step < 0 && last >= boundary)) return most;
    return std::min(points_until(boundary, position, step), most);
}

// The loop as it can be played: inside the data and at least one fraction long.
struct LoopBounds {
    int64_t start;
    int64_t end;
};

LoopBounds loop_bounds(const Sample& s) {
    int64_t end = std::min(s.loop_end, s.length);
    int64_t start = std::clamp<int64_t>(s.loop_start, 0, std::max<int64_t>(end, 0));
    return {start, end};
}

bool loops(const Voice& v, const Sample& s) {
    if (!(s.mode_flags & MODE_LOOP)) return false;
    if (!(s.mode_flags & MODE_ENVELOPE) && v.status != VOICE_ON && v.status != VOICE_SUSTAINED) return false;
    LoopBounds bounds = loop_bounds(s);
    return bounds.end > bounds.start;
}

void end_voice(int32_t voice) {
    voice_table[voice].status = VOICE_FREE;
    notify::note(voice);
}

// A loop shorter than one step overshoots by more than its length; this puts
// the position back inside it.
inline int64_t wrap_forward(int64_t position, const LoopBounds& loop) {
    int64_t length = loop.end - loop.start;
    position -= length;
    if (position >= loop.end) position = loop.start + (position - loop.start) % length;
    return position;
}

inline void reflect(int64_t& position, int32_t& step, const LoopBounds& loop) {
    if (position >= loop.end) {
        position = 2 * loop.end - position;
        step = -step;
    } else if (position <= loop.start) {
        position = 2 * loop.start - position;
        step = -step;
    }
    position = std::clamp(position, loop.start, loop.end);
}

#if defined(__SSE2__)
// A forward loop's vibrato that renews its step every point, once the steps
// of all its phases are cached: each point's position is the sum of the
// steps before it, and the sums over the phases, set out for a cycle and
// sixteen phases more, give the positions of eight points from two loads.
struct CycledSteps {
    int32_t of_phase[VIBRATO_PHASES];      // the step after moving to the phase
    int32_t sums[VIBRATO_PHASES + 16 + 1];  // sums[i]: the steps of phases 1 .. i (mod 64)
    bool nearby;                           // every step has nearby pairs
};

// Steps below this keep the sums, and every offset from a block's first
// point, inside 32 bits.
constexpr int32_t CYCLED_STEP_LIMIT = 1 << 24;
static_assert(int64_t{CYCLED_STEP_LIMIT} * (VIBRATO_PHASES + 16) + ONE_POINT < INT32_MAX);

// False when a phase's step is not cached (a sweep is going on, or the phase
// was not reached yet) or is too long for the sums.
bool cycled_steps(const Voice& v, CycledSteps* cycle) {
    cycle->nearby = true;
    for (int32_t phase = 0; phase < VIBRATO_PHASES; ++phase) {
        const int32_t step = magnitude(v.vibrato_steps[vibrato_slot(phase)]);
        if (step == 0 || step >= CYCLED_STEP_LIMIT) return false;
        cycle->of_phase[phase] = step;
        cycle->nearby = cycle->nearby && has_nearby_pairs(step);
    }
    cycle->sums[0] = 0;
    for (int32_t i = 1; i < VIBRATO_PHASES + 16 + 1; ++i)
        cycle->sums[i] = cycle->sums[i - 1] + cycle->of_phase[i % VIBRATO_PHASES];
    return true;
}

// Each voice's cycled steps with the cached steps they were made from, made
// again only when those change (a cache filling up, a note or pitch that
// clears it).
struct CycledCache {
    int32_t made_from[VIBRATO_SLOTS];
    bool cycles;
    CycledSteps cycle;
};

CycledCache cycled_cache[std::size(voice_table)];

// The voice's cycled steps, or null when it has none (see cycled_steps).
const CycledSteps* cycled_steps_of(int32_t voice) {
    const Voice& v = voice_table[voice];
    CycledCache& cache = cycled_cache[voice];
    if (std::memcmp(cache.made_from, v.vibrato_steps, sizeof cache.made_from) != 0) {
        std::memcpy(cache.made_from, v.vibrato_steps, sizeof cache.made_from);
        cache.cycles = cycled_steps(v, &cache.cycle);
    }
    return cache.cycles ? &cache.cycle : nullptr;
}

// The fixed-point offsets of a block's two groups of four points from the
// point `from`, for the steps of the phases after `phase`.
struct CycledOffsets {
    const int16_t* from;
    __m128i first;
    __m128i second;
};

inline CycledOffsets cycled_offsets(const int16_t* data, int64_t position, const CycledSteps& cycle, int32_t phase) {
    const __m128i start = _mm_set1_epi32(static_cast<int32_t>(position & FRACTION_MASK) - cycle.sums[phase]);
    const auto* sums = reinterpret_cast<const __m128i*>(cycle.sums + phase);
    return {data + (position >> FRACTION_BITS), _mm_add_epi32(start, _mm_loadu_si128(sums)),
            _mm_add_epi32(start, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cycle.sums + phase + 4)))};
}

// Four points at the fixed-point offsets q from `from`.
inline __m128i interpolate_four_at(const int16_t* from, __m128i q) {
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), q);
    return weigh_pairs(_mm_set_epi32(point_pair(from, at[3]), point_pair(from, at[2]), point_pair(from, at[1]),
                                     point_pair(from, at[0])),
                       q);
}

// The same for offsets that ascend and lie within six points of the first:
// from one load of the eight points from the first offset's point, a byte
// shuffle picking the pairs (bytes 2d .. 2d + 3 for a pair d points on).
__attribute__((target("ssse3"))) inline __m128i interpolate_nearby_four_at(const int16_t* from, __m128i q) {
    const int32_t lowest = _mm_cvtsi128_si32(q) >> FRACTION_BITS;
    const __m128i span = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + lowest));
    const __m128i first_byte =
        _mm_slli_epi32(_mm_sub_epi32(_mm_srli_epi32(q, FRACTION_BITS), _mm_set1_epi32(lowest)), 1);
    const __m128i in_two_bytes = _mm_or_si128(first_byte, _mm_slli_epi32(first_byte, 8));
    const __m128i mask = _mm_add_epi8(_mm_or_si128(in_two_bytes, _mm_slli_epi32(in_two_bytes, 16)),
                                      _mm_set1_epi32(0x03020100));
    return weigh_pairs(_mm_shuffle_epi8(span, mask), q);
}

// Eight points from `position` with the steps of the phases after `phase`,
// interpolated four at a time by pairs picked one by one, or (Nearby) by
// nearby pairs, whose loads reach seven points past the block's last point.
struct CycledPairs {
    static constexpr int32_t POINTS = 8;
    static void block(int16_t* out, const int16_t* data, int64_t position, const CycledSteps& cycle, int32_t phase) {
        const CycledOffsets q = cycled_offsets(data, position, cycle, phase);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packs_epi32(interpolate_four_at(q.from, q.first), interpolate_four_at(q.from, q.second)));
    }
};

struct CycledNearbyPairs {
    static constexpr int32_t POINTS = 8;
    __attribute__((target("ssse3"))) static void block(int16_t* out, const int16_t* data, int64_t position,
                                                       const CycledSteps& cycle, int32_t phase) {
        const CycledOffsets q = cycled_offsets(data, position, cycle, phase);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(interpolate_nearby_four_at(q.from, q.first),
                                                                           interpolate_nearby_four_at(q.from, q.second)));
    }
};

// Sixteen points by nearby pairs, eight in each half of 256 bits.
struct CycledWideNearbyPairs {
    static constexpr int32_t POINTS = 16;

    // Eight points at the offsets q from `from`, four in each half as
    // interpolate_nearby_four_at.
    __attribute__((target("avx2"))) static __m256i eight_at(const int16_t* from, __m256i q) {
        const int32_t low = _mm256_cvtsi256_si32(q) >> FRACTION_BITS;
        const int32_t high = _mm_cvtsi128_si32(_mm256_extracti128_si256(q, 1)) >> FRACTION_BITS;
        const __m256i spans =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + low))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + high)), 1);
        const __m256i points = _mm256_srli_epi32(q, FRACTION_BITS);
        const __m256i first_byte = _mm256_slli_epi32(_mm256_sub_epi32(points, _mm256_shuffle_epi32(points, 0)), 1);
        const __m256i in_two_bytes = _mm256_or_si256(first_byte, _mm256_slli_epi32(first_byte, 8));
        const __m256i mask = _mm256_add_epi8(_mm256_or_si256(in_two_bytes, _mm256_slli_epi32(in_two_bytes, 16)),
                                             _mm256_set1_epi32(0x03020100));
        const __m256i fractions = _mm256_and_si256(q, _mm256_set1_epi32(FRACTION_MASK));
        const __m256i weights = _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(fractions, 16), fractions),
                                                 _mm256_set1_epi32(ONE_POINT));
        return _mm256_srai_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(spans, mask), weights), FRACTION_BITS);
    }

    __attribute__((target("avx2"))) static void block(int16_t* out, const int16_t* data, int64_t position,
                                                      const CycledSteps& cycle, int32_t phase) {
        const int16_t* from = data + (position >> FRACTION_BITS);
        const __m256i start = _mm256_set1_epi32(static_cast<int32_t>(position & FRACTION_MASK) - cycle.sums[phase]);
        const auto* sums = reinterpret_cast<const __m256i*>(cycle.sums + phase);
        const __m256i first = eight_at(from, _mm256_add_epi32(start, _mm256_loadu_si256(sums)));
        const __m256i second = eight_at(
            from, _mm256_add_epi32(start, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cycle.sums + phase + 8))));
        // Packing works in halves: the quarters come out as first 0-3, second 0-3, first 4-7, second 4-7.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), 0xD8));
    }
};

// Blocks of Form::POINTS points into `out` while whole blocks are left of
// `count` and the last point of the next one lies before `bound`; advances
// `position` and `phase` and returns the points made.
template <typename Form>
__attribute__((always_inline)) inline int64_t make_cycled_blocks(int16_t* out, const int16_t* data, const CycledSteps& cycle,
                                                                 int64_t count, int64_t bound, int64_t& position,
                                                                 int32_t& phase) {
    constexpr int32_t POINTS = Form::POINTS;
    int64_t k = 0;
    while (count - k >= POINTS && position + cycle.sums[phase + POINTS - 1] - cycle.sums[phase] < bound) {
        Form::block(out + k, data, position, cycle, phase);
        position += cycle.sums[phase + POINTS] - cycle.sums[phase];
        phase = (phase + POINTS) % VIBRATO_PHASES;
        k += POINTS;
    }
    return k;
}

int64_t make_cycled_pair_blocks(int16_t* out, const int16_t* data, const CycledSteps& cycle, int64_t count,
                                int64_t bound, int64_t& position, int32_t& phase) {
    return make_cycled_blocks<CycledPairs>(out, data, cycle, count, bound, position, phase);
}

__attribute__((target("avx2"))) int64_t make_cycled_wide_blocks(int16_t* out, const int16_t* data,
                                                                const CycledSteps& cycle, int64_t count,
                                                                int64_t bound, int64_t& position, int32_t& phase) {
    return make_cycled_blocks<CycledWideNearbyPairs>(out, data, cycle, count, bound, position, phase);
}

__attribute__((target("ssse3"))) int64_t make_cycled_nearby_blocks(int16_t* out, const int16_t* data,
                                                                   const CycledSteps& cycle, int64_t count,
                                                                   int64_t bound, int64_t& position, int32_t& phase) {
    return make_cycled_blocks<CycledNearbyPairs>(out, data, cycle, count, bound, position, phase);
}

// `count` points of the cycled vibrato into `out`, from `position` and the
// voice's `phase`, which both advance; `step` ends as the last point's step.
// Blocks of eight or sixteen where none of their points wraps, by nearby
// pairs where their loads stay inside the readable points; else one point at
// a time.
void make_cycled_points(int16_t* out, const Source& source, const LoopBounds& loop, const CycledSteps& cycle,
                        int64_t count, int64_t& position, int32_t& phase, int32_t& step) {
    const bool nearby = source.nearby_pairs && cycle.nearby;
    const int64_t nearby_bound = std::min(loop.end, (source.readable_points - 7) * ONE_POINT);
    int64_t k = 0;
    while (k < count) {
        if (nearby && source.wide)
            k += make_cycled_wide_blocks(out + k, source.data, cycle, count - k, nearby_bound, position, phase);
        if (nearby)
            k += make_cycled_nearby_blocks(out + k, source.data, cycle, count - k, nearby_bound, position, phase);
        k += make_cycled_pair_blocks(out + k, source.data, cycle, count - k, loop.end, position, phase);
        if (k == count) break;
        if (position >= loop.end) position = wrap_forward(position, loop);
        phase = next_vibrato_phase(phase);
        out[k++] = interpolate(source.data, position);
        position += cycle.of_phase[phase];
    }
    if (count > 0) step = cycle.of_phase[phase];
}
#endif

// The vibrato's countdown in a run of points. In the plain form the step is
// renewed every interval + 1 points, in the looping forms every interval points.
struct VibratoClock {
    int32_t countdown;
    int32_t interval;
};

template <LoopKind Kind>
inline void renew_vibrato_step(int32_t voice, int32_t& step, VibratoClock& clock) {
    if (clock.countdown > 0) return;
    if constexpr (Kind == LoopKind::bidir) {
        step = with_sign_of(step, vibrato_update(voice, step < 0));
        clock.countdown = clock.interval;
    } else if constexpr (Kind == LoopKind::forward) {
        step = magnitude(vibrato_update(voice, false));
        clock.countdown = clock.interval;
    } else {
        step = magnitude(vibrato_update(voice, false));
        clock.countdown = clock.interval + 1;
    }
}

// Returns the number of points for the caller: `count`, or for plain data that
// ended, one less than the points produced. Planned: the positions first,
// then the points (for a short vibrato interval).
template <LoopKind Kind, bool Vibrato, bool Planned = false>
int32_t resample_points(int32_t voice, int32_t count) {
    Voice& v = voice_table[voice];
    const Sample& s = *v.sample;
    const Source source = source_of(s);
    const LoopBounds loop = loop_bounds(s);
    int64_t position = v.position;
    int32_t step = Kind == LoopKind::bidir ? v.step : magnitude(v.step);
    VibratoClock clock{v.vibrato_countdown, v.vibrato_interval};
    int16_t* out = resample_buffer;
    int64_t* planned = planned_positions;
    int64_t remaining = count;

    if constexpr (Planned && Kind == LoopKind::forward) {
        // A step for every point: each run is one point, after the loop's wrap
        // and the step's renewal, so nothing else need be asked.
        // The phase stays in a register: vibrato_update's, spelled out.
        if (clock.interval == 1 && clock.countdown <= 0) {
            int32_t phase = v.vibrato_phase;
            // `points` more points one at a time, each step looked up or computed.
            auto plan_points = [&](int64_t points) {
                for (const int64_t end = remaining - points; remaining > end; --remaining) {
                    if (position >= loop.end) position = wrap_forward(position, loop);
                    phase = next_vibrato_phase(phase);
                    const int32_t slot = vibrato_slot(phase);
                    int32_t renewed = v.vibrato_steps[slot];
                    if (renewed == 0) {
                        v.vibrato_phase = phase;
                        renewed = computed_vibrato_step(voice, slot, false);
                    }
                    step = magnitude(renewed);
                    *planned++ = position;
                    position += step;
                }
                v.vibrato_phase = phase;
            };
#if defined(__SSE2__)
            // Without a sweep, one cycle of phases caches every step.
            const CycledSteps* cycle = cycled_steps_of(voice);
            if (!cycle && v.vibrato_sweep == 0) {
                plan_points(std::min<int64_t>(remaining, VIBRATO_PHASES));
                cycle = cycled_steps_of(voice);
            }
            if (cycle) {
                const int64_t made = planned - planned_positions;
                make_planned_points(resample_buffer, source.data, planned_positions, made);
                make_cycled_points(resample_buffer + made, source, loop, *cycle, remaining, position, phase, step);
                v.vibrato_phase = phase;
                v.position = clamped_position(position);
                v.step = step;
                return count;
            }
#endif
            plan_points(remaining);
        }
    }
    while (remaining > 0) {
        if constexpr (Kind == LoopKind::forward) {
            if (position >= loop.end) position = wrap_forward(position, loop);
        }
        if constexpr (Vibrato) renew_vibrato_step<Kind>(voice, step, clock);

        // A bidirectional loop is entered forwards from the attack part before it.
        bool before_loop = Kind == LoopKind::bidir && position <= loop.start && step > 0;
        int64_t boundary = loop.end;
        // The vibrato form tests for the end after every point, so it never
        // produces a point at the end itself; the plain form's run may.
        if constexpr (Kind == LoopKind::none) boundary = Vibrato ? s.length - 1 : s.length;
        if constexpr (Kind == LoopKind::bidir) boundary = before_loop || step < 0 ? loop.start : loop.end;
        int64_t most = remaining;
        if constexpr (Vibrato) most = std::min<int64_t>(most, clock.countdown);
        int64_t run = points_within(boundary, position, step, most);
        if constexpr (Planned)
            planned = plan_run(planned, position, step, run);
        else
            out = produce(out, source, position, step, run);
        remaining -= run;
        if constexpr (Vibrato) clock.countdown -= static_cast<int32_t>(run);

        if constexpr (Kind == LoopKind::none) {
            if (position >= s.length) break;
        } else if constexpr (Kind == LoopKind::bidir) {
            if (!before_loop && (position >= loop.end || position <= loop.start)) reflect(position, step, loop);
        }
    }

    if constexpr (Planned) {
        out = resample_buffer + (planned - planned_positions);
        make_planned_points(resample_buffer, source.data, planned_positions, planned - planned_positions);
    }
    v.position = clamped_position(position);
    if constexpr (Kind == LoopKind::bidir || Vibrato) v.step = step;
    if constexpr (Vibrato) v.vibrato_countdown = clock.countdown;
    if constexpr (Kind == LoopKind::none) {
        if (position >= s.length) {
            end_voice(voice);
            return std::max<int32_t>(static_cast<int32_t>(out - resample_buffer) - 1, 0);
        }
    }
    return count;
}

const int16_t* copy_pre_resampled(int32_t voice, int32_t* count) {
    Voice& v = voice_table[voice];
    const Sample& s = *v.sample;
    int32_t points = std::max(s.length >> FRACTION_BITS, 0);
    int32_t index = std::clamp(v.position >> FRACTION_BITS, 0, points);
    int32_t left = points - index;
    if (*count < left) {
        v.position += *count * ONE_POINT;
    } else {
        end_voice(voice);
        *count = left;
    }
    return s.data + index;
}

int32_t resample_plain(int32_t voice, int32_t count) { return resample_points<LoopKind::none, false>(voice, count); }
int32_t resample_looped(int32_t voice, int32_t count) {
    return resample_points<LoopKind::forward, false>(voice, count);
}
int32_t resample_bidir(int32_t voice, int32_t count) { return resample_points<LoopKind::bidir, false>(voice, count); }
template <LoopKind Kind>
int32_t resample_vibrato(int32_t voice, int32_t count) {
    if (voice_table[voice].vibrato_interval < PLANNED_VIBRATO_INTERVAL)
        return resample_points<Kind, true, true>(voice, count);
    return resample_points<Kind, true>(voice, count);
}

int32_t resample_plain_vibrato(int32_t voice, int32_t count) { return resample_vibrato<LoopKind::none>(voice, count); }
int32_t resample_looped_vibrato(int32_t voice, int32_t count) {
    return resample_vibrato<LoopKind::forward>(voice, count);
}
int32_t resample_bidir_vibrato(int32_t voice, int32_t count) { return resample_vibrato<LoopKind::bidir>(voice, count); }

}  // namespace

const int16_t* resample_voice(int32_t voice, int32_t* count) {
    Voice& v = voice_table[voice];
    const Sample& s = *v.sample;
    if (s.sample_rate == 0) return copy_pre_resampled(voice, count);
    if (s.root_frequency == 0 || s.data == nullptr) {
        // Such data cannot be stepped through: the voice sounds nothing.
        end_voice(voice);
        *count = 0;
        return resample_buffer;
    }
    bool vibrato = v.vibrato_interval > 0;
    if (!loops(v, s)) {
        *count = vibrato ? resample_plain_vibrato(voice, *count) : resample_plain(voice, *count);
    } else if (s.mode_flags & MODE_BIDIR) {
        *count = vibrato ? resample_bidir_vibrato(voice, *count) : resample_bidir(voice, *count);
    } else {
        *count = vibrato ? resample_looped_vibrato(voice, *count) : resample_looped(voice, *count);
    }
    return resample_buffer;
}

namespace {

const char* const NOTE_NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// The cubic can overshoot the int16 range near steep edges; wrapping such a
// value would turn a peak into a full-scale click, so it is clipped instead.
int16_t clamp_to_int16(double value) {
    return static_cast<int16_t>(std::clamp(saturating_int32(value), -32768, 32767));
}

// Four-point Lagrange interpolation through data[i - 1] .. data[i + 2]; the point
// before the first one is the first one.
int16_t cubic_point(const int16_t* data, int32_t p) {
    int32_t i = p >> FRACTION_BITS;
    double x = (p & FRACTION_MASK) / 4096.0;
    double pm = data[i > 0 ? i - 1 : 0];
    double p0 = data[i];
    double p1 = data[i + 1];
    double p2 = data[i + 2];
    double value = p0 + (x / 6.0) * (x * (x * (p2 - pm + 3.0 * (p0 - p1)) + 3.0 * (pm - 2.0 * p0 + p1)) +
                                     (6.0 * p1 - p2 - 2.0 * pm - 3.0 * p0));
    return clamp_to_int16(value);
}

#if defined(__SSE2__)
// The cubic at two positions at once, lane by lane in the very double
// operations of cubic_point, so its results are the same; both positions
// have a point before them (p >= 4096). Stores the two points.
inline void cubic_pair(const int16_t* data, int32_t p, int32_t q, int16_t* out) {
    // The four points around each position, as int32, then a register per tap.
    const __m128i around_p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + (p >> FRACTION_BITS) - 1));
    const __m128i around_q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + (q >> FRACTION_BITS) - 1));
    const __m128i wide_p = _mm_srai_epi32(_mm_unpacklo_epi16(around_p, around_p), 16);
    const __m128i wide_q = _mm_srai_epi32(_mm_unpacklo_epi16(around_q, around_q), 16);
    const __m128i before_taps = _mm_unpacklo_epi32(wide_p, wide_q);
    const __m128i after_taps = _mm_unpackhi_epi32(wide_p, wide_q);
    const __m128d pm = _mm_cvtepi32_pd(before_taps);
    const __m128d p0 = _mm_cvtepi32_pd(_mm_unpackhi_epi64(before_taps, before_taps));
    const __m128d p1 = _mm_cvtepi32_pd(after_taps);
    const __m128d p2 = _mm_cvtepi32_pd(_mm_unpackhi_epi64(after_taps, after_taps));
    // Dividing by 4096 and multiplying by 1/4096 are both exact.
    const __m128d x = _mm_mul_pd(_mm_cvtepi32_pd(_mm_setr_epi32(p & FRACTION_MASK, q & FRACTION_MASK, 0, 0)),
                                 _mm_set1_pd(1.0 / 4096.0));
    const auto times = [](double c, __m128d v) { return _mm_mul_pd(_mm_set1_pd(c), v); };
    const __m128d cubed = _mm_add_pd(_mm_sub_pd(p2, pm), times(3.0, _mm_sub_pd(p0, p1)));
    const __m128d squared = _mm_add_pd(_mm_sub_pd(pm, times(2.0, p0)), p1);
    const __m128d linear = _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(times(6.0, p1), p2), times(2.0, pm)), times(3.0, p0));
    const __m128d inner = _mm_add_pd(_mm_mul_pd(x, _mm_add_pd(_mm_mul_pd(x, cubed), times(3.0, squared))), linear);
    const __m128d value = _mm_add_pd(p0, _mm_mul_pd(_mm_div_pd(x, _mm_set1_pd(6.0)), inner));
    // Clipped to int16 before the truncation, which gives what truncating
    // first gives, as the limits are whole numbers.
    const __m128d clipped = _mm_min_pd(_mm_max_pd(value, _mm_set1_pd(-32768.0)), _mm_set1_pd(32767.0));
    const __m128i points = _mm_cvttpd_epi32(clipped);
    out[0] = static_cast<int16_t>(_mm_cvtsi128_si32(points));
    out[1] = static_cast<int16_t>(_mm_cvtsi128_si32(_mm_srli_si128(points, 4)));
}
#endif

// Points first .. end - 1 of the cubic, point k at position k * step.
void cubic_points(const int16_t* data, int16_t* out, int32_t first, int32_t end, int32_t step) {
    int32_t k = first;
#if defined(__SSE2__)
    while (k < end && k * step < ONE_POINT) {
        out[k] = cubic_point(data, k * step);
        ++k;
    }
    for (; k + 2 <= end; k += 2) cubic_pair(data, k * step, (k + 1) * step, out + k);
#endif
    for (; k < end; ++k) out[k] = cubic_point(data, k * step);
}

int16_t last_point(const int16_t* data, int32_t p) {
    if ((p & FRACTION_MASK) == 0) return data[p >> FRACTION_BITS];
    return interpolate(data, p);
}

}  // namespace

namespace {

// The fixed-point length pre-resampling gives the sample, and the ratio of
// its rate to the output's at its fixed note; false when it leaves the sample
// as it is.
bool pre_resampled_length(const Sample& sample, double* ratio, int32_t* length) {
    const int32_t note = sample.fixed_note & 127;
    *ratio = static_cast<double>(sample.sample_rate) * note_frequencies[note] /
             (static_cast<double>(sample.root_frequency) * current_output->rate);
    if (!(*ratio > 0.0)) return false;
    const double new_length = sample.length / *ratio;
    if (!(new_length < 2147483648.0)) return false;
    *length = static_cast<int32_t>(new_length);
    return (*length >> FRACTION_BITS) >= 2;
}

}  // namespace

void report_pre_resampling(const Sample& sample) {
    current_interface->message(MSG_INFO, LEVEL_NOISY, " * pre-resampling for note %d (%s%d)", sample.fixed_note,
                               NOTE_NAMES[sample.fixed_note % 12], (sample.fixed_note & 127) / 12);
}

int32_t pre_resampled_points(const Sample& sample) {
    double ratio = 0.0;
    int32_t length = 0;
    return pre_resampled_length(sample, &ratio, &length) ? length >> FRACTION_BITS : 0;
}

void pre_resample_into(Sample* sample, int16_t* data) {
    double ratio = 0.0;
    int32_t length = 0;
    pre_resampled_length(*sample, &ratio, &length);
    const int32_t points = length >> FRACTION_BITS;
    const int16_t* old_data = sample->data;
    int32_t source_step = (sample->length - ONE_POINT) / (points - 1);
    data[0] = old_data[0];
    cubic_points(old_data, data, 1, points - 1, source_step);
    data[points - 1] = last_point(old_data, (points - 1) * source_step);

    double shrink = 1.0 / ratio;
    sample->length = length;
    sample->loop_start = saturating_int32(sample->loop_start * shrink);
    sample->loop_end = saturating_int32(sample->loop_end * shrink);
    sample->data = data;
    set_sample_guard(sample);
    sample->sample_rate = 0;
}

void pre_resample(Sample* sample) {
    report_pre_resampling(*sample);
    const int32_t points = pre_resampled_points(*sample);
    if (points == 0) return;
    int16_t* old_data = sample->data;
    pre_resample_into(sample, alloc_sample_data(points));
    std::free(old_data);
}

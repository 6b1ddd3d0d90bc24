/*
 * Checks the conversion of 32-bit mix values into 8-bit, 16-bit and u-law samples, the choice of a
 * routine from the encoding flags, the clip and peak counters, and the u-law table. The routines
 * pass values through the reverb, which keeps state from one value to the next. Expected results
 * therefore come from sending the same input through reverb_sample after a reset and encoding it
 * separately, and the reverb is reset again before the routine runs. Clip count and extremes are
 * globals that carry on over calls until reset_clipped_values. The table tests need none of this
 * state and use no fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "engine/convert.h"
#include "engine/reverb.h"
#include "engine/settings.h"
#include "support/fresh_reverb_test.h"

namespace {

constexpr int32_t INT_MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t INT_MAX32 = std::numeric_limits<int32_t>::max();

// Adds nothing to the base; it gives these tests a suite name and ClipCount a class to build on.
class Convert : public FreshReverbTest {};

// The value to hand to a routine so that the reverb passes `r` to the encoder.
// From the zero state the first value x comes out as trunc(x / 2) + x / 2, which
// is x for even x; a running average of 2 adds the one an odd r needs.
int32_t input_giving(int32_t r) {
    // The reset and the average set below hold for the next value converted only, so call this
    // right before the conversion. For r = -1 the average is 2 and the input -2: the reverb gives
    // -2 + 1 = -1. INT_MIN is even and returns early, so r - 1 cannot overflow.
    reset_reverb();
    if (r % 2 == 0) return r;
    reverb_average[0] = 2;
    return r - 1;
}

// The count is in bytes, not in values. The bytes are copied in memory order, so they show the
// byte order the routine wrote.
std::vector<uint8_t> bytes_of(const int32_t* buffer, size_t count) {
    const auto* p = reinterpret_cast<const uint8_t*>(buffer);
    return std::vector<uint8_t>(p, p + count);
}

// r is the value after the reverb, not the one put into the buffer. The length of bytes also sets
// how much of the buffer is compared.
struct ElementCase {
    const char* routine_name;
    ConvertRoutine convert;
    int32_t r;
    std::vector<uint8_t> bytes;
};

const std::vector<ElementCase>& element_cases() {
    // 16-bit samples are r >> 13, 8-bit ones r >> 21, and the u-law index is r >> 16. The shift
    // rounds down, so -8193 becomes -2 and even -1 stays -1. Unsigned forms flip the top bit:
    // 0x1234 becomes 0x9234, stored swapped as 92 34. The unswapped 16-bit rows are written for a
    // machine that stores the low byte first.
    static const std::vector<ElementCase> cases = {
        {"s16", convert_s16, 1 << 28, {0xFF, 0x7F}},  // 32768 clips to 32767
        {"s16", convert_s16, -1, {0xFF, 0xFF}},
        {"s16", convert_s16, 8191, {0x00, 0x00}},
        {"s16", convert_s16, -8192, {0xFF, 0xFF}},
        {"s16", convert_s16, -8193, {0xFE, 0xFF}},
        {"s16", convert_s16, 0x1234 << 13, {0x34, 0x12}},
        {"s16", convert_s16, INT_MIN32, {0x00, 0x80}},
        {"u16", convert_u16, -1, {0xFF, 0x7F}},
        {"u16", convert_u16, 0, {0x00, 0x80}},
        {"u16", convert_u16, INT_MAX32, {0xFF, 0xFF}},
        {"s16_swapped", convert_s16_swapped, 0x1234 << 13, {0x12, 0x34}},
        {"s16_swapped", convert_s16_swapped, -1, {0xFF, 0xFF}},
        {"u16_swapped", convert_u16_swapped, 0x1234 << 13, {0x92, 0x34}},
        {"u16_swapped", convert_u16_swapped, 0, {0x80, 0x00}},
        {"s8", convert_s8, 1 << 28, {0x7F}},
        {"s8", convert_s8, -1, {0xFF}},
        {"s8", convert_s8, (1 << 21) - 1, {0x00}},
        {"s8", convert_s8, 5 << 21, {0x05}},
        {"s8", convert_s8, INT_MIN32, {0x80}},
        {"u8", convert_u8, 0, {0x80}},
        {"u8", convert_u8, -1, {0x7F}},
        {"u8", convert_u8, 1 << 28, {0xFF}},
        {"ulaw", convert_ulaw, 0, {0xFF}},
        {"ulaw", convert_ulaw, 4095 * 65536, {0x80}},
        {"ulaw", convert_ulaw, INT_MAX32, {0x80}},
        {"ulaw", convert_ulaw, -4096 * 65536, {0x00}},
        {"ulaw", convert_ulaw, INT_MIN32, {0x00}},
        {"ulaw", convert_ulaw, -1, {0x7E}},  // -1 >> 16 is -1
        {"ulaw", convert_ulaw, 65535, {0xFF}},
        {"ulaw", convert_ulaw, 217 * 65536, {0xC2}},
    };
    return cases;
}

TEST_F(Convert, ElementOfOneValue) {
    for (const ElementCase& c : element_cases()) {
        SCOPED_TRACE(std::string(c.routine_name) + " of " + std::to_string(c.r));
        // Only one value is converted per call, so the reverb state prepared by input_giving
        // applies to exactly this value.
        int32_t buffer[1] = {input_giving(c.r)};
        c.convert(buffer, 1);
        EXPECT_EQ(bytes_of(buffer, c.bytes.size()), c.bytes);
    }
}

// Elements as the formats define them, in the machine's byte order.
struct Routine {
    const char* name;
    ConvertRoutine convert;
    size_t element_bytes;
    // Gives the expected bytes for a value that has already been through the reverb. It works them
    // out with its own shifts and limits and does not call the routine under test.
    std::function<std::vector<uint8_t>(int32_t)> element;
};

std::vector<uint8_t> machine_bytes(uint16_t v) {
    uint8_t b[2];
    std::memcpy(b, &v, 2);
    return {b[0], b[1]};
}

// Reversing the machine's own order gives the swapped form on either kind of machine, so no byte
// order is written into the expectations.
std::vector<uint8_t> exchanged(std::vector<uint8_t> b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// Shifts first and limits afterwards: 1 << 28 becomes 32768 and is cut to 32767. The cast keeps
// the bit pattern, so -1 turns into 0xFFFF.
uint16_t s16_of(int32_t r) { return static_cast<uint16_t>(std::clamp(r >> 13, -32768, 32767)); }
uint8_t s8_of(int32_t r) { return static_cast<uint8_t>(std::clamp(r >> 21, -128, 127)); }

const std::vector<Routine>& routines() {
    static const std::vector<Routine> all = {
        {"s8", convert_s8, 1, [](int32_t r) { return std::vector<uint8_t>{s8_of(r)}; }},
        {"u8", convert_u8, 1, [](int32_t r) { return std::vector<uint8_t>{static_cast<uint8_t>(s8_of(r) ^ 0x80)}; }},
        {"ulaw", convert_ulaw, 1,
         [](int32_t r) {
             // The offset moves the signed range -4096 to 4095 up to valid table positions.
             // Without the limit, a loud value would index outside the table.
             return std::vector<uint8_t>{ulaw_table[std::clamp(r >> 16, -4096, 4095) + ULAW_OFFSET]};
         }},
        {"s16", convert_s16, 2, [](int32_t r) { return machine_bytes(s16_of(r)); }},
        {"u16", convert_u16, 2, [](int32_t r) { return machine_bytes(s16_of(r) ^ 0x8000); }},
        {"s16_swapped", convert_s16_swapped, 2, [](int32_t r) { return exchanged(machine_bytes(s16_of(r))); }},
        {"u16_swapped", convert_u16_swapped, 2,
         [](int32_t r) { return exchanged(machine_bytes(s16_of(r) ^ 0x8000)); }},
    };
    return all;
}

// Mix values spread over the whole range, loud enough to clip now and then.
std::vector<int32_t> varied_values(size_t count) {
    std::vector<int32_t> values;
    // The fixed seed gives the same values on each call, so failures can be repeated. The state is
    // unsigned because its multiplication is meant to wrap around.
    uint32_t state = 12345;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        // The shift of 0 to 4 changes the loudness from value to value, from the full range down
        // to a sixteenth of it.
        values.push_back(static_cast<int32_t>(state) >> (i % 5));
    }
    return values;
}

TEST_F(Convert, WholeBufferInPlaceThroughTheReverbInOrder) {
    const std::vector<int32_t> input = varied_values(2 * 300);
    for (const Routine& routine : routines()) {
        SCOPED_TRACE(routine.name);
        reset_reverb();
        std::vector<uint8_t> expected;
        for (int32_t v : input) {
            const std::vector<uint8_t> element = routine.element(reverb_sample(v));
            expected.insert(expected.end(), element.begin(), element.end());
        }
        // Working out the expected bytes has moved the reverb on. Without this reset the routine
        // would start from a different state and give other samples.
        reset_reverb();
        std::vector<int32_t> buffer = input;
        routine.convert(buffer.data(), static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(bytes_of(buffer.data(), input.size() * routine.element_bytes), expected);
        // The values past the converted data are left as they were.
        const size_t untouched = input.size() * routine.element_bytes / sizeof(int32_t);
        EXPECT_TRUE(std::equal(buffer.begin() + static_cast<std::ptrdiff_t>(untouched), buffer.end(),
                               input.begin() + static_cast<std::ptrdiff_t>(untouched)));
    }
}

struct Selection {
    int32_t encoding;
    ConvertRoutine expected;
};

// The size decides first. Byte order then matters only for 16-bit data and u-law only for 8-bit
// data; the mono flag has no influence on the choice. Routines are compared by address.
TEST_F(Convert, SelectionFollowsTheFlags) {
    const Selection cases[] = {
        {0, convert_u8},
        {FLAG_SIGNED, convert_s8},
        {FLAG_MONO | FLAG_SIGNED, convert_s8},
        {FLAG_SWAPPED, convert_u8},  // byte order means nothing for 8-bit data
        {FLAG_ULAW, convert_ulaw},
        {FLAG_ULAW | FLAG_SIGNED, convert_ulaw},
        {FLAG_16BIT, convert_u16},
        {FLAG_16BIT | FLAG_SIGNED, convert_s16},
        {FLAG_16BIT | FLAG_SIGNED | FLAG_ULAW, convert_s16},  // u-law only for 8-bit data
        {FLAG_16BIT | FLAG_SWAPPED, convert_u16_swapped},
        {FLAG_16BIT | FLAG_SWAPPED | FLAG_SIGNED | FLAG_MONO, convert_s16_swapped},
    };
    for (const Selection& c : cases) EXPECT_EQ(select_conversion(c.encoding), c.expected) << c.encoding;
}

TEST_F(Convert, FramesCountValuesByChannels) {
    std::vector<int32_t> buffer(20, 4 << 13);
    EXPECT_EQ(convert_frames(buffer.data(), 10, FLAG_MONO | FLAG_16BIT | FLAG_SIGNED), 20u);
    EXPECT_EQ(reverb_pos, 5);  // ten values: five left/right pairs of the reverb
    reset_reverb();
    // The conversion wrote its samples over the values, so the buffer has to be filled again
    // before its contents count as input.
    std::fill(buffer.begin(), buffer.end(), 4 << 13);
    EXPECT_EQ(convert_frames(buffer.data(), 10, FLAG_16BIT | FLAG_SIGNED), 40u);
    EXPECT_EQ(reverb_pos, 10);
    // These two calls run on a buffer that already holds converted data, which is fine because
    // only the returned byte counts are checked: 7 frames of two channels make 14 bytes, of one
    // channel 7.
    EXPECT_EQ(convert_frames(buffer.data(), 7, FLAG_ULAW), 14u);
    EXPECT_EQ(convert_frames(buffer.data(), 7, FLAG_MONO), 7u);
}

// Converting into another buffer gives the bytes the conversion in place
// gives, for the mix and for stems, and leaves the values as they were.
TEST_F(Convert, IntoAnotherBufferAsInPlace) {
    const int32_t encodings[] = {FLAG_SIGNED | FLAG_16BIT, FLAG_16BIT, FLAG_SIGNED | FLAG_16BIT | FLAG_SWAPPED,
                                 FLAG_16BIT | FLAG_SWAPPED, FLAG_SIGNED, 0, FLAG_ULAW, FLAG_FLOAT,
                                 FLAG_SIGNED | FLAG_16BIT | FLAG_MONO};
    // Past a chunk, and an odd count of values so that the 16-bit vector form leaves some.
    constexpr int32_t FRAMES = 701;
    // Sized for two channels, 1402 values; the mono encoding uses just the first 701.
    const std::vector<int32_t> input = varied_values(2 * FRAMES);
    for (const bool stems : {false, true}) {
        for (const int32_t encoding : encodings) {
            SCOPED_TRACE(std::to_string(encoding) + (stems ? " as stems" : " as the mix"));
            // This global affects both conversions below, so it is set before the first and
            // cleared after the second, lest it stay on for later tests.
            converting_stems = stems;
            reset_reverb();
            std::vector<int32_t> in_place = input;
            const uint32_t bytes = convert_frames(in_place.data(), FRAMES, encoding);
            // Both conversions must start from the same reverb state, or their bytes would differ
            // for that reason alone.
            reset_reverb();
            const std::vector<int32_t> values = input;
            // One byte longer than the output, so that a write past the end changes the last byte
            // and is noticed.
            std::vector<uint8_t> out(bytes + 1, 0xA5);
            EXPECT_EQ(convert_frames_into(values.data(), FRAMES, encoding, out.data()), bytes);
            converting_stems = false;
            // Called with converting_stems already off, so the predicted size has to match for
            // stems as well as for the mix.
            EXPECT_EQ(converted_bytes(encoding, FRAMES), bytes);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), bytes_of(in_place.data(), bytes));
            EXPECT_EQ(out.back(), 0xA5);  // nothing written past the converted bytes
            EXPECT_EQ(values, input);
        }
    }
}

// ---- counting clipped values ------------------------------------------------

// Starts and ends with a zero clip count as well as a fresh reverb.
class ClipCount : public Convert {
protected:
    void SetUp() override {
        // The base is set up first and taken down last, so the reverb fixture is in place whenever
        // the counters are reset.
        Convert::SetUp();
        reset_clipped_values();
    }
    void TearDown() override {
        reset_clipped_values();
        Convert::TearDown();
    }
};

struct ClipCase {
    int32_t r;
    int64_t clipped;
};

// Every format puts full scale at 2^28 (16-bit 32768, 8-bit 128, u-law 4096):
// the values just inside come out at full scale without clipping.
TEST_F(ClipCount, EachRoutineCountsExactlyTheValuesItLimits) {
    // The limits are not symmetric. -(1 << 28) >> 13 is -32768, which still fits, while 1 << 28
    // gives 32768 and is limited. One below the negative limit gives -32769 and counts too.
    const ClipCase cases[] = {
        {0, 0},
        {(1 << 28) - 1, 0},
        {-(1 << 28), 0},
        {127 << 21, 0},
        {1 << 28, 1},
        {-(1 << 28) - 1, 1},
        {INT_MAX32, 1},
        {INT_MIN32, 1},
    };
    for (const Routine& routine : routines()) {
        for (const ClipCase& c : cases) {
            SCOPED_TRACE(std::string(routine.name) + " of " + std::to_string(c.r));
            // The count carries on from call to call, so it starts at zero for each case.
            reset_clipped_values();
            int32_t buffer[1] = {input_giving(c.r)};
            routine.convert(buffer, 1);
            EXPECT_EQ(clipped_values, c.clipped);
        }
    }
}

// Counts clips without the routines. It resets the reverb at the start but leaves it moved on, so
// a caller must reset it again before converting the same input.
int64_t clips_in(const std::vector<int32_t>& input) {
    reset_reverb();
    int64_t clips = 0;
    for (int32_t v : input) {
        const int32_t r = reverb_sample(v);
        clips += r >= (1 << 28) || r < -(1 << 28);
    }
    return clips;
}

TEST_F(ClipCount, CountAddsUpOverBuffersAndThroughTheReverb) {
    const std::vector<int32_t> input = varied_values(2 * 300);
    const int64_t expected = clips_in(input);
    // Together these two make the comparison meaningful: with no clips, or with nothing but clips,
    // a faulty count could still match.
    ASSERT_GT(expected, 0);
    ASSERT_LT(expected, static_cast<int64_t>(input.size()));
    for (const Routine& routine : routines()) {
        SCOPED_TRACE(routine.name);
        reset_clipped_values();
        reset_reverb();
        std::vector<int32_t> buffer = input;
        routine.convert(buffer.data(), static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(clipped_values, expected);
        // A second buffer adds to the count; a reset starts it again.
        reset_reverb();
        // The buffer now holds samples, so the input is copied in again. With the reverb reset as
        // well, the second pass clips the same values and the count doubles.
        buffer = input;
        routine.convert(buffer.data(), static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(clipped_values, 2 * expected);
    }
    reset_clipped_values();
    EXPECT_EQ(clipped_values, 0);
}

TEST_F(ClipCount, ExtremesAreTheReverbedValuesBeforeLimiting) {
    const std::vector<int32_t> input = varied_values(2 * 300);
    reset_reverb();
    // Both extremes start at 0, as the reset counters do, so silence would leave them at 0.
    int32_t lowest = 0;
    int32_t highest = 0;
    for (int32_t v : input) {
        const int32_t r = reverb_sample(v);
        lowest = std::min(lowest, r);
        highest = std::max(highest, r);
    }
    // Values beyond full scale must occur in the input; otherwise extremes taken after limiting
    // would give the same numbers.
    ASSERT_LT(lowest, -(1 << 28));
    ASSERT_GT(highest, 1 << 28);
    for (const Routine& routine : routines()) {
        SCOPED_TRACE(routine.name);
        reset_clipped_values();
        reset_reverb();
        // Two buffers: the extremes hold over both.
        std::vector<int32_t> first(input.begin(), input.begin() + 300);
        std::vector<int32_t> second(input.begin() + 300, input.end());
        routine.convert(first.data(), 300);
        // The reverb is not reset between the halves, so they pass through it as one run of 600
        // values, just as in the loop that found the expected extremes.
        routine.convert(second.data(), 300);
        EXPECT_EQ(lowest_value, lowest);
        EXPECT_EQ(highest_value, highest);
    }
    reset_clipped_values();
    EXPECT_EQ(lowest_value, 0);
    EXPECT_EQ(highest_value, 0);
}

// ---- the u-law table ---------------------------------------------------------

uint8_t table_at(int32_t y) { return ulaw_table[static_cast<size_t>(y + ULAW_OFFSET)]; }

// The classic biased G.711 encoder of a 16-bit linear value.
uint8_t g711_ulaw(int32_t linear) {
    // The code is stored inverted. For negative values the mask leaves the top bit clear, which
    // marks the sign.
    const uint8_t mask = linear < 0 ? 0x7F : 0xFF;
    // 32635 plus the bias 0x84 is 32767, the largest magnitude that still falls into segment 7.
    int32_t magnitude = std::min(linear < 0 ? -linear : linear, 32635) + 0x84;
    int32_t segment = 0;
    while (segment < 7 && magnitude >= (0x100 << segment)) ++segment;
    // Takes the four bits below the leading one. For y = 217 the linear value is 1736, with the
    // bias 1868, which lies in segment 3; 1868 >> 6 is 29, so the step is 13 and 0x3D ^ 0xFF gives
    // 0xC2.
    const int32_t step = (magnitude >> (segment + 3)) & 0xF;
    return static_cast<uint8_t>(((segment << 4) | step) ^ mask);
}

// One loud value anywhere in a buffer, whatever group of values the routine
// takes it in, sets the extreme and its clip.
TEST_F(ClipCount, ExtremesAndClipsAreFoundWhereverTheyLie) {
    for (const Routine& routine : routines()) {
        for (int32_t at = 0; at < 24; ++at) {
            for (int32_t loud : {INT_MAX32, INT_MIN32}) {
                SCOPED_TRACE(std::string(routine.name) + " at " + std::to_string(at) + " of " + std::to_string(loud));
                // 70 quiet values with the loud one among the first 24, so it takes each place
                // within small groups of values, with more data following.
                std::vector<int32_t> input(70, 1000);
                input[static_cast<size_t>(at)] = loud;
                reset_reverb();
                int32_t lowest = 0, highest = 0;
                int64_t clips = 0;
                // The expectation comes from the reverb's output, since that is what gets limited,
                // and must be complete before the conversion overwrites input.
                for (int32_t v : input) {
                    const int32_t r = reverb_sample(v);
                    lowest = std::min(lowest, r);
                    highest = std::max(highest, r);
                    clips += r >= (1 << 28) || r < -(1 << 28);
                }
                reset_reverb();
                reset_clipped_values();
                routine.convert(input.data(), static_cast<int32_t>(input.size()));
                EXPECT_EQ(lowest_value, lowest);
                EXPECT_EQ(highest_value, highest);
                EXPECT_EQ(clipped_values, clips);
            }
        }
    }
}

TEST(UlawTable, FirstSegmentsOneTwoAndFourValuesPerCode) {
    for (int32_t y = 0; y <= 15; ++y) EXPECT_EQ(table_at(y), 0xFF - y) << y;
    for (int32_t y = 16; y <= 47; ++y) EXPECT_EQ(table_at(y), 0xEF - (y - 16) / 2) << y;
    for (int32_t y = 48; y <= 111; ++y) EXPECT_EQ(table_at(y), 0xDF - (y - 48) / 4) << y;
    // The negative side starts at 0x7E for -1, not at 0x7F, and counts down as y moves away from
    // zero.
    EXPECT_EQ(table_at(-1), 0x7E);
    EXPECT_EQ(table_at(-15), 0x70);
}

struct Edge {
    int32_t first;   // first y of the code, going away from zero
    uint8_t code;
};

TEST(UlawTable, CodesBeginAtTheirEdges) {
    // Codes drop by one with each step away from zero on both sides, so the neighbour nearer to
    // zero must have the next higher code: 217 has 0xC2 and 216 has 0xC3.
    const Edge edges[] = {{217, 0xC2}, {3968, 0x80}, {-290, 0x3C}, {-3969, 0x00}};
    for (const Edge& e : edges) {
        const int32_t before = e.first > 0 ? e.first - 1 : e.first + 1;
        EXPECT_EQ(table_at(e.first), e.code) << e.first;
        EXPECT_EQ(table_at(before), e.code + 1) << before;
    }
    // The last code on each side runs on to the end of the range that the limiter lets through.
    EXPECT_EQ(table_at(4095), 0x80);
    EXPECT_EQ(table_at(-4096), 0x00);
}

TEST(UlawTable, MonotonicAndEveryCodeButSevenFUsed) {
    std::set<uint8_t> seen;
    for (int32_t y = -ULAW_OFFSET; y < ULAW_OFFSET; ++y) {
        seen.insert(table_at(y));
        if (y > 0) {
            ASSERT_LE(table_at(y), table_at(y - 1)) << y;
            ASSERT_GE(table_at(y), 0x80) << y;
        }
        if (y < 0) {
            ASSERT_LE(table_at(y), 0x7E) << y;
            // For y = -1 the neighbour would be 0, which belongs to the upper half of the codes,
            // so -1 is compared with itself instead.
            ASSERT_GE(table_at(y + 1 < 0 ? y + 1 : -1), table_at(y)) << y;
        }
    }
    EXPECT_EQ(seen.size(), 255u);
    EXPECT_EQ(seen.count(0x7F), 0u);
}

TEST(UlawTable, WithinOneCodeOfG711) {
    int32_t differing = 0;
    for (int32_t y = -ULAW_OFFSET; y < ULAW_OFFSET; ++y) {
        // y is the 16-bit value without its low three bits, so 8 * y brings it back to the scale
        // the encoder expects: 4095 becomes 32760.
        const int32_t difference = table_at(y) - g711_ulaw(8 * y);
        ASSERT_LE(std::abs(difference), 1) << y;
        differing += difference != 0;
    }
    // The two tables agree but for a few edges moved away from zero.
    EXPECT_GT(differing, 0);
    // Some difference is required, so a table that matched the encoder exactly would fail here as
    // well as one that strays too often.
    EXPECT_LT(differing, 64);
}

}  // namespace

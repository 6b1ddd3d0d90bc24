// The stems' bank of reverbs against the reverb of the mix: each lane gives
// the values and keeps the state that the reverb alone gives the same values
// in the same calls, in every vector form, over music, values loud enough
// for the exact form, levels and delays that keep the fast form off, odd
// call lengths, and groups of lanes that fall silent and come back; and
// packed as they leave it, the elements the 16-bit conversion makes of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/convert.h"
#include "engine/reverb.h"
#include "engine/reverb_bank.h"
#include "engine/settings.h"
#include "engine/vector_level.h"
#include "support/fresh_reverb_test.h"

namespace {

using Lanes = std::vector<std::vector<int32_t>>;  // lane, then value

constexpr int32_t MUSIC = 100000000;        // below 2^28: the fast form's
constexpr int32_t LOUD = 3 * (1 << 28);     // beyond it now and then
constexpr int32_t STEREO_BLOCK = 2 * 4096;

struct BankCase {
    const char* name;
    VectorLevel level;
    float reverb_level;
    int32_t delay1;
    int32_t delay2;
    int32_t call_values;  // values a call
    int32_t loudness;     // the largest magnitude of the values
};

void PrintTo(const BankCase& c, std::ostream* os) { *os << c.name; }

// Music-like values for every lane: a few sines of the lane's own, and noise.
Lanes music(int32_t values, int32_t loudness, uint32_t seed) {
    std::mt19937 random(seed);
    Lanes lanes(BANK_LANES, std::vector<int32_t>(static_cast<size_t>(values)));
    for (int32_t s = 0; s < BANK_LANES; ++s) {
        const double step = 0.01 + 0.003 * s;
        for (int32_t i = 0; i < values; ++i) {
            const double tone = 0.6 * std::sin(step * i) + 0.3 * std::sin(step * 2.7 * i + s);
            const double noise = 0.1 * (static_cast<double>(random() % 2001) / 1000.0 - 1.0);
            lanes[static_cast<size_t>(s)][static_cast<size_t>(i)] = static_cast<int32_t>(loudness * (tone + noise));
        }
    }
    return lanes;
}

// Each lane through the reverb of the mix from its zero state, in calls of `call_values`.
Lanes reverb_alone(const Lanes& in, int32_t call_values) {
    Lanes out = in;
    for (std::vector<int32_t>& lane : out) {
        reset_reverb();
        for (size_t start = 0; start < lane.size(); start += static_cast<size_t>(call_values)) {
            const auto n = static_cast<int32_t>(std::min(lane.size() - start, static_cast<size_t>(call_values)));
            reverb_values(lane.data() + start, lane.data() + start, n);
        }
    }
    return out;
}

// 16-bit elements as they lie in memory, widened.
void take_elements(const unsigned char* bytes, int32_t n, int32_t* elements) {
    for (int32_t i = 0; i < n; ++i) {
        int16_t element;
        std::memcpy(&element, bytes + 2 * i, sizeof element);
        elements[i] = element;
    }
}

// The wrapping sums of the lanes, value by value.
std::vector<int32_t> lane_sums(const Lanes& lanes) {
    std::vector<int32_t> sums(lanes[0].size());
    for (size_t i = 0; i < sums.size(); ++i) {
        uint32_t total = 0;
        for (const std::vector<int32_t>& lane : lanes) total += static_cast<uint32_t>(lane[i]);
        sums[i] = static_cast<int32_t>(total);
    }
    return sums;
}

// Bytes a call must overwrite, unlike any value or element it would write.
constexpr unsigned char STALE = 0xA5;

// The lanes through the bank in the same calls, each value replaced by what
// the bank gives for it: its reverbed value, or packed, its 16-bit element;
// `quiet_seen` collects the lanes that were left alone at some call. Every
// call must also give the sums of the values it took, and a packing call
// must leave the lanes clear.
Lanes reverb_in_bank(const Lanes& in, int32_t call_values, uint32_t* quiet_seen = nullptr, bool packed = false) {
    Lanes out = in;
    reset_reverb_bank();
    for (size_t start = 0; start < out[0].size(); start += static_cast<size_t>(call_values)) {
        const auto n = static_cast<int32_t>(std::min(out[0].size() - start, static_cast<size_t>(call_values)));
        // Each call in a buffer of its own, as the stems' rows are.
        Lanes call(BANK_LANES);
        int32_t* lanes[BANK_LANES];
        std::vector<std::vector<unsigned char>> elements(BANK_LANES, std::vector<unsigned char>(2 * static_cast<size_t>(n), STALE));
        unsigned char* element_places[BANK_LANES];
        uint32_t sounding = 0;
        for (int32_t s = 0; s < BANK_LANES; ++s) {
            const int32_t* first = out[static_cast<size_t>(s)].data() + start;
            call[static_cast<size_t>(s)].assign(first, first + n);
            lanes[s] = call[static_cast<size_t>(s)].data();
            element_places[s] = elements[static_cast<size_t>(s)].data();
            if (std::any_of(lanes[s], lanes[s] + n, [](int32_t v) { return v != 0; })) sounding |= 1u << s;
        }
        const std::vector<int32_t> expected_sums = lane_sums(call);
        std::vector<int32_t> sums(static_cast<size_t>(n), static_cast<int32_t>(0xA5A5A5A5));
        reverb_bank_values(lanes, n, sounding, BankOutput{sums.data(), packed ? element_places : nullptr});
        EXPECT_TRUE(sums == expected_sums) << "the sums of the call at value " << start;
        if (quiet_seen != nullptr) *quiet_seen |= reverb_bank_quiet_lanes();
        for (int32_t s = 0; s < BANK_LANES; ++s) {
            int32_t* place = out[static_cast<size_t>(s)].data() + start;
            if (!packed) {
                std::copy(lanes[s], lanes[s] + n, place);
                continue;
            }
            take_elements(element_places[s], n, place);
            EXPECT_TRUE(std::all_of(lanes[s], lanes[s] + n, [](int32_t v) { return v == 0; }))
                << "lane " << s << " not clear after the call at value " << start;
        }
    }
    return out;
}

// The elements convert_s16 gives for each lane's values, as it converts stems.
Lanes converted_to_s16(const Lanes& values) {
    Lanes elements = values;
    converting_stems = true;
    for (std::vector<int32_t>& lane : elements) {
        std::vector<int32_t> converted = lane;
        convert_s16(converted.data(), static_cast<int32_t>(converted.size()));
        take_elements(reinterpret_cast<const unsigned char*>(converted.data()), static_cast<int32_t>(converted.size()),
                      lane.data());
    }
    converting_stems = false;
    return elements;
}

void expect_same_lanes(const Lanes& bank, const Lanes& alone) {
    for (size_t s = 0; s < bank.size(); ++s) {
        const auto& b = bank[s];
        const auto& a = alone[s];
        const auto first = std::mismatch(b.begin(), b.end(), a.begin());
        EXPECT_TRUE(first.first == b.end()) << "lane " << s << " differs first at value " << (first.first - b.begin());
    }
}

class ReverbBankTest : public FreshReverbTest, public ::testing::WithParamInterface<BankCase> {
protected:
    void SetUp() override {
        FreshReverbTest::SetUp();
        const BankCase& c = GetParam();
        limit_vector_level(c.level);
        engine_settings.reverb_level = c.reverb_level;
        engine_settings.reverb_delay = c.delay1;
        engine_settings.reverb_delay2 = c.delay2;
    }
    void TearDown() override {
        limit_vector_level(VectorLevel::avx2);
        FreshReverbTest::TearDown();
    }
};

TEST_P(ReverbBankTest, EachLaneIsTheReverbAlone) {
    const BankCase& c = GetParam();
    const Lanes in = music(6 * 8192 + 3, c.loudness, 7);
    const Lanes alone = reverb_alone(in, c.call_values);
    expect_same_lanes(reverb_in_bank(in, c.call_values), alone);
    // Not all silence: the reverb added something.
    EXPECT_NE(alone[3], in[3]);
}

// Packed as they leave the bank, the lanes' values are the elements the
// 16-bit conversion makes of the reverb alone's, limits and all.
TEST_P(ReverbBankTest, EachLanesElementsAreThoseOfTheReverbAlone) {
    const BankCase& c = GetParam();
    const Lanes in = music(6 * 8192 + 3, c.loudness, 7);
    const Lanes alone = converted_to_s16(reverb_alone(in, c.call_values));
    expect_same_lanes(reverb_in_bank(in, c.call_values, nullptr, true), alone);
    EXPECT_TRUE(std::any_of(alone[5].begin(), alone[5].end(), [](int32_t e) { return e != 0; }));
    if (c.loudness == LOUD) {
        EXPECT_TRUE(std::any_of(alone[5].begin(), alone[5].end(), [](int32_t e) { return e == 32767 || e == -32768; }));
    }
}

// The same cases where the reverb dies away.
class ReverbBankSilenceTest : public ReverbBankTest {};

constexpr int32_t PLAYED = 3 * 8192;
constexpr int32_t SILENT = 16 * 8192;

// The second group of lanes plays, falls silent while its tail still rings,
// stays silent until the tail has died away to zero, and plays again.
Lanes music_with_a_silence_in_the_second_group(int32_t loudness) {
    Lanes in = music(PLAYED + SILENT + PLAYED, loudness, 9);
    for (size_t s = BANK_LANES / 2; s < BANK_LANES; ++s)
        std::fill(in[s].begin() + PLAYED, in[s].begin() + PLAYED + SILENT, 0);
    return in;
}

TEST_P(ReverbBankSilenceTest, AGroupFallingSilentAndComingBackIsTheReverbAlone) {
    const BankCase& c = GetParam();
    const Lanes in = music_with_a_silence_in_the_second_group(c.loudness);
    const Lanes alone = reverb_alone(in, c.call_values);
    uint32_t quiet_seen = 0;
    expect_same_lanes(reverb_in_bank(in, c.call_values, &quiet_seen), alone);
    // The tail rang on into the silence, and then the group was left alone.
    const auto& tail = alone[BANK_LANES - 1];
    EXPECT_TRUE(std::any_of(tail.begin() + PLAYED, tail.begin() + PLAYED + 1000, [](int32_t v) { return v != 0; }));
    EXPECT_EQ(quiet_seen & 0xFF00u, 0xFF00u);
    EXPECT_EQ(quiet_seen & 0x00FFu, 0u);
}

// A group left alone gives the elements of its silence too.
TEST_P(ReverbBankSilenceTest, AGroupFallingSilentAndComingBackGivesTheElementsOfTheReverbAlone) {
    const BankCase& c = GetParam();
    const Lanes in = music_with_a_silence_in_the_second_group(c.loudness);
    const Lanes alone = converted_to_s16(reverb_alone(in, c.call_values));
    uint32_t quiet_seen = 0;
    expect_same_lanes(reverb_in_bank(in, c.call_values, &quiet_seen, true), alone);
    EXPECT_EQ(quiet_seen & 0xFF00u, 0xFF00u);
}

// Lanes that never sound: the first call finds them quiet, and the calls
// after leave every group alone, whose sums and elements are zeros all the same.
TEST_P(ReverbBankSilenceTest, LanesLeftAloneGiveZeroSumsAndElements) {
    const BankCase& c = GetParam();
    const Lanes in(BANK_LANES, std::vector<int32_t>(3 * static_cast<size_t>(c.call_values), 0));
    uint32_t quiet_seen = 0;
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "in place");
        const Lanes out = reverb_in_bank(in, c.call_values, &quiet_seen, packed);
        expect_same_lanes(out, in);
        EXPECT_EQ(quiet_seen, 0xFFFFu);
    }
}

constexpr BankCase MUSIC_AVX2{"music_avx2", VectorLevel::avx2, 0.545f, 893, 217, STEREO_BLOCK, MUSIC};
constexpr BankCase MUSIC_SSE2{"music_sse2", VectorLevel::sse2, 0.545f, 893, 217, STEREO_BLOCK, MUSIC};
constexpr BankCase ODD_CALLS_AVX2{"odd_calls_avx2", VectorLevel::avx2, 0.545f, 263, 217, 4095, MUSIC};
constexpr BankCase ODD_CALLS_SSE2{"odd_calls_sse2", VectorLevel::sse2, 0.545f, 263, 217, 37, MUSIC};
constexpr BankCase LOUD_AVX2{"loud_avx2", VectorLevel::avx2, 0.545f, 893, 217, STEREO_BLOCK, LOUD};

std::string case_name(const ::testing::TestParamInfo<BankCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReverbBankTest,
    ::testing::Values(MUSIC_AVX2, MUSIC_SSE2, ODD_CALLS_AVX2, ODD_CALLS_SSE2, LOUD_AVX2,
                      BankCase{"loud_sse2", VectorLevel::sse2, 0.545f, 893, 217, 1001, LOUD},
                      BankCase{"negative_level", VectorLevel::avx2, -0.75f, 893, 217, STEREO_BLOCK, MUSIC},
                      BankCase{"negative_level_sse2", VectorLevel::sse2, -0.75f, 893, 217, STEREO_BLOCK, MUSIC},
                      BankCase{"level_above_one", VectorLevel::avx2, 1.5f, 893, 217, STEREO_BLOCK, MUSIC},
                      // The ends of the levels the AVX2 form takes as fractions, and one past each.
                      BankCase{"level_one", VectorLevel::avx2, 1.0f, 893, 217, STEREO_BLOCK, LOUD},
                      BankCase{"level_just_below_one", VectorLevel::avx2, 0.99999994f, 893, 217, STEREO_BLOCK, LOUD},
                      BankCase{"level_two_to_minus_nine", VectorLevel::avx2, 0x1p-9f, 893, 217, STEREO_BLOCK, LOUD},
                      BankCase{"level_two_to_minus_ten", VectorLevel::avx2, 0x1p-10f, 893, 217, STEREO_BLOCK, LOUD},
                      BankCase{"shortest_lines", VectorLevel::avx2, 0.545f, 1, 1, STEREO_BLOCK, MUSIC},
                      BankCase{"longest_lines", VectorLevel::avx2, 0.3f, MAX_REVERB_DELAY, MAX_REVERB_DELAY2, 999,
                               MUSIC}),
    case_name);

INSTANTIATE_TEST_SUITE_P(Cases, ReverbBankSilenceTest,
                         ::testing::Values(MUSIC_AVX2, MUSIC_SSE2, ODD_CALLS_AVX2, ODD_CALLS_SSE2, LOUD_AVX2), case_name);

}  // namespace

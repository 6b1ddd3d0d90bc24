// The engine's integer reverb against its first, floating-point form
// (support/reference_reverb.h): the same outputs and the same state over many
// inputs, states, levels, delays and block splits, and the same filter
// products, the rare ones that the floating-point rounding lifts included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/reverb.h"
#include "engine/settings.h"
#include "engine/vector_level.h"
#include "support/fresh_reverb_test.h"
#include "support/reference_reverb.h"

namespace {

// 0.54 is close to 27/50, so the products of multiples of 50 lie just above
// an integer and those of 50k + 37 (27 * 37 = 999) 1/50 below the next one:
// the two places where a rounding would show. Taken over the whole range.
TEST(ReverbFilterProduct, MatchesTheFloatingPointFormNextToIntegers) {
    std::mt19937_64 random(50);
    for (int i = 0; i < 200000; ++i) {
        const auto k = static_cast<int64_t>(random() % ((int64_t{1} << 34) / 50));
        for (int64_t y : {50 * k, 50 * k + 37, -50 * k, -50 * k - 37, 50 * k + 1, 50 * k - 1})
            ASSERT_EQ(scale_by_filter_gain(y), reference_reverb::filter_product(y)) << y;
    }
}

TEST(ReverbFilterProduct, MatchesTheFloatingPointFormOverTheWholeRange) {
    std::mt19937_64 random(12);
    const int64_t edges[] = {0, 1, -1, 2047, 2048, 4095, 4096, (int64_t{1} << 33) - 1, -(int64_t{1} << 33),
                             std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                             int64_t{3} * std::numeric_limits<int32_t>::min()};
    for (int64_t y : edges) ASSERT_EQ(scale_by_filter_gain(y), reference_reverb::filter_product(y)) << y;
    for (int i = 0; i < 2000000; ++i) {
        const int bits = 1 + static_cast<int>(random() % 34);
        const auto magnitude = static_cast<int64_t>(random() >> (64 - bits));
        const int64_t y = (random() & 1) ? -magnitude : magnitude;
        ASSERT_EQ(scale_by_filter_gain(y), reference_reverb::filter_product(y)) << y;
    }
}

// The product is one multiply-high whose error bound holds for |y| < 2^34:
// against the exact integer quotient around zero, around every power of two
// up to the bound and at the bound itself, where an error would show first,
// with every remainder of 27y by 50 next to each.
TEST(ReverbFilterProduct, IsTheTruncatedQuotientUpToTheBound) {
    auto exact = [](int64_t y) {
        const int64_t q = 27 * y / 50;
        return static_cast<int32_t>(std::clamp<int64_t>(q, std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
    };
    std::vector<int64_t> centres = {0, (int64_t{1} << 34) - 51};
    for (int bit = 1; bit < 34; ++bit) centres.push_back(int64_t{1} << bit);
    for (int64_t centre : centres)
        for (int64_t offset = -50; offset <= 50; ++offset)
            for (int64_t y : {centre + offset, -(centre + offset)})
                ASSERT_EQ(scale_by_filter_gain(y), exact(y)) << y;
}

// Each vector level has its own form of the quick path; every form must give
// the floating-point form's numbers (a level the processor lacks falls back
// to the one below, whose form is then tested twice).
class ReverbExactness : public FreshReverbTest, public ::testing::WithParamInterface<VectorLevel> {
protected:
    void SetUp() override {
        FreshReverbTest::SetUp();
        limit_vector_level(GetParam());
    }
    void TearDown() override {
        limit_vector_level(VectorLevel::avx2);
        FreshReverbTest::TearDown();
    }
};

// A state of random values: small ones as music leaves, or any int32 as
// runaway feedback leaves.
void randomise_state(std::mt19937_64& random, bool wide) {
    auto value = [&]() -> int32_t {
        const auto r = static_cast<uint32_t>(random());
        return wide ? static_cast<int32_t>(r) : static_cast<int32_t>(r % 200000001) - 100000000;
    };
    reverb_side = static_cast<uint8_t>(random() & 1);
    reverb_feedback = value();
    for (int k = 0; k < 2; ++k) {
        reverb_filter[k] = value();
        reverb_average[k] = value();
        for (int32_t& v : reverb_line1[k]) v = value();
        for (int32_t& v : reverb_line2[k]) v = value();
    }
    reverb_pos = static_cast<int32_t>(random() % MAX_REVERB_DELAY);
    reverb_pos2 = static_cast<int32_t>(random() % MAX_REVERB_DELAY2);
}

TEST_P(ReverbExactness, SameOutputsAndStateAsTheFloatingPointForm) {
    std::mt19937_64 random(1995);
    const float levels[] = {0.0f, 0.545f, 0.7f, 0.3f, 1.0f, 0.001f, 1e-30f, 3.5f, 1e10f};
    auto reference = std::make_unique<ReferenceReverbState>();
    std::vector<int32_t> values(5000), got(5000);
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        engine_settings.reverb_level = round < 9 ? levels[round] : static_cast<float>(random() % 7001) / 10000.0f;
        engine_settings.reverb_delay = 1 + static_cast<int32_t>(random() % MAX_REVERB_DELAY);
        engine_settings.reverb_delay2 = 1 + static_cast<int32_t>(random() % MAX_REVERB_DELAY2);
        if (round % 3 == 0) reset_reverb();
        else randomise_state(random, round % 3 == 2);
        reference->take_engine_state();

        // Loud input clips and saturates; quiet input is what songs give.
        const bool loud = round % 4 == 1;
        for (int32_t& v : values) {
            const auto r = static_cast<uint32_t>(random());
            v = loud ? static_cast<int32_t>(r) : static_cast<int32_t>(r % 2000001) - 1000000;
        }
        // Blocks of every odd and even length, and single values.
        size_t at = 0;
        while (at < values.size()) {
            const size_t n = std::min(values.size() - at, static_cast<size_t>(random() % 130));
            if (n == 0) {
                got[at] = reverb_sample(values[at]);
                ++at;
                continue;
            }
            reverb_values(values.data() + at, got.data() + at, static_cast<int32_t>(n));
            at += n;
        }
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(got[i], reference_reverb::sample(*reference, values[i])) << "value " << i;
        ASSERT_TRUE(reference->same_as_engine_state());
    }
}

// Music takes a quicker path than runaway feedback: every input below 2^28
// in magnitude, the filter below 2^30, the average below 2^28 and a level of
// at most 1. Values and states on both sides of each of those limits, in
// long buffers and short ones, with bursts that leave the quick path for a
// few frames and come back, must all give the floating-point form's numbers.
TEST_P(ReverbExactness, SameAcrossTheLimitsOfTheQuickPath) {
    constexpr int32_t LIMIT = 1 << 28;
    const int32_t edges[] = {LIMIT - 1, -LIMIT, LIMIT, -LIMIT - 1, 2 * LIMIT - 1, -2 * LIMIT,
                             std::numeric_limits<int32_t>::min()};
    auto edge = [&](uint64_t r) { return edges[r % std::size(edges)]; };
    const float levels[] = {0.545f, 1.0f, 1.0000001f, -0.5f, 0.0f, 0.7f, -1.0f};
    const int32_t filters[] = {(1 << 30) - 1, -(1 << 30), 1 << 30, 0};
    const int32_t averages[] = {LIMIT - 1, -LIMIT, LIMIT, 0};
    std::mt19937_64 random(2028);
    auto reference = std::make_unique<ReferenceReverbState>();
    std::vector<int32_t> values(8192), got(8192);
    for (int round = 0; round < 48; ++round) {
        SCOPED_TRACE(round);
        reset_reverb();
        engine_settings.reverb_level = levels[round % std::size(levels)];
        engine_settings.reverb_delay = round % 8 == 7 ? 1 + round % 5 : 17 + static_cast<int32_t>(random() % 900);
        engine_settings.reverb_delay2 = round % 8 == 6 ? 2 : 5 + static_cast<int32_t>(random() % 300);
        reverb_filter[round % 2] = filters[round % 4];
        reverb_average[(round / 2) % 2] = averages[(round / 4) % 4];
        reverb_feedback = round % 5 == 0 ? edge(random()) : 0;
        // Lines holding the limits here and there, both lines at once in places.
        for (int k = 0; k < 2; ++k) {
            for (int32_t& v : reverb_line1[k]) v = random() % 8 == 0 ? edge(random()) : 0;
            for (int32_t& v : reverb_line2[k]) v = random() % 8 == 0 ? edge(random()) : 0;
        }
        reference->take_engine_state();

        // Loud music up to the limit, with a burst past it now and then.
        for (size_t i = 0; i < values.size(); ++i) {
            const auto r = static_cast<uint32_t>(random());
            values[i] = (i / 61) % 23 == 5 ? edge(r) : static_cast<int32_t>(r % (2u * LIMIT)) - LIMIT;
        }
        const size_t block = round % 3 == 0 ? values.size() : 64 + 2 * (random() % 200) + round % 2;
        for (size_t at = 0; at < values.size(); at += block) {
            const auto n = static_cast<int32_t>(std::min(block, values.size() - at));
            reverb_values(values.data() + at, got.data() + at, n);
        }
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(got[i], reference_reverb::sample(*reference, values[i])) << "value " << i;
        ASSERT_TRUE(reference->same_as_engine_state());
    }
}

TEST_P(ReverbExactness, ShorteningTheDelayMidwayMatches) {
    auto reference = std::make_unique<ReferenceReverbState>();
    std::mt19937_64 random(7);
    std::vector<int32_t> values(3001);
    for (int32_t& v : values) v = static_cast<int32_t>(random() % 4000001) - 2000000;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i % 1000 == 999) engine_settings.reverb_delay = engine_settings.reverb_delay > 10 ? 7 : 4000;
        ASSERT_EQ(reverb_sample(values[i]), reference_reverb::sample(*reference, values[i])) << i;
    }
    EXPECT_TRUE(reference->same_as_engine_state());
}

std::string level_name(const ::testing::TestParamInfo<VectorLevel>& info) {
    switch (info.param) {
        case VectorLevel::sse2: return "sse2";
        case VectorLevel::ssse3: return "ssse3";
        case VectorLevel::avx2: return "avx2";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(VectorLevels, ReverbExactness,
                         ::testing::Values(VectorLevel::sse2, VectorLevel::ssse3, VectorLevel::avx2), level_name);

}  // namespace

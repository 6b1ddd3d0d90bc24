#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/reverb.h"
#include "engine/settings.h"
#include "support/fresh_reverb_test.h"

namespace {

// Every test starts from the zero state of program start, with default settings.
class Reverb : public FreshReverbTest {
protected:
    // Runs interleaved left/right values through the reverb.
    static std::vector<int32_t> run(const std::vector<int32_t>& values) {
        std::vector<int32_t> out;
        for (int32_t v : values) out.push_back(reverb_sample(v));
        return out;
    }
};

struct FirstCall {
    int32_t x;
    int32_t result;
    int32_t line1;   // reverb_line1[0][0] afterwards, at the default level
    int32_t filter;  // reverb_filter[0] afterwards
};

// From the zero state: e = trunc(x * 0.5), f = e, g = trunc(f * 0.54), a = x / 2.
// The results were worked out by hand in exact arithmetic (0.545 is the float
// 0.545000016689300537109375).
const FirstCall FIRST_CALLS[] = {
    {1000, 1000, 545, 270 - 500},
    {-1001, -1000, -545, -270 + 500},  // every step truncates toward zero
    {3, 2, 1, 0 - 1},
    {std::numeric_limits<int32_t>::max(), 2147483646, 1170378622, 579820584 - 1073741823},
    {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), -1170378624,
     -579820584 + 1073741824},
};

TEST_F(Reverb, FirstLeftCallFromZeroState) {
    for (const FirstCall& c : FIRST_CALLS) {
        reset_reverb();
        SCOPED_TRACE(c.x);
        EXPECT_EQ(reverb_sample(c.x), c.result);
        EXPECT_EQ(reverb_line1[0][0], c.line1);
        EXPECT_EQ(reverb_filter[0], c.filter);
        EXPECT_EQ(reverb_average[0], c.x / 2);
        EXPECT_EQ(reverb_side, 1);
        EXPECT_EQ(reverb_pos, 0);  // only a right value moves the lines on
    }
}

TEST_F(Reverb, FirstFrameLeftThousandRightZero) {
    EXPECT_EQ(reverb_sample(1000), 1000);
    EXPECT_EQ(reverb_line2[0][0], 270);
    EXPECT_EQ(reverb_sample(0), 0);
    EXPECT_EQ(reverb_filter[1], 0);
    EXPECT_EQ(reverb_line1[1][0], 0);
    EXPECT_EQ(reverb_side, 0);
    EXPECT_EQ(reverb_pos, 1);
    EXPECT_EQ(reverb_pos2, 1);
}

TEST_F(Reverb, LevelIsAppliedInExtendedPrecisionNotFloat) {
    // 0.7f * 10 is 6.99999988..., which float arithmetic would round up to 7.
    engine_settings.reverb_level = 0.7f;
    EXPECT_EQ(reverb_sample(10), 10);
    EXPECT_EQ(reverb_line1[0][0], 6);
}

TEST_F(Reverb, LevelZeroStillAveragesTheInput) {
    engine_settings.reverb_level = 0.0f;
    const std::vector<int32_t> out = run(std::vector<int32_t>(8, 10000));
    const std::vector<int32_t> expected = {10000, 10000, 12500, 12500, 13750, 13750, 14375, 14375};
    EXPECT_EQ(out, expected);

    // Far past both delay lines, half of x plus the running average remains.
    const std::vector<int32_t> later = run(std::vector<int32_t>(2 * 20000, 10000));
    EXPECT_EQ(later[later.size() - 2], 14999);
    EXPECT_EQ(later.back(), 14999);
    for (int32_t k = 0; k < 2; ++k)
        for (int32_t i = 0; i < MAX_REVERB_DELAY; ++i) ASSERT_EQ(reverb_line1[k][i], 0);
}

TEST_F(Reverb, DelayOfOneEchoesTheNextFrame) {
    engine_settings.reverb_delay = 1;
    run({1000, 0});
    EXPECT_EQ(reverb_pos, 0);
    // Left: d = 545 from the frame before, so e = -545, and a = 500 / 2.
    EXPECT_EQ(reverb_sample(0), -545 + 250);
    EXPECT_EQ(reverb_sample(0), 0);
    EXPECT_EQ(reverb_pos, 0);
}

TEST_F(Reverb, EchoReturnsAfterReverbDelayFrames) {
    engine_settings.reverb_delay = 5;
    engine_settings.reverb_delay2 = 1000;  // keeps the cross-feed out of the way
    run({1000, 0});
    // Frames 1..4 see no echo: only the left average halves away.
    const std::vector<int32_t> quiet = run({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(quiet, (std::vector<int32_t>{250, 0, 125, 0, 62, 0, 31, 0}));
    EXPECT_EQ(reverb_pos, 0);  // five frames into a line of five
    // Frame 5 meets the 545 stored by frame 0; e = -545, a = 31 / 2.
    EXPECT_EQ(reverb_sample(0), -545 + 15);
    EXPECT_EQ(reverb_line1[0][0], static_cast<int32_t>(0.545f * (-545 + 15)));
}

TEST_F(Reverb, LeftSecondLineFeedsTheRightSide) {
    // The left filter output 270 of frame 0 comes back, added, on the right side
    // when the second line has gone round once.
    const int32_t delay2 = engine_settings.reverb_delay2;
    std::vector<int32_t> input(2 * (delay2 + 1), 0);
    input[0] = 1000;
    const std::vector<int32_t> out = run(input);
    for (int32_t frame = 0; frame < delay2; ++frame) ASSERT_EQ(out[2 * frame + 1], 0) << frame;
    EXPECT_EQ(out[2 * delay2 + 1], 270);
}

TEST_F(Reverb, PositionsWrapAtTheirDelays) {
    engine_settings.reverb_delay = 3;
    engine_settings.reverb_delay2 = 2;
    const int32_t expected_pos[] = {1, 2, 0, 1, 2, 0};
    const int32_t expected_pos2[] = {1, 0, 1, 0, 1, 0};
    for (int32_t frame = 0; frame < 6; ++frame) {
        run({7, 7});
        EXPECT_EQ(reverb_pos, expected_pos[frame]);
        EXPECT_EQ(reverb_pos2, expected_pos2[frame]);
    }
}

TEST_F(Reverb, MonoFramesAlternateBetweenThePaths) {
    run({100, 200, 300});
    EXPECT_EQ(reverb_side, 1);
    EXPECT_EQ(reverb_pos, 1);
    EXPECT_EQ(reverb_average[0], (300 / 2 + 100 / 2 / 2));
    EXPECT_EQ(reverb_average[1], 200 / 2);
}

TEST_F(Reverb, ShortenedDelayRestartsThePosition) {
    run({2, 2});
    reverb_pos = 500;
    engine_settings.reverb_delay = 1;
    reverb_sample(1000);
    EXPECT_EQ(reverb_pos, 0);
    EXPECT_NE(reverb_line1[0][0], 0);
    EXPECT_EQ(reverb_line1[0][500], 0);
}

TEST_F(Reverb, DelaysBeyondTheLinesStayInsideThem) {
    engine_settings.reverb_delay = MAX_REVERB_DELAY + 100;
    engine_settings.reverb_delay2 = 0;
    for (int32_t frame = 0; frame < MAX_REVERB_DELAY + 10; ++frame) run({1, 1});
    EXPECT_LT(reverb_pos, MAX_REVERB_DELAY);
    EXPECT_EQ(reverb_pos, 10);
    EXPECT_EQ(reverb_pos2, 0);
}

}  // namespace

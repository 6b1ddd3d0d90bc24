/*
 * Checks the anti-alias filter at three levels: the designed taps against a formula, the filter
 * run over bare arrays, and the whole pass that rewrites a Sample's points in place. Expected
 * points come from an explicit sum: output i adds up source[k] * c[k - i + 10] over the k inside
 * the data and is cut to int16_t towards zero. The 20 taps c are rebuilt by coefficients(), and a
 * RecordingScope set up before the pass catches its messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "instruments/antialias.h"
#include "support/recorder.h"

namespace {

// A sample over the given points, with its length in bytes as the filter wants.
struct ByteSample {
    // The vector owns the points and sample.data looks into it, so a test reads the filtered
    // result from points. Use the object where it was made: in a copy, sample.data would still
    // look into the first one's vector.
    std::vector<int16_t> points;
    Sample sample{};
    ByteSample(std::vector<int16_t> p, int32_t rate) : points(std::move(p)) {
        sample.data = points.data();
        // Two bytes for each point: 200 points give a length of 400.
        sample.length = static_cast<int32_t>(points.size() * 2);
        sample.sample_rate = rate;
    }
};

// The 20 coefficients as antialias_sample lays them out: h mirrored around the centre.
std::vector<float> coefficients(float fc) {
    // h starts at the tap nearest the centre. With 10 half taps, c[9] and c[10] are both h[0],
    // while c[0] and c[19] are both h[9].
    float h[ANTIALIAS_HALF_TAPS];
    design_antialias_filter(fc, h);
    std::vector<float> c(ANTIALIAS_TAPS);
    for (int j = 0; j < ANTIALIAS_HALF_TAPS; ++j) {
        c[j] = h[ANTIALIAS_HALF_TAPS - 1 - j];
        c[ANTIALIAS_HALF_TAPS + j] = h[j];
    }
    return c;
}

// Leaves out the progress messages, so that a test can count the errors alone.
std::vector<RecordedMessage> errors_of(const Recorder& recorder) {
    std::vector<RecordedMessage> errors;
    for (const RecordedMessage& m : recorder.messages)
        if (m.kind == MSG_ERROR) errors.push_back(m);
    return errors;
}

std::string percent_text(double share) {
    char text[64];
    std::snprintf(text, sizeof text, "Saturation %2.3f %%.", share);
    return text;
}

}  // namespace

// Points that alternate in sign are the highest frequency a sample can hold, which a low-pass
// would plainly change; finding them untouched proves that the filter did not run. The single
// message shows that no cutoff was worked out either.
TEST(Antialias, SamplesAtOrBelowTheOutputRateAreLeftAlone) {
    RecordingScope scope(44100);
    std::vector<int16_t> points;
    for (int i = 0; i < 100; ++i) points.push_back(static_cast<int16_t>(i % 2 ? 20000 : -20000));
    ByteSample s(points, 22050);
    antialias_sample(&s.sample, 44100);
    EXPECT_EQ(s.points, points);
    ASSERT_EQ(scope.recorder.messages.size(), 1u);
    EXPECT_EQ(scope.recorder.messages[0].text, "Antialiasing: Fsample=22050KHz");
    EXPECT_EQ(scope.recorder.messages[0].level, LEVEL_NOISY);

    // Equal rates are the limit of the rule and must be left alone too.
    ByteSample same(points, 44100);
    antialias_sample(&same.sample, 44100);
    EXPECT_EQ(same.points, points);
}

// The taps against the window-and-sinc definition, with the standard library's
// own Bessel function as the reference.
TEST(Antialias, DesignIsAKaiserWindowedSinc) {
    // Comes to about 4.12.
    const double beta = std::pow(11.1225968, 0.4) + 1.5014944;
    for (float fc : {0.25f, 0.5f, 0.9f}) {
        float h[ANTIALIAS_HALF_TAPS];
        design_antialias_filter(fc, h);
        for (int i = 0; i < ANTIALIAS_HALF_TAPS; ++i) {
            // An even number of taps has none at the centre: they lie at 0.5, 1.5 and so on up to
            // 9.5. At 9.5 the square root is 0 and the Bessel function 1, so the window ends at 1
            // / I0(beta).
            double t = i + 0.5;
            double ideal = std::sin(std::numbers::pi * fc * t) / (std::numbers::pi * t);
            double window = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - t * t / (9.5 * 9.5))) /
                            std::cyl_bessel_i(0.0, beta);
            EXPECT_NEAR(h[i], ideal * window, 2e-6) << fc << " " << i;
        }
        // The outermost taps keep the window's floor, not zero.
        EXPECT_NE(h[ANTIALIAS_HALF_TAPS - 1], 0.0f);
    }
}

// With a constant input each output is the input times the sum of the taps that lie over data,
// which makes the edges easy to work out.
TEST(Antialias, HalfRateConstantInputGivesTheSumOfTheTaps) {
    RecordingScope scope(22050);
    const int32_t count = 200;
    ByteSample s(std::vector<int16_t>(count, 1000), 44100);
    antialias_sample(&s.sample, 22050);
    EXPECT_TRUE(scope.recorder.has_message("Antialiasing: Fsample=44100KHz"));
    EXPECT_TRUE(scope.recorder.has_message("Antialiasing: cutoff=50.000000%"));
    // 22050 / 44100 is the cutoff of 0.5 that the message gives as 50%.
    std::vector<float> c = coefficients(0.5f);
    double sum = 0;
    for (float v : c) sum += static_cast<double>(v) * 1000;
    auto expected = static_cast<int16_t>(sum);
    EXPECT_NEAR(expected, 1000, 20);
    // Output i reads points i - 10 to i + 9. All 20 are inside the data from i = 10 up to i = 190
    // for 200 points.
    for (int32_t i = 10; i <= count - 10; ++i) ASSERT_EQ(s.points[i], expected) << i;
    // At the ends the points beyond the data count as zeros.
    double head = 0;
    // At i = 0 the first ten taps fall before the data, leaving c[10] to c[19].
    for (int j = ANTIALIAS_HALF_TAPS; j < ANTIALIAS_TAPS; ++j) head += static_cast<double>(c[j]) * 1000;
    EXPECT_EQ(s.points[0], static_cast<int16_t>(head));
    double tail = 0;
    // At i = 199 the points 189 to 199 remain, eleven of them, so the sum takes c[0] to c[10]. The
    // two ends differ by one tap because the filter reaches 10 points back but 9 forward.
    for (int j = 0; j <= ANTIALIAS_HALF_TAPS; ++j) tail += static_cast<double>(c[j]) * 1000;
    EXPECT_EQ(s.points[count - 1], static_cast<int16_t>(tail));
    EXPECT_LT(s.points[0], expected);
}

// A single point of 10000 at index 50 is reached by outputs 41 to 60 and copies the taps out one
// by one. The sum gives c[60 - i]; the test reads c[i - 41], the same value because the taps are
// mirrored.
TEST(Antialias, ImpulseResponseIsTheTapsDelayedByHalfAPoint) {
    RecordingScope scope(22050);
    std::vector<int16_t> points(120, 0);
    points[50] = 10000;
    ByteSample s(points, 44100);
    antialias_sample(&s.sample, 22050);
    std::vector<float> c = coefficients(0.5f);
    for (int32_t i = 0; i < 120; ++i) {
        int32_t m = i - 41;
        int16_t expected = m >= 0 && m < ANTIALIAS_TAPS ? static_cast<int16_t>(static_cast<double>(c[m]) * 10000) : 0;
        ASSERT_EQ(s.points[i], expected) << i;
    }
    int32_t first = 0;
    // The strict comparison keeps the earlier of two equal peaks. Outputs 50 and 51 use the two
    // centre taps, so the response is centred between them.
    for (int32_t i = 1; i < 120; ++i)
        if (s.points[i] > s.points[first]) first = i;
    EXPECT_TRUE(first == 50 || first == 51);
    EXPECT_EQ(s.points[50], s.points[51]);
    EXPECT_GT(s.points[50], s.points[49]);
    EXPECT_GT(s.points[51], s.points[52]);
}

// Too short for the whole filter: every tap outside the data counts as zero,
// and nothing is read or written past either end.
TEST(Antialias, SamplesShorterThanTheFilterStayInside) {
    RecordingScope scope(22050);
    std::vector<float> c = coefficients(0.5f);
    for (int32_t count : {1, 3, 19}) {
        std::vector<int16_t> source(static_cast<size_t>(count), 0);
        source[0] = 10000;
        // Filled with 1 so that a point the filter failed to write shows up where 0 is expected.
        std::vector<int16_t> out(static_cast<size_t>(count), 1);
        apply_antialias_filter(out.data(), source.data(), count, c.data());
        for (int32_t i = 0; i < count; ++i) {
            // Only source[0] is set, and it meets tap 10 - i; from i = 11 on it is out of the
            // filter's reach.
            int16_t expected = i <= 10 ? static_cast<int16_t>(static_cast<double>(c[10 - i]) * 10000) : 0;
            ASSERT_EQ(out[i], expected) << count << " " << i;
        }
    }
    // Kept apart from the sample, which is overwritten: the expected sums need the points as they
    // were.
    const std::vector<int16_t> three = {3000, -3000, 3000};
    ByteSample tiny(three, 44100);
    antialias_sample(&tiny.sample, 22050);
    for (int32_t i = 0; i < 3; ++i) {
        double acc = 0;
        for (int32_t k = 0; k < 3; ++k) acc += static_cast<double>(c[k - i + 10]) * three[k];
        EXPECT_EQ(tiny.points[i], static_cast<int16_t>(acc)) << i;
    }
}

// The filter overshoots at each edge of a full-scale square wave, so some points pass the 16-bit
// limits and are clamped. The share is taken over all points: 40 of 400 would read 10.000.
TEST(Antialias, ClampedPointsAreCountedAndReported) {
    RecordingScope scope(22050);
    const int32_t count = 400;
    std::vector<int16_t> square;
    for (int32_t i = 0; i < count; ++i) square.push_back(static_cast<int16_t>((i / 25) % 2 ? -32768 : 32767));
    ByteSample s(square, 44100);
    antialias_sample(&s.sample, 22050);
    int32_t at_rails = 0;
    for (int16_t v : s.points) at_rails += (v == 32767 || v == -32768);
    ASSERT_GT(at_rails, 0);
    ASSERT_LT(at_rails, count);
    std::vector<RecordedMessage> errors = errors_of(scope.recorder);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, LEVEL_NORMAL);
    EXPECT_EQ(errors[0].text, percent_text(at_rails * 100.0 / count));
}

// At 10000 the sine has room for any overshoot, so no error may appear. The first and last 20
// points are skipped because zeros beyond the data pull them down.
TEST(Antialias, InputInsideTheRangeIsNotReportedAsClamped) {
    RecordingScope scope(22050);
    std::vector<int16_t> gentle;
    for (int32_t i = 0; i < 300; ++i) gentle.push_back(static_cast<int16_t>(10000 * std::sin(i * 0.05)));
    ByteSample s(gentle, 44100);
    antialias_sample(&s.sample, 22050);
    EXPECT_TRUE(errors_of(scope.recorder).empty());
    // A slow sine passes the low-pass nearly unchanged (half a point late).
    for (int32_t i = 20; i < 280; ++i)
        ASSERT_NEAR(s.points[i], 10000 * std::sin((i - 0.5) * 0.05), 200) << i;
}

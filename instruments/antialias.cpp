/*
 * Low-pass filters a 16-bit sample in place before it is played at a lower output rate, removing
 * content above the new Nyquist frequency that would fold back. The rate ratio sets the cutoff of
 * a Kaiser-windowed sinc, of which only half is designed; that half is mirrored into a symmetric
 * kernel and convolved with a scratch copy of the points.
 */
#include "instruments/antialias.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "engine/settings.h"
#include "input/search_path.h"

namespace {

constexpr int32_t BESSEL_MAX_TERMS = 26;
constexpr double BESSEL_TOLERANCE = 1e-8;
// Nearest single-precision value to 1 / 9.5^2, just below it, so that the
// outermost taps keep a window value just above 1 / I0(beta).
constexpr double WINDOW_SCALE = 0.011080332;

// Sums the power series of I0: term holds (x/2)^k / k!, and its square is added until it falls
// below the tolerance relative to the sum.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int32_t k = 1; k <= BESSEL_MAX_TERMS; ++k) {
        term = term * (x / 2.0) / k;
        sum += term * term;
        if (BESSEL_TOLERANCE * sum - term * term > 0) break;
    }
    return sum;
}

// Comes to about 4.12, since 11.1225968^0.4 is about 2.62.
double kaiser_beta() { return std::exp(0.4 * std::log(11.1225968)) + 1.5014944; }

}  // namespace

void design_antialias_filter(float fc, float h[ANTIALIAS_HALF_TAPS]) {
    constexpr double pi = std::numbers::pi;
    double beta = kaiser_beta();
    double i0_beta = bessel_i0(beta);
    for (int32_t i = 0; i < ANTIALIAS_HALF_TAPS; ++i) {
        // The kernel has an even length, so its centre lies between two taps and t is never 0 in
        // the division below.
        double t = i + 0.5;
        auto ideal = static_cast<float>(std::sin(pi * fc * t) / (pi * t));
        auto window = static_cast<float>(bessel_i0(beta * std::sqrt(1.0 - WINDOW_SCALE * t * t)) / i0_beta);
        h[i] = ideal * window;
    }
}

void apply_antialias_filter(int16_t* destination, const int16_t* source, int32_t count,
                            const float coefficients[ANTIALIAS_TAPS]) {
    int32_t saturated = 0;
    for (int32_t i = 0; i < count; ++i) {
        double acc = 0.0;
        for (int32_t j = 0; j < ANTIALIAS_TAPS; ++j) {
            // Points beyond either end count as silence.
            int32_t k = i - ANTIALIAS_HALF_TAPS + j;
            if (k >= 0 && k < count) acc += static_cast<double>(coefficients[j]) * source[k];
        }
        if (acc > 32767) {
            destination[i] = 32767;
            ++saturated;
        } else if (acc < -32768) {
            destination[i] = -32768;
            ++saturated;
        } else {
            destination[i] = static_cast<int16_t>(acc);
        }
    }
    if (saturated > 0)
        current_interface->message(MSG_ERROR, LEVEL_NORMAL, "Saturation %2.3f %%.",
                                   saturated * 100.0 / count);
}

void antialias_sample(Sample* sample, int32_t output_rate) {
    current_interface->message(MSG_INFO, LEVEL_NOISY, "Antialiasing: Fsample=%iKHz", sample->sample_rate);
    if (output_rate >= sample->sample_rate) return;
    // Cutoff as a fraction of the source's Nyquist frequency: 44100 to 22050 gives 0.5.
    double fc = static_cast<double>(output_rate) / sample->sample_rate;
    current_interface->message(MSG_INFO, LEVEL_NOISY, "Antialiasing: cutoff=%f%%", 100.0 * fc);
    float h[ANTIALIAS_HALF_TAPS];
    design_antialias_filter(static_cast<float>(fc), h);
    float c[ANTIALIAS_TAPS];
    for (int32_t j = 0; j < ANTIALIAS_HALF_TAPS; ++j) {
        c[j] = h[ANTIALIAS_HALF_TAPS - 1 - j];
        c[ANTIALIAS_HALF_TAPS + j] = h[j];
    }
    // The length is in bytes, two per point.
    int32_t points = sample->length / 2;
    if (points <= 0) return;
    auto bytes = static_cast<uint32_t>(points) * sizeof(int16_t);
    auto* scratch = static_cast<int16_t*>(alloc_or_exit(bytes));
    // Filtering needs untouched input, because each output also reads points before its own
    // position.
    std::memcpy(scratch, sample->data, bytes);
    apply_antialias_filter(sample->data, scratch, points, c);
    std::free(scratch);
}

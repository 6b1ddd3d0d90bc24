/*
 * Decodes audio files to interleaved 16-bit samples and measures how near one set of samples is to
 * another. Decoding needs libsndfile; a build without it returns an error and leaves the result
 * not valid. The measures keep no state between calls, so they can be used in whatever order a
 * test needs.
 */
#include "support/sound_file.h"

#include <cmath>
#include <complex>

#ifdef SONIVERA_HAVE_SNDFILE
#include <sndfile.h>
#endif

DecodedAudio decode_sound_file(const std::string& path) {
    DecodedAudio audio;
#ifdef SONIVERA_HAVE_SNDFILE
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // With no handle to ask, a null argument fetches the error of the failed open.
        audio.error = sf_strerror(nullptr);
        return audio;
    }
    audio.channels = info.channels;
    audio.rate = info.samplerate;
    audio.frames = info.frames;
    const char* title = sf_get_string(file, SF_STR_TITLE);
    const char* software = sf_get_string(file, SF_STR_SOFTWARE);
    // The text belongs to libsndfile, so it is copied before the file is closed; an absent tag
    // gives null and becomes an empty string.
    audio.title = title != nullptr ? title : "";
    audio.software = software != nullptr ? software : "";
    std::vector<int16_t> block(static_cast<size_t>(4096 * info.channels));
    for (;;) {
        sf_count_t got = sf_readf_short(file, block.data(), 4096);
        if (got <= 0) break;
        // `got` counts frames, not values, hence the factor.
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    // The loop stops alike at the end of the file and on a failure, so the error state tells them
    // apart. Samples read before a failure are kept.
    audio.valid = sf_error(file) == SF_ERR_NO_ERROR;
    if (!audio.valid) audio.error = sf_strerror(file);
    sf_close(file);
#else
    audio.error = "this build has no libsndfile (" + path + ")";
#endif
    return audio;
}

std::vector<int16_t> wav_samples(const std::vector<uint8_t>& data) {
    // An odd last byte is dropped.
    std::vector<int16_t> samples(data.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return samples;
}

std::vector<double> loudness_envelope(const std::vector<int16_t>& samples, int32_t channels, int32_t window) {
    std::vector<double> envelope;
    // `window` and `channels` must be positive, as a zero step would never advance. A partial
    // window at the end gives no value.
    const size_t step = static_cast<size_t>(window) * static_cast<size_t>(channels);
    for (size_t start = 0; start + step <= samples.size(); start += step) {
        double sum = 0;
        for (size_t i = start; i < start + step; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / static_cast<double>(step)) / 32768.0;
        // The threshold is -100 dB itself, so the floor joins the curve without a jump and the
        // logarithm never sees zero. An RMS of 0.1 gives -20.
        envelope.push_back(rms > 1e-5 ? 20 * std::log10(rms) : -100.0);
    }
    return envelope;
}

int32_t lag_behind(const std::vector<int16_t>& later, const std::vector<int16_t>& earlier, int32_t channels,
                   int32_t max_lag) {
    constexpr size_t SPAN = 8192;
    const auto ch = static_cast<size_t>(channels);
    int32_t best = 0;
    double best_score = -1e300;
    for (int32_t lag = 0; lag <= max_lag; ++lag) {
        double score = 0;
        for (size_t n = 0; n < SPAN && (n + static_cast<size_t>(lag)) * ch < later.size() && n * ch < earlier.size(); ++n)
            score += static_cast<double>(later[(n + static_cast<size_t>(lag)) * ch]) * earlier[n * ch];
        // The strict comparison keeps the smallest lag on a tie, so silent or empty input gives 0.
        if (score > best_score) best_score = score, best = lag;
    }
    return best;
}

namespace {

// An in-place radix-2 transform of a power-of-two count of points.
void fourier_transform(std::vector<std::complex<double>>& x) {
    const size_t n = x.size();
    // Puts the points in bit-reversed order, with `j` as the reverse of `i`: for 8 points, 1 pairs
    // with 4 and 3 with 6. Swapping only when `i < j` keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    const double pi = std::acos(-1.0);
    // Each pass joins neighbouring transforms of half the length, which relies on the reordering
    // above.
    for (size_t length = 2; length <= n; length <<= 1) {
        const std::complex<double> turn = std::polar(1.0, -2 * pi / static_cast<double>(length));
        for (size_t start = 0; start < n; start += length) {
            std::complex<double> w = 1;
            for (size_t k = 0; k < length / 2; ++k, w *= turn) {
                const std::complex<double> a = x[start + k];
                const std::complex<double> b = x[start + k + length / 2] * w;
                x[start + k] = a + b;
                x[start + k + length / 2] = a - b;
            }
        }
    }
}

}  // namespace

std::vector<double> band_energy_shares(const std::vector<int16_t>& samples, int32_t channels, int32_t bands) {
    constexpr size_t WINDOW = 2048;
    std::vector<double> energy(static_cast<size_t>(bands), 0.0);
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    const double pi = std::acos(-1.0);
    std::vector<std::complex<double>> points(WINDOW);
    // Frames after the last full window are ignored; with fewer than 2048 frames every share is 0.
    for (size_t start = 0; start + WINDOW <= frames; start += WINDOW) {
        for (size_t n = 0; n < WINDOW; ++n) {
            // Fades the window's ends so that the cut does not smear energy into other bands.
            const double hann = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(n) / WINDOW);
            points[n] = samples[(start + n) * static_cast<size_t>(channels)] * hann;
        }
        fourier_transform(points);
        // Starts at 1 to leave out the constant offset and stops before the mirrored upper half.
        // With 8 bands, bin 127 falls in band 0 and bin 128 in band 1.
        for (size_t bin = 1; bin < WINDOW / 2; ++bin)
            energy[bin * static_cast<size_t>(bands) / (WINDOW / 2)] += std::norm(points[bin]);
    }
    double total = 0;
    for (double e : energy) total += e;
    for (double& e : energy) e = total > 0 ? e / total : 0;
    return energy;
}

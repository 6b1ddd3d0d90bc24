// Reading back compressed files through libsndfile (builds that have it), and
// the measures that tell whether lossy audio is close to its source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DecodedAudio {
    bool valid = false;
    std::string error;  // when not valid
    int32_t channels = 0;
    int32_t rate = 0;
    int64_t frames = 0;            // as the file's header gives it
    std::vector<int16_t> samples;  // every frame decoded, channels interleaved
    std::string title;
    std::string software;
};

DecodedAudio decode_sound_file(const std::string& path);

// 16-bit interleaved samples from the data of a 16-bit WAV file.
std::vector<int16_t> wav_samples(const std::vector<uint8_t>& data);

// The loudness of each window of `window` frames, in dB of full scale (both
// channels together); silence counts as -100 dB.
std::vector<double> loudness_envelope(const std::vector<int16_t>& samples, int32_t channels, int32_t window);

// How many frames `later` lags behind `earlier` (0..max_lag), by the best match
// of the first channel over the loud part of the start.
int32_t lag_behind(const std::vector<int16_t>& later, const std::vector<int16_t>& earlier, int32_t channels,
                   int32_t max_lag);

// The share of the energy in each of `bands` equal frequency bands up to half
// the rate, summed over windows of 2048 frames of the first channel.
std::vector<double> band_energy_shares(const std::vector<int16_t>& samples, int32_t channels, int32_t bands);

// The resample and mix inner loops, in voice-samples per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/bench_instruments.h"
#include "engine/mix.h"
#include "engine/play.h"
#include "engine/resample.h"
#include "engine/settings.h"

namespace {

constexpr int32_t VOICES = 32;

// An output that takes nothing: only rate and encoding are read by the mixer.
OutputMode bench_output = {44100, FLAG_16BIT | FLAG_SIGNED, -1, {0, 0, 0, 0, 0}, "benchmark", 'b', nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr};

enum class Motion { held, tremolo, vibrato };

// Holds the instruments and the started voices for one benchmark run. It must be constructed
// before the timed loop and live until after it, since its destructor frees the samples and clears
// the voices.
struct VoiceSet {
    Instrument* sine = bench::make_instrument(bench::Wave::sine, 0);
    Instrument* saw = bench::make_instrument(bench::Wave::saw, MODE_BIDIR);

    VoiceSet(Motion motion, bool bidir) {
        current_output = &bench_output;
        engine_settings.control_ratio = control_ratio_for(44100, 1000);
        // Both samples get a vibrato depth whatever the motion; the motions differ only in the
        // per-voice step or interval set after the voice is started.
        sine->samples[0].vibrato_depth = 30;
        saw->samples[0].vibrato_depth = 30;
        for (int32_t i = 0; i < VOICES; ++i) {
            // Over the 32 voices the step runs from 2500 to 2500 + 31 * 197 = 8607 and the pan
            // from 10 to 103, inside the 0..127 range that start_held_voice scales by.
            Sample& s = bidir ? saw->samples[0] : sine->samples[0];
            // Steps between 0.6 and 2.1 points: typical of notes around the root.
            bench::start_held_voice(i, s, 2500 + i * 197, 10 + i * 3);
            Voice& v = voice_table[i];
            if (motion == Motion::tremolo) v.tremolo_phase_step = 300;
            if (motion == Motion::vibrato) v.vibrato_interval = 150;
        }
    }
    ~VoiceSet() {
        free_instrument(sine);
        free_instrument(saw);
        // Nothing set on a voice here carries over into the next benchmark.
        std::memset(voice_table, 0, sizeof voice_table);
    }
};

// A voice-sample is one frame of one voice, so stereo output counts once and an iteration counts
// 32 * MIX_FRAMES.
void report_rate(benchmark::State& state) {
    state.counters["voice_samples_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * VOICES * MIX_FRAMES, benchmark::Counter::kIsRate);
}

void mix_voices(benchmark::State& state, Motion motion, bool bidir) {
    VoiceSet set(motion, bidir);
    std::vector<int32_t> buffer(2 * MIX_FRAMES);
    for (auto _ : state) {
        // All voices are summed into this one buffer, so without the clearing the sums would carry
        // over between iterations. The fill is timed along with the mixing.
        std::fill(buffer.begin(), buffer.end(), 0);
        for (int32_t i = 0; i < VOICES; ++i) mix_voice(buffer.data(), i, MIX_FRAMES);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    report_rate(state);
}

void resample_voices(benchmark::State& state, Motion motion, bool bidir) {
    VoiceSet set(motion, bidir);
    for (auto _ : state) {
        for (int32_t i = 0; i < VOICES; ++i) {
            // The count is passed by pointer, so each voice gets a fresh one.
            int32_t count = MIX_FRAMES;
            benchmark::DoNotOptimize(resample_voice(i, &count));
        }
        benchmark::ClobberMemory();
    }
    report_rate(state);
}

// The last argument picks the instrument: true plays the bidirectional saw, false the sine with a
// plain loop.
void BM_MixLoopedEnvelopedStereo(benchmark::State& state) { mix_voices(state, Motion::held, false); }
void BM_MixLoopedEnvelopedStereoTremolo(benchmark::State& state) { mix_voices(state, Motion::tremolo, false); }
void BM_MixBidirEnvelopedStereo(benchmark::State& state) { mix_voices(state, Motion::held, true); }
void BM_MixLoopedVibratoStereo(benchmark::State& state) { mix_voices(state, Motion::vibrato, false); }
void BM_ResampleLooped(benchmark::State& state) { resample_voices(state, Motion::held, false); }
void BM_ResampleBidir(benchmark::State& state) { resample_voices(state, Motion::held, true); }
void BM_ResampleLoopedVibrato(benchmark::State& state) { resample_voices(state, Motion::vibrato, false); }

}  // namespace

BENCHMARK(BM_MixLoopedEnvelopedStereo);
BENCHMARK(BM_MixLoopedEnvelopedStereoTremolo);
BENCHMARK(BM_MixBidirEnvelopedStereo);
BENCHMARK(BM_MixLoopedVibratoStereo);
BENCHMARK(BM_ResampleLooped);
BENCHMARK(BM_ResampleBidir);
BENCHMARK(BM_ResampleLoopedVibrato);

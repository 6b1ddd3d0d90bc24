// The reverb, in time per output value, over mix buffers of interleaved stereo
// values.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/settings.h"
#include "engine/vector_level.h"

namespace {

// Values of a loud song, a buffer of them, through `reverb` once per iteration.
template <typename Reverb>
void run_reverb(benchmark::State& state, Reverb reverb) {
    reset_reverb();
    engine_settings.reverb_delay = 893;
    std::mt19937 random(1);
    std::vector<int32_t> music(2 * MIX_FRAMES);
    for (int32_t& v : music) v = static_cast<int32_t>(random() % 200000001) - 100000000;
    std::vector<int32_t> out(music.size());
    for (auto _ : state) {
        reverb(music, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Seconds per value, printed with its unit prefix ("2.5n" is 2.5 ns).
    state.counters["s_per_value"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(music.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A buffer at a time, as the output conversion passes it.
void BM_ReverbValues(benchmark::State& state) {
    run_reverb(state, [](const std::vector<int32_t>& in, std::vector<int32_t>& out) {
        reverb_values(in.data(), out.data(), static_cast<int32_t>(in.size()));
    });
}

// The same with the loops kept to the vector level given (0 SSE2, 1 SSSE3,
// 2 AVX2), or below it where the processor lacks it.
void BM_ReverbValuesAtLevel(benchmark::State& state) {
    limit_vector_level(static_cast<VectorLevel>(state.range(0)));
    BM_ReverbValues(state);
    limit_vector_level(VectorLevel::avx2);
}

// One call per value.
void BM_ReverbSample(benchmark::State& state) {
    run_reverb(state, [](const std::vector<int32_t>& in, std::vector<int32_t>& out) {
        for (size_t i = 0; i < in.size(); ++i) out[i] = reverb_sample(in[i]);
    });
}

}  // namespace

BENCHMARK(BM_ReverbValues);
BENCHMARK(BM_ReverbValuesAtLevel)->DenseRange(0, 2);
BENCHMARK(BM_ReverbSample);

// The reverb, in time per output value, over mix buffers of interleaved stereo
// values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/reverb_bank.h"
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

// The stems' bank: sixteen buffers of such values, each through its own lane
// (0 SSE2, 2 AVX2), in time per value of one lane.
void BM_ReverbBank(benchmark::State& state) {
    limit_vector_level(static_cast<VectorLevel>(state.range(0)));
    reset_reverb_bank();
    engine_settings.reverb_delay = 893;
    std::mt19937 random(1);
    std::vector<int32_t> music(2 * MIX_FRAMES);
    for (int32_t& v : music) v = static_cast<int32_t>(random() % 200000001) - 100000000;
    std::vector<std::vector<int32_t>> buffers(BANK_LANES, std::vector<int32_t>(music.size()));
    int32_t* lanes[BANK_LANES];
    for (int32_t s = 0; s < BANK_LANES; ++s) lanes[s] = buffers[static_cast<size_t>(s)].data();
    for (auto _ : state) {
        // In place, so the music again each time, each lane a little later in it.
        for (size_t s = 0; s < buffers.size(); ++s)
            std::rotate_copy(music.begin(), music.begin() + static_cast<std::ptrdiff_t>(2 * s), music.end(),
                             buffers[s].begin());
        reverb_bank_values(lanes, static_cast<int32_t>(music.size()), 0xFFFF);
        benchmark::ClobberMemory();
    }
    state.counters["s_per_value"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * BANK_LANES * static_cast<double>(music.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    limit_vector_level(VectorLevel::avx2);
}

}  // namespace

BENCHMARK(BM_ReverbValues);
BENCHMARK(BM_ReverbValuesAtLevel)->DenseRange(0, 2);
BENCHMARK(BM_ReverbSample);
BENCHMARK(BM_ReverbBank)->Arg(0)->Arg(2);

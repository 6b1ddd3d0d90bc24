/*
 * Times a loop that only reads the benchmark's own iteration count.
 */
#include <benchmark/benchmark.h>
static void example(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(example);

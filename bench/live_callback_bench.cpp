// The live synthesizer's work per JACK period: live_run_period at 64 frames and
// 48 kHz with 32, 128 and 256 voices sounding, fed a dense stream of notes on
// all 16 channels (voices are stolen all the time, so every voice sounds). Each
// run plays a fixed stretch of audio (SONIVERA_LIVE_BENCH_SECONDS, default 2;
// 60 for the figures that matter) and reports the 50th and 99th percentile and
// the largest processor time per period (the thread's own, so that a shared
// machine's other programs do not count), in microseconds and in per cent of
// the period.
// Goal: p99 below 25 % of the period at 128 voices on one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench/bench_instruments.h"
#include "engine/live_play.h"
#include "engine/settings.h"
#include "instruments/instrument.h"

namespace {

constexpr int32_t RATE = 48000;
constexpr int32_t PERIOD = 64;
constexpr int32_t NOTES_PER_PERIOD = 4;

double bench_seconds() {
    const char* text = std::getenv("SONIVERA_LIVE_BENCH_SECONDS");
    const double seconds = text ? std::atof(text) : 2.0;
    return seconds > 0.0 ? seconds : 2.0;
}

// The thread's own processor time: on a shared machine the wall clock also
// counts the periods in which other programs ran instead.
double thread_micros() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

int32_t quiet_message(int32_t, int32_t, const char*, ...) { return 0; }

void BM_LiveCallback(benchmark::State& state) {
    const auto voices = static_cast<int32_t>(state.range(0));
    static OutputMode mode{};
    mode.rate = RATE;
    mode.encoding = FLAG_FLOAT;
    current_output = &mode;
    static ControlInterface quiet{};
    quiet.message = quiet_message;
    current_interface = &quiet;
    engine_settings.voices = voices;
    engine_settings.control_ratio = control_ratio_for(RATE, 1000);
    Instrument* instrument = bench::make_instrument(bench::Wave::saw, 0);
    for (ToneBankEntry& entry : tone_banks[0]->entries) entry.instrument = instrument;
    live_start(LOAD_EVERYTHING, nullptr);

    const int64_t periods = static_cast<int64_t>(bench_seconds() * RATE / PERIOD);
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(periods));
    std::vector<float> left(PERIOD), right(PERIOD);
    uint8_t bytes[2 * NOTES_PER_PERIOD][3];
    LiveMessage messages[2 * NOTES_PER_PERIOD];
    int64_t note = 0;
    for (auto _ : state) {
        for (int64_t p = 0; p < periods; ++p) {
            for (int32_t m = 0; m < NOTES_PER_PERIOD; ++m, ++note) {
                const auto channel = static_cast<uint8_t>(note % 16 == 9 ? 0 : note % 16);
                // Each note is let go a while after it starts, so releases overlap the new notes.
                bytes[2 * m][0] = static_cast<uint8_t>(0x90 | channel);
                bytes[2 * m][1] = static_cast<uint8_t>(36 + note * 7 % 60);
                bytes[2 * m][2] = 100;
                bytes[2 * m + 1][0] = static_cast<uint8_t>(0x80 | channel);
                bytes[2 * m + 1][1] = static_cast<uint8_t>(36 + (note - 200) * 7 % 60);
                bytes[2 * m + 1][2] = 64;
                messages[2 * m] = LiveMessage{static_cast<uint32_t>(m * PERIOD / NOTES_PER_PERIOD), 3, bytes[2 * m]};
                messages[2 * m + 1] = LiveMessage{messages[2 * m].frame, 3, bytes[2 * m + 1]};
            }
            const double start = thread_micros();
            live_run_period(messages, 2 * NOTES_PER_PERIOD, 0, left.data(), right.data(), PERIOD,
                            static_cast<uint32_t>(p * PERIOD));
            micros.push_back(thread_micros() - start);
            benchmark::DoNotOptimize(left.data());
        }
    }
    live_finish();
    std::sort(micros.begin(), micros.end());
    const double period_micros = 1e6 * PERIOD / RATE;
    auto at = [&](double fraction) { return micros[static_cast<size_t>(fraction * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
    state.counters["p99_pct"] = 100.0 * at(0.99) / period_micros;
    state.counters["p50_pct"] = 100.0 * at(0.50) / period_micros;
    state.counters["max_pct"] = 100.0 * micros.back() / period_micros;
    state.counters["voices_end"] = live_statistics().voices;
}

}  // namespace

BENCHMARK(BM_LiveCallback)->Arg(32)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

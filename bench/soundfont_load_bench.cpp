// Loading the instruments of a General MIDI song from Debian's SoundFonts: the
// compressed bank (its samples decoded at load) against an uncompressed one
// (its samples read as they are). Reports the sample points loaded per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>

#include "engine/settings.h"
#include "instruments/instrument.h"
#include "instruments/soundfont.h"

namespace {

constexpr const char* UNCOMPRESSED_BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* COMPRESSED_BANK = "/usr/share/sounds/sf3/FluidR3Mono_GM.sf3";

int32_t quiet_message(int32_t, int32_t, const char*, ...) { return 0; }

struct Place {
    int32_t bank;
    int32_t preset;
    int32_t key;
};
// Piano, strings, bass, brass, flute, snare and hi-hat.
constexpr Place SONG_INSTRUMENTS[] = {{0, 0, -1},  {0, 48, -1},  {0, 33, -1}, {0, 61, -1},
                                      {0, 73, -1}, {128, 0, 38}, {128, 0, 42}};

void load_song_instruments(benchmark::State& state, const char* bank) {
    if (!std::filesystem::exists(bank)) {
        state.SkipWithError("the SoundFont is not installed");
        return;
    }
    ControlInterface quiet{};
    quiet.message = quiet_message;
    OutputMode output{};
    output.rate = 44100;
    ControlInterface* saved_interface = current_interface;
    OutputMode* saved_output = current_output;
    current_interface = &quiet;
    current_output = &output;
    open_soundfont(bank, 0);
    int64_t points = 0;
    for (auto _ : state) {
        for (const Place& p : SONG_INSTRUMENTS) {
            Instrument* instrument = load_soundfont_instrument(0, p.bank, p.preset, p.key);
            if (!instrument) continue;
            for (int32_t i = 0; i < instrument->sample_count; ++i)
                points += instrument->samples[i].length >> FRACTION_BITS;
            free_instrument(instrument);
        }
    }
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
    close_soundfont();
    current_interface = saved_interface;
    current_output = saved_output;
}

void BM_LoadUncompressedSongInstruments(benchmark::State& state) { load_song_instruments(state, UNCOMPRESSED_BANK); }
void BM_LoadCompressedSongInstruments(benchmark::State& state) { load_song_instruments(state, COMPRESSED_BANK); }

BENCHMARK(BM_LoadUncompressedSongInstruments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCompressedSongInstruments)->Unit(benchmark::kMillisecond);

}  // namespace

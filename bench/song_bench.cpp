// A whole dense song rendered through the play loop into an output that drops
// the audio; reports how many times faster than real time it renders at 44100 Hz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/bench_instruments.h"
#include "engine/play.h"
#include "engine/settings.h"
#include "engine/voice.h"
#include "input/event.h"

namespace {

constexpr int32_t RATE = 44100;
constexpr int32_t SONG_SECONDS = 20;
constexpr int32_t CHANNELS = 12;
constexpr int32_t PROGRAMS = 4;

// Both totals run over all iterations of one benchmark call, which zeroes them before its timed
// loop.
int64_t delivered_frames = 0;
int64_t sounding_voice_frames = 0;  // voices sounding at each delivery x its frames

int32_t sink_open() { return 0; }
void sink_close() {}
// Voices in use are counted once per delivery and weighted by its frames, so that deliveries of
// unequal length average by time: 10 voices over 1000 frames and 30 over 3000 add up to 100000, a
// mean of 25 over the 4000 frames. The scan is part of the timed work.
void sink_output(int32_t*, int32_t count) {
    delivered_frames += count;
    int64_t sounding = std::count_if(voice_table, voice_table + MAX_VOICES,
                                     [](const Voice& v) { return v.status != VOICE_FREE; });
    sounding_voice_frames += sounding * count;
}
void sink_flush() {}
void sink_purge() {}

OutputMode sink = {RATE, FLAG_16BIT | FLAG_SIGNED, -1, {0, 0, 0, 0, 0}, "null sink", 'n', nullptr,
                   sink_open, sink_close, sink_output, sink_flush, sink_purge};

// Programs 0..3: sine, bidirectional saw, sine with vibrato, saw with tremolo.
std::vector<Instrument*> install_instruments() {
    // The position in this list is the program number that dense_song selects. The caller has to
    // free the instruments, as the tone bank entries only point to them.
    std::vector<Instrument*> made = {
        bench::make_instrument(bench::Wave::sine, 0), bench::make_instrument(bench::Wave::saw, MODE_BIDIR),
        bench::make_instrument(bench::Wave::sine, 0), bench::make_instrument(bench::Wave::saw, 0)};
    Sample& vibrato = made[2]->samples[0];
    vibrato.vibrato_depth = 40;
    vibrato.vibrato_step_interval = 200;
    vibrato.vibrato_sweep_step = 300;
    Sample& tremolo = made[3]->samples[0];
    tremolo.tremolo_depth = 60;
    tremolo.tremolo_phase_step = 400;
    for (int32_t p = 0; p < PROGRAMS; ++p) tone_banks[0]->entries[p].instrument = made[static_cast<size_t>(p)];
    return made;
}

MidiEvent event(int32_t time, int32_t channel, uint8_t type, int32_t a, int32_t b) {
    return MidiEvent{time, static_cast<uint8_t>(channel), type, static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
}

// Every channel plays a three-note chord every quarter second, held for 0.4 s,
// so about a hundred voices sound at once with their release tails; channel 0
// also sweeps its pitch wheel.
std::vector<MidiEvent> dense_song() {
    std::vector<MidiEvent> events;
    const int32_t length = SONG_SECONDS * RATE;
    const int32_t beat = RATE / 4;
    // The hold of 17640 frames outlasts the beat of 11025, so a chord is still held when the
    // channel's next one starts.
    const int32_t hold = RATE * 2 / 5;
    for (int32_t c = 0; c < CHANNELS; ++c) {
        events.push_back(event(0, c, EV_PROGRAM, c % PROGRAMS, 0));
        events.push_back(event(0, c, EV_PAN, (c * 127) / (CHANNELS - 1), 0));
        events.push_back(event(0, c, EV_VOLUME, 100, 0));
        // Channels start a twelfth of a beat apart (channel 1 at frame 918), which spreads the
        // note starts. The bound on t + hold puts every note-off before the end of the song.
        for (int32_t t = (c * beat) / CHANNELS, n = 0; t + hold < length; t += beat, ++n) {
            // Roots lie in 40..75, so the highest key is 82. The third chord on channel 1 has (5 +
            // 14) % 36 = 19, thus root 59.
            int32_t root = 40 + (c * 5 + n * 7) % 36;
            for (int32_t k : {0, 4, 7}) {
                events.push_back(event(t, c, EV_NOTE_ON, root + k, 90));
                events.push_back(event(t + hold, c, EV_NOTE_OFF, root + k, 0));
            }
        }
    }
    // Twenty bends a second, 0.1 radian apart, make a sweep of about 3.1 s. Each value is split
    // into its low and high seven bits: 8192 goes out as 0 and 64.
    for (int32_t t = 0, i = 0; t < length; t += RATE / 20, ++i) {
        int32_t bend = 8192 + static_cast<int32_t>(3000 * std::sin(i * 0.1));
        events.push_back(event(t, 0, EV_PITCH_BEND, bend & 127, bend >> 7));
    }
    // Events were added channel by channel. The sort must be stable to keep a channel's program,
    // pan and volume ahead of a note at the same time, as at frame 0 on channel 0.
    std::stable_sort(events.begin(), events.end(),
                     [](const MidiEvent& a, const MidiEvent& b) { return a.time < b.time; });
    // Every other event lies before length, so the end can follow the sort.
    events.push_back(event(length, 0, EV_END_OF_SONG, 0, 0));
    return events;
}

void BM_DenseSongRealtimeFactor(benchmark::State& state) {
    OutputMode* saved_output = current_output;
    current_output = &sink;
    engine_settings.drum_channel_mask = 0;
    engine_settings.control_ratio = control_ratio_for(RATE, 1000);
    std::vector<Instrument*> instruments = install_instruments();
    std::vector<MidiEvent> song = dense_song();
    const int32_t length = SONG_SECONDS * RATE;
    delivered_frames = 0;
    sounding_voice_frames = 0;

    for (auto _ : state) {
        int32_t rc = play_event_list(song.data(), static_cast<int32_t>(song.size()), length);
        benchmark::DoNotOptimize(rc);
    }
    // The song and its two-second tail, in seconds of audio per second of work.
    double seconds_per_song = static_cast<double>(length + 2 * RATE) / RATE;
    // With 22 s of audio per song, 0.1 s of work gives a factor of 220.
    state.counters["realtime_factor"] =
        benchmark::Counter(seconds_per_song * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames_per_song"] =
        static_cast<double>(delivered_frames) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["mean_voices"] =
        static_cast<double>(sounding_voice_frames) / static_cast<double>(std::max<int64_t>(delivered_frames, 1));
    state.counters["voice_samples_per_s"] =
        benchmark::Counter(static_cast<double>(sounding_voice_frames), benchmark::Counter::kIsRate);

    // Entries are cleared before the instruments are freed, so that none is left pointing at freed
    // memory.
    for (int32_t p = 0; p < PROGRAMS; ++p) tone_banks[0]->entries[p].instrument = nullptr;
    for (Instrument* instrument : instruments) free_instrument(instrument);
    current_output = saved_output;
}

}  // namespace

BENCHMARK(BM_DenseSongRealtimeFactor)->Unit(benchmark::kMillisecond);

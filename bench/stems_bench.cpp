// A song on all sixteen channels written as one raw file, and written with
// stems: the mix and a raw file for each channel, each stem through its own
// reverb and conversion, all to files in a scratch directory. The goal: the
// stems cost at most twice the plain render (BM_StemsOverPlain gives the
// ratio of the two times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/bench_instruments.h"
#include "engine/play.h"
#include "engine/reverb.h"
#include "engine/settings.h"
#include "input/event.h"
#include "output/file_output.h"
#include "output/stems_output.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t RATE = 44100;
constexpr int32_t SONG_SECONDS = 20;
constexpr int32_t CHANNELS = 16;
// The reverb delay the program sets by default.
constexpr int32_t PROGRAM_REVERB_DELAY = 263;

MidiEvent event(int32_t time, int32_t channel, uint8_t type, int32_t a, int32_t b) {
    return MidiEvent{time, static_cast<uint8_t>(channel), type, static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
}

// Each channel plays two-note intervals every third of a second, held for half
// a second, in its own place across the stereo field: some sixty voices at once.
std::vector<MidiEvent> sixteen_channel_song() {
    std::vector<MidiEvent> events;
    const int32_t length = SONG_SECONDS * RATE;
    for (int32_t c = 0; c < CHANNELS; ++c) {
        events.push_back(event(0, c, EV_PROGRAM, c % 2, 0));
        events.push_back(event(0, c, EV_PAN, c * 127 / (CHANNELS - 1), 0));
        for (int32_t t = c * 613, n = 0; t + RATE / 2 < length; t += RATE / 3, ++n) {
            const int32_t root = 36 + (c * 7 + n * 5) % 48;
            for (int32_t k : {0, 7}) {
                events.push_back(event(t, c, EV_NOTE_ON, root + k, 80));
                events.push_back(event(t + RATE / 2, c, EV_NOTE_OFF, root + k, 0));
            }
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.time < b.time; });
    events.push_back(event(length, 0, EV_END_OF_SONG, 0, 0));
    return events;
}

// The process's user and system CPU time so far, in seconds: the files'
// writes cost the kernel's page cache in proportion to the bytes written,
// seventeen files' worth with stems, which the counters tell apart from the
// render's own work.
struct CpuTimes {
    double user;
    double system;
};

CpuTimes cpu_times() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}


// The scratch directory, the instruments, the settings and the song, made
// once for the renders of a benchmark and undone after them.
class SixteenChannelRenders {
public:
    SixteenChannelRenders() : saved_output_(current_output) {
        fs::create_directories(scratch_ / "song");
        for (int32_t p = 0; p < 2; ++p) tone_banks[0]->entries[p].instrument = made_[static_cast<size_t>(p)];
        engine_settings.drum_channel_mask = 0;
        engine_settings.control_ratio = control_ratio_for(RATE, 1000);
        engine_settings.reverb_delay = PROGRAM_REVERB_DELAY;
        // As the program does once it has read the song: the song and its tail.
        expect_output_frames(int64_t{SONG_SECONDS + 2} * RATE);
        set_stems_file_mode(&raw_output_mode);
    }
    ~SixteenChannelRenders() {
        current_output = saved_output_;
        expect_output_frames(0);
        for (int32_t p = 0; p < 2; ++p) tone_banks[0]->entries[p].instrument = nullptr;
        for (Instrument* instrument : made_) free_instrument(instrument);
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
    SixteenChannelRenders(const SixteenChannelRenders&) = delete;
    SixteenChannelRenders& operator=(const SixteenChannelRenders&) = delete;

    // The files of the render before, removed.
    void remove_files() {
        for (const fs::directory_entry& entry : fs::directory_iterator(scratch_ / "song")) fs::remove(entry.path());
    }

    // The song rendered into `mode`, which writes `file` in the scratch
    // directory; false when the output could not be opened.
    bool render(OutputMode& mode, const char* file) {
        file_name_ = (scratch_ / "song" / file).string();
        mode.rate = RATE;
        mode.encoding = FLAG_16BIT | FLAG_SIGNED;
        mode.file_name = file_name_.c_str();
        current_output = &mode;
        reset_reverb();
        if (mode.open() != 0) return false;
        int32_t rc = play_event_list(song_.data(), static_cast<int32_t>(song_.size()), SONG_SECONDS * RATE);
        mode.close();
        benchmark::DoNotOptimize(rc);
        return true;
    }

private:
    fs::path scratch_ = fs::temp_directory_path() / ("sonivera-stems-bench-" + std::to_string(getpid()));
    OutputMode* saved_output_;
    std::vector<Instrument*> made_ = {bench::make_instrument(bench::Wave::sine, 0),
                                      bench::make_instrument(bench::Wave::saw, MODE_BIDIR)};
    std::vector<MidiEvent> song_ = sixteen_channel_song();
    std::string file_name_;
};

// The song rendered into `mode` again and again, the files of the render
// before removed untimed: a conversion writes new files, where replacing
// them would have the file system write out and free the earlier ones
// within the time.
void render_to_files(benchmark::State& state, OutputMode& mode) {
    SixteenChannelRenders renders;
    CpuTimes spent{0.0, 0.0};
    for (auto _ : state) {
        state.PauseTiming();
        renders.remove_files();
        state.ResumeTiming();
        const CpuTimes before = cpu_times();
        if (!renders.render(mode, "mix.raw")) {
            state.SkipWithError("the output could not be opened");
            break;
        }
        const CpuTimes after = cpu_times();
        spent.user += after.user - before.user;
        spent.system += after.system - before.system;
    }
    const auto per_render = [&](double seconds) {
        return benchmark::Counter(1e3 * seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
    };
    state.counters["user_ms"] = per_render(spent.user);
    state.counters["system_ms"] = per_render(spent.system);
    state.counters["realtime_factor"] = benchmark::Counter(
        static_cast<double>(SONG_SECONDS + 2) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SixteenChannelsPlain(benchmark::State& state) { render_to_files(state, raw_output_mode); }

void BM_SixteenChannelsWithStems(benchmark::State& state) { render_to_files(state, stems_output_mode); }

// The goal's ratio itself: each iteration renders the song plain and with
// stems, one right after the other in turns, so that both meet the same
// speed of a processor whose speed changes from one second to the next.
// `stems_over_plain` is the median of the iterations' ratios, between
// their quartiles.
void BM_StemsOverPlain(benchmark::State& state) {
    SixteenChannelRenders renders;
    std::vector<double> ratios;
    for (auto _ : state) {
        double seconds[2] = {0.0, 0.0};  // plain, stems
        for (int32_t turn = 0; turn < 2; ++turn) {
            const bool stems = (turn == 0) == (ratios.size() % 2 == 0);
            state.PauseTiming();
            renders.remove_files();
            state.ResumeTiming();
            const CpuTimes before = cpu_times();
            if (!renders.render(stems ? stems_output_mode : raw_output_mode, "mix.raw")) {
                state.SkipWithError("the output could not be opened");
                return;
            }
            const CpuTimes after = cpu_times();
            seconds[stems ? 1 : 0] = (after.user - before.user) + (after.system - before.system);
        }
        ratios.push_back(seconds[1] / seconds[0]);
    }
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    const auto quantile = [&](size_t quarters) { return ratios[(ratios.size() - 1) * quarters / 4]; };
    state.counters["stems_over_plain"] = quantile(2);
    state.counters["first_quartile"] = quantile(1);
    state.counters["third_quartile"] = quantile(3);
}

}  // namespace

BENCHMARK(BM_SixteenChannelsPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixteenChannelsWithStems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StemsOverPlain)->Unit(benchmark::kMillisecond);

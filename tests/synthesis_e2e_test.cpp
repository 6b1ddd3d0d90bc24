// The synthesis heard from outside: sonivera renders songs and patch instruments
// made here, and the WAVE files it writes are checked against the arithmetic of
// note levels, mix gains, mixing, the reverb and the 16-bit conversion, worked out
// here on its own, and against the pitches and event times the songs ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "support/recorder.h"
#include "tools/fixtures/midi_writer.h"
#include "tools/fixtures/patch_writer.h"

namespace {

constexpr int32_t NOTE_C4 = 60;
constexpr int32_t NOTE_C4_MILLIHZ = 261626;
constexpr int32_t CONTROLLER_VOLUME = 7;
constexpr int32_t CONTROLLER_PAN = 10;
constexpr int32_t CONTROLLER_EXPRESSION = 11;
constexpr int32_t SECOND_DELAY_LINE = 217;  // the second reverb delay line (no option sets it)
constexpr int32_t TAIL_SECONDS = 2;         // release tail rendered after every song

// ---------------------------------------------------------------------------
// Reference arithmetic.

// The stereo reverb, value by value: sides alternate on every call, the first
// delay line feeds a side back with gain `level`, the second one crosses over.
class ReferenceReverb {
public:
    ReferenceReverb(float level, int32_t delay)
        : level_(level), delay_(delay), line1_{std::vector<int32_t>(static_cast<size_t>(delay)),
                                               std::vector<int32_t>(static_cast<size_t>(delay))},
          line2_{std::vector<int32_t>(SECOND_DELAY_LINE), std::vector<int32_t>(SECOND_DELAY_LINE)} {}

    int32_t next(int32_t x) {
        const int k = side_;
        const int64_t p = feedback_;
        const int64_t d = line1_[k][static_cast<size_t>(pos_)];
        const long double half = static_cast<long double>(x) * 0.5L;
        int64_t e;
        int64_t f;
        if (k == 0) {
            e = static_cast<int64_t>(half - p - d);
            f = e + p / 2;
        } else {
            e = static_cast<int64_t>(half + p + d);
            f = e - p / 2;
        }
        const auto g = static_cast<int64_t>(static_cast<long double>(filter_[k] + f) * 0.54);
        filter_[k] = g - f;
        const int64_t a = x / 2 + average_[k] / 2;
        average_[k] = a;
        const int64_t t = line2_[k][static_cast<size_t>(pos2_)];
        line2_[k][static_cast<size_t>(pos2_)] = static_cast<int32_t>(g);
        line1_[k][static_cast<size_t>(pos_)] =
            static_cast<int32_t>(static_cast<long double>(level_) * static_cast<long double>(e + a));
        if (k == 1) {
            if (++pos_ == delay_) pos_ = 0;
            if (++pos2_ == SECOND_DELAY_LINE) pos2_ = 0;
            side_ = 0;
        } else {
            side_ = 1;
        }
        feedback_ = static_cast<int32_t>(t);
        return static_cast<int32_t>(e + a);
    }

private:
    float level_;
    int32_t delay_;
    int side_ = 0;
    int32_t feedback_ = 0;
    int64_t filter_[2] = {0, 0};
    int64_t average_[2] = {0, 0};
    int32_t pos_ = 0;
    int32_t pos2_ = 0;
    std::vector<int32_t> line1_[2];
    std::vector<int32_t> line2_[2];
};

// A mix value as a 16-bit sample: 8192 is one step; arithmetic shift, then clip.
int16_t to_16bit(int32_t r) { return static_cast<int16_t>(std::clamp(r >> 13, -32768, 32767)); }

std::vector<int16_t> expected_output(const std::vector<int32_t>& mix, float reverb_level, int32_t reverb_delay) {
    ReferenceReverb reverb(reverb_level, reverb_delay);
    std::vector<int16_t> out;
    out.reserve(mix.size());
    for (int32_t value : mix) out.push_back(to_16bit(reverb.next(value)));
    return out;
}

// Mix buffer contents: interleaved left, right for stereo, one value per frame for mono.
class MixModel {
public:
    MixModel(int32_t frames, int32_t channels)
        : channels_(channels), values_(static_cast<size_t>(frames) * static_cast<size_t>(channels)) {}

    // A voice adding `left` and `right` (the only value when mono) to frames [first, end).
    void add(int32_t first, int32_t end, int32_t left, int32_t right) {
        for (int32_t frame = first; frame < end; ++frame) {
            size_t at = static_cast<size_t>(frame) * static_cast<size_t>(channels_);
            values_[at] += left;
            if (channels_ == 2) values_[at + 1] += right;
        }
    }

    const std::vector<int32_t>& values() const { return values_; }

private:
    int32_t channels_;
    std::vector<int32_t> values_;
};

struct VoiceGains {
    int32_t left = 0;   // gain into the left channel (or the only one)
    int32_t right = 0;  // gain into the right channel
};

// Mix gain of a level with no tremolo and the envelope, if any, at full level.
int32_t gain_of(float level) {
    const auto gain = static_cast<int32_t>(static_cast<long double>(level) * 4096);
    return std::min(gain, 8191);
}

// Gains of a note: level t·A·V scaled by 2^-21 centred (or mono), 2^-20 on one
// side, and split by pan/127 around 2^-27 in between.
VoiceGains gains_for(int32_t velocity, int32_t volume, int32_t expression, int32_t amplification,
                     int32_t patch_amp, int32_t pan, bool mono) {
    const int32_t t = velocity * volume * expression;
    const auto amp_factor = static_cast<float>(amplification / 100.0);
    const auto sample_volume = static_cast<float>(patch_amp * 0.01);
    const long double level = static_cast<long double>(t) * amp_factor * sample_volume;
    if (mono || (pan >= 61 && pan <= 67)) {
        int32_t g = gain_of(static_cast<float>(level / (1 << 21)));
        return {g, mono ? 0 : g};
    }
    if (pan < 5) return {gain_of(static_cast<float>(level / (1 << 20))), 0};
    if (pan > 123) return {0, gain_of(static_cast<float>(level / (1 << 20)))};
    const long double spread = level / (1 << 27);
    return {gain_of(static_cast<float>(spread * (127 - pan))), gain_of(static_cast<float>(spread * pan))};
}

// While a constant value x is mixed (and before any echo returns), half of x plus
// the running average of the input, which creeps up to one short of x.
int32_t settled_reverb_output(int32_t x) { return x / 2 + x - (x > 0 ? 1 : 0) + (x < 0 ? 1 : 0); }

// ---------------------------------------------------------------------------
// Reading the rendered file.

std::vector<int16_t> samples_16bit(const WavInfo& wav) {
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < wav.data.size(); i += 2)
        out.push_back(static_cast<int16_t>(wav.data[i] | wav.data[i + 1] << 8));
    return out;
}

::testing::AssertionResult same_samples(const std::vector<int16_t>& got, const std::vector<int16_t>& want,
                                        int32_t channels) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " values written, " << want.size() << " expected";
    size_t differing = 0;
    size_t first = got.size();
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (differing++ == 0) first = i;
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " values differ; the first at frame "
                                         << first / static_cast<size_t>(channels) << " channel "
                                         << first % static_cast<size_t>(channels) << ": " << got[first]
                                         << " written, " << want[first] << " expected";
}

// Index of the first frame at or after `from` whose first channel is not zero, or -1.
int64_t first_sounding_frame(const std::vector<int16_t>& samples, int32_t channels, int64_t from) {
    for (int64_t frame = from; frame * channels < static_cast<int64_t>(samples.size()); ++frame)
        if (samples[static_cast<size_t>(frame * channels)] != 0) return frame;
    return -1;
}

// Frequency of a steady tone from its rising zero crossings in [first, end)
// (one channel of interleaved 16-bit samples), placed between samples by
// linear interpolation.
double measured_frequency(const std::vector<int16_t>& samples, int32_t channels, int32_t channel, int64_t first,
                          int64_t end, int32_t rate) {
    double first_crossing = -1;
    double last_crossing = -1;
    int64_t crossings = 0;
    for (int64_t frame = first + 1; frame < end; ++frame) {
        double before = samples[static_cast<size_t>((frame - 1) * channels + channel)];
        double now = samples[static_cast<size_t>(frame * channels + channel)];
        if (!(before < 0 && now >= 0)) continue;
        double at = static_cast<double>(frame - 1) + (-before) / (now - before);
        if (crossings++ == 0) first_crossing = at;
        last_crossing = at;
    }
    if (crossings < 2) return 0.0;
    return static_cast<double>(crossings - 1) * rate / (last_crossing - first_crossing);
}

double rms_8bit(const WavInfo& wav, int64_t first, int64_t frames) {
    const int64_t channels = wav.channels;
    double sum = 0;
    int64_t count = 0;
    for (int64_t at = first * channels; at < (first + frames) * channels && at < static_cast<int64_t>(wav.data.size());
         ++at, ++count) {
        double v = (wav.data[static_cast<size_t>(at)] - 128) * 256.0;
        sum += v * v;
    }
    return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// ---------------------------------------------------------------------------

class SynthesisE2eTest : public ::testing::Test {
protected:
    ProgramRun run(const std::vector<std::string>& args) {
        return run_sonivera_program(dir.path(), args, "", isolated_environment(dir.path()));
    }

    // A configuration with tone bank 0 programs and drum set 0 notes, each line
    // "number file options".
    void write_config(const std::vector<std::string>& bank_lines, const std::vector<std::string>& drum_lines = {}) {
        std::string text = "dir " + dir.path() + "\nbank 0\n";
        for (const std::string& line : bank_lines) text += line + "\n";
        if (!drum_lines.empty()) text += "drumset 0\n";
        for (const std::string& line : drum_lines) text += line + "\n";
        dir.write("test.cfg", text);
    }

    // Renders song.mid to out.wav with `options`; the file must come out whole.
    WavInfo render(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"-c", "test.cfg", "-o", "out.wav"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("song.mid");
        ProgramRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        WavInfo wav = read_wav(dir.file("out.wav"));
        EXPECT_TRUE(wav.valid);
        return wav;
    }

    TempDir dir;
};

// ---------------------------------------------------------------------------
// Levels, gains, mixing, reverb and conversion of a constant note.

struct LevelCase {
    const char* name;
    bool mono;
    int32_t pan;  // channel pan controller
    int32_t velocity;
    int32_t volume;      // channel volume controller
    int32_t expression;  // expression controller
    int32_t amplification;  // -g
    int32_t patch_amp;      // amp= of the configuration line
    int16_t point;          // the sample's one value
    float reverb_level;
    int32_t reverb_delay;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ConstantNoteTest : public SynthesisE2eTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ConstantNoteTest, OutputFollowsFromLevelsGainsReverbAndConversion) {
    const LevelCase& c = GetParam();
    constexpr int32_t RATE = 22050;
    constexpr int32_t POINTS = 3000;  // shorter than the note: the data's end ends it
    constexpr int32_t QUARTER = 11025;  // 480 ticks at the song's 120 beats per minute

    // Recorded at the output rate with C4 as root: note C4 steps one point per sample.
    PatchSample flat = constant_patch_sample(c.point, POINTS);
    flat.sample_rate = RATE;
    flat.root_frequency = NOTE_C4_MILLIHZ;
    write_patch(dir.file("flat.pat"), single_sample_patch(flat));
    write_config({"0 flat.pat amp=" + std::to_string(c.patch_amp)});
    MidiTrack track;
    track.controller(0, 0, CONTROLLER_VOLUME, c.volume)
        .controller(0, 0, CONTROLLER_EXPRESSION, c.expression)
        .controller(0, 0, CONTROLLER_PAN, c.pan)
        .note_on(0, 0, NOTE_C4, c.velocity)
        .note_off(480, 0, NOTE_C4)
        .end();
    dir.write("song.mid", build_midi_file(0, 480, {track}));

    std::vector<std::string> options = {"-r", std::to_string(RATE), "-g", std::to_string(c.amplification),
                                        "--reverb=" + std::to_string(c.reverb_level),
                                        "--reverb-delay=" + std::to_string(c.reverb_delay)};
    if (c.mono) options.push_back("-m");
    WavInfo wav = render(options);
    const int32_t channels = c.mono ? 1 : 2;
    ASSERT_EQ(wav.channels, channels);
    ASSERT_EQ(wav.bits, 16);

    const int32_t frames = QUARTER + TAIL_SECONDS * RATE;
    VoiceGains gains = gains_for(c.velocity, c.volume, c.expression, c.amplification, c.patch_amp, c.pan, c.mono);
    MixModel mix(frames, channels);
    mix.add(0, POINTS, gains.left * c.point, gains.right * c.point);
    std::vector<int16_t> got = samples_16bit(wav);
    EXPECT_TRUE(same_samples(got, expected_output(mix.values(), c.reverb_level, c.reverb_delay), channels))
        << "gains " << gains.left << ", " << gains.right;

    // The same worked by hand for a stretch where the input has settled and no
    // echo has come back yet.
    if (c.reverb_level == 0.0f && got.size() >= static_cast<size_t>(200 * channels)) {
        for (int32_t frame = 64; frame < 200; ++frame) {
            size_t at = static_cast<size_t>(frame * channels);
            ASSERT_EQ(got[at], to_16bit(settled_reverb_output(gains.left * c.point))) << "frame " << frame;
            if (channels == 2) {
                ASSERT_EQ(got[at + 1], to_16bit(settled_reverb_output(gains.right * c.point))) << "frame " << frame;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ConstantNoteTest,
    ::testing::Values(
        LevelCase{"centre", false, 64, 100, 100, 80, 100, 100, 12000, 0.0f, 263},
        LevelCase{"centre_edge", false, 61, 90, 127, 127, 45, 100, 20000, 0.0f, 263},
        LevelCase{"hard_left", false, 0, 127, 127, 127, 45, 100, 9000, 0.0f, 263},
        LevelCase{"hard_right_negative", false, 127, 64, 90, 127, 45, 50, -7000, 0.0f, 263},
        LevelCase{"spread", false, 32, 110, 100, 100, 150, 100, 10000, 0.0f, 263},
        LevelCase{"spread_edge", false, 60, 127, 100, 127, 100, 200, 4000, 0.0f, 263},
        LevelCase{"mono_ignores_pan", true, 20, 100, 127, 60, 200, 100, 15000, 0.0f, 263},
        LevelCase{"gain_and_output_clipped", false, 64, 127, 127, 127, 800, 200, 30000, 0.0f, 263},
        LevelCase{"with_echo", false, 64, 100, 100, 127, 100, 100, 16000, 0.545f, 300},
        LevelCase{"mono_with_echo", true, 64, 120, 100, 100, 60, 100, -12000, 0.7f, 41}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Pitch.

TEST_F(SynthesisE2eTest, LoopedSinePlaysAtThePitchOfTheNote) {
    constexpr int32_t RATE = 44100;
    constexpr int32_t POINTS_PER_PERIOD = 50;  // 441 Hz at 22050 Hz
    constexpr int32_t TPQ = 480;
    constexpr int32_t NOTE_TICKS = 2 * TPQ;  // one second at 120 beats per minute
    constexpr int32_t BEND_ONE_SEMITONE = 8192 + 4096;  // half way up a bend range of 2

    // The loop ends on a whole period inside the data, so the point after its end is real.
    PatchSample sine = sine_patch_sample(POINTS_PER_PERIOD, 41, 12000, true);
    sine.loop_end = 40 * POINTS_PER_PERIOD;
    write_patch(dir.file("sine.pat"), single_sample_patch(sine));
    write_config({"0 sine.pat"});
    MidiTrack track;
    track.note_on(0, 0, 69, 100).note_off(NOTE_TICKS, 0, 69);
    track.note_on(0, 0, 57, 100).note_off(NOTE_TICKS, 0, 57);
    track.pitch_bend(0, 0, BEND_ONE_SEMITONE).note_on(0, 0, 69, 100).note_off(NOTE_TICKS, 0, 69).end();
    dir.write("song.mid", build_midi_file(0, TPQ, {track}));

    WavInfo wav = render({"-r", std::to_string(RATE)});
    ASSERT_EQ(wav.channels, 2);
    std::vector<int16_t> samples = samples_16bit(wav);

    struct Heard {
        double nominal_hz;
        int32_t millihz;  // the note's frequency after the bend, as the engine holds it
    };
    const auto semitone = static_cast<float>(std::pow(2.0, 1.0 / 12.0));
    const Heard notes[] = {{440.0, 440000}, {220.0, 220000},
                           {440.0 * std::pow(2.0, 1.0 / 12.0), static_cast<int32_t>(440000 * static_cast<double>(semitone))}};
    for (int32_t i = 0; i < 3; ++i) {
        const int64_t start = static_cast<int64_t>(i) * RATE;
        double hz = measured_frequency(samples, 2, 0, start + RATE / 5, start + 4 * RATE / 5, RATE);
        EXPECT_NEAR(hz, notes[i].nominal_hz, 0.5) << "note " << i;
        // Sharper: the pitch the 20.12 position step really gives (the step is truncated).
        double step = std::trunc(1.0 / (static_cast<double>(sine.root_frequency) * RATE) * 4096.0 *
                                 (static_cast<double>(notes[i].millihz) * sine.sample_rate));
        double stepped_hz = step / 4096.0 * RATE / POINTS_PER_PERIOD;
        EXPECT_NEAR(hz, stepped_hz, 0.02) << "note " << i;
    }
}

// ---------------------------------------------------------------------------
// Event times.

TEST_F(SynthesisE2eTest, NotesStartAndStopAtTheSamplesTheirEventsGive) {
    // 500000 µs a quarter at 32768 Hz and 512 ticks a quarter is 32 samples a tick;
    // 250000 µs is 16. Every event then lands on a whole mix buffer (4096 frames)
    // and on a control update (every 32 samples at 1024 updates a second), so the
    // fast release silences a note at its note-off sample.
    constexpr int32_t RATE = 32768;
    constexpr int32_t TPQ = 512;
    constexpr int32_t CONTROLS_PER_SECOND = 1024;
    constexpr int32_t SLOW_TEMPO = 500000;
    constexpr int32_t FAST_TEMPO = 250000;
    constexpr int32_t SLOW_TICK = static_cast<int32_t>(int64_t{RATE} * SLOW_TEMPO / 1000000 / TPQ);
    constexpr int32_t FAST_TICK = static_cast<int32_t>(int64_t{RATE} * FAST_TEMPO / 1000000 / TPQ);
    constexpr int16_t POINT = 10000;

    PatchSample gate = constant_patch_sample(POINT, 2000);
    gate.sample_rate = RATE;
    gate.root_frequency = NOTE_C4_MILLIHZ;
    gate.modes = MODE_16BIT | MODE_LOOP | MODE_SUSTAIN | MODE_ENVELOPE;
    gate.loop_start = 0;
    gate.loop_end = 1000;
    gate.envelope_rates = {63, 63, 63, 63, 63, 63};  // full scale within one update
    gate.envelope_offsets = {255, 255, 255, 0, 0, 0};
    write_patch(dir.file("gate.pat"), single_sample_patch(gate));
    write_config({"0 gate.pat amp=100 keep=env"});

    // Two quarters before the first note are lead-in silence and are dropped.
    MidiTrack track;
    track.controller(0, 0, CONTROLLER_PAN, 64)
        .note_on(2 * TPQ, 0, NOTE_C4, 100)
        .note_off(TPQ, 0, NOTE_C4)
        .tempo(0, FAST_TEMPO)
        .note_on(TPQ, 0, NOTE_C4, 100)
        .note_off(2 * TPQ, 0, NOTE_C4)
        .end();
    dir.write("song.mid", build_midi_file(0, TPQ, {track}));

    const int32_t on1 = 0;
    const int32_t off1 = on1 + TPQ * SLOW_TICK;
    const int32_t on2 = off1 + TPQ * FAST_TICK;
    const int32_t off2 = on2 + 2 * TPQ * FAST_TICK;
    const int32_t song_end = off2;  // the last event; the end of the track adds nothing

    WavInfo wav = render({"-r", std::to_string(RATE), "--control-rate=" + std::to_string(CONTROLS_PER_SECOND),
                          "-g", "100", "--reverb=0"});
    ASSERT_EQ(wav.channels, 2);
    ASSERT_EQ(wav.data_size, static_cast<uint32_t>(song_end + TAIL_SECONDS * RATE) * 4);
    std::vector<int16_t> got = samples_16bit(wav);

    const int32_t x = gains_for(100, 90, 127, 100, 100, 64, false).left * POINT;
    MixModel mix(song_end + TAIL_SECONDS * RATE, 2);
    mix.add(on1, off1, x, x);
    mix.add(on2, off2, x, x);
    EXPECT_TRUE(same_samples(got, expected_output(mix.values(), 0.0f, 263), 2));

    // The edges, read directly: sound from the note-on sample, the settled value
    // until the note-off sample, and from there only the reverb's fading average.
    EXPECT_EQ(first_sounding_frame(got, 2, 0), on1);
    EXPECT_EQ(first_sounding_frame(got, 2, off1 + 4096), on2);
    for (int32_t off : {off1, off2}) {
        EXPECT_EQ(got[static_cast<size_t>(2 * (off - 1))], to_16bit(settled_reverb_output(x))) << off;
        EXPECT_EQ(got[static_cast<size_t>(2 * off)], to_16bit((settled_reverb_output(x) - x / 2) / 2)) << off;
    }
}

// ---------------------------------------------------------------------------
// Formats.

TEST_F(SynthesisE2eTest, SongOfSeveralInstrumentsRendersInEveryChannelCountAndWidth) {
    constexpr int32_t RATE = 22050;
    constexpr int32_t TPQ = 480;
    constexpr int32_t QUARTER = 11025;  // 480 ticks at 120 beats per minute
    constexpr int32_t KICK = 36;

    write_patch(dir.file("sine.pat"), single_sample_patch(sine_patch_sample(50, 40, 12000, true)));
    write_patch(dir.file("bright.pat"), single_sample_patch(sine_patch_sample(20, 100, 9000, true)));
    PatchSample kick = sine_patch_sample(25, 200, 10000, false);
    kick.root_frequency = 65406;  // note 36, so the drum plays its data one point a sample
    write_patch(dir.file("kick.pat"), single_sample_patch(kick));
    write_config({"0 sine.pat", "1 bright.pat"}, {std::to_string(KICK) + " kick.pat"});

    // One instrument a quarter: program 0, program 1, then the drum.
    MidiTrack tempo;
    tempo.tempo(0, 500000).end();
    MidiTrack first;
    first.note_on(0, 0, 60, 100).note_off(TPQ, 0, 60).end();
    MidiTrack second;
    second.program(0, 1, 1).note_on(TPQ, 1, 64, 100).note_off(TPQ, 1, 64).end();
    MidiTrack drums;
    drums.note_on(2 * TPQ, 9, KICK, 100).note_off(TPQ, 9, KICK).end();
    dir.write("song.mid", build_midi_file(1, TPQ, {tempo, first, second, drums}));
    const int32_t frames = 3 * QUARTER + TAIL_SECONDS * RATE;

    struct Format {
        bool mono;
        bool wide;
    };
    std::vector<int16_t> wide_samples[2];  // by channel count - 1
    for (Format f : {Format{false, true}, Format{false, false}, Format{true, true}, Format{true, false}}) {
        SCOPED_TRACE(std::string(f.mono ? "mono " : "stereo ") + (f.wide ? "16-bit" : "8-bit"));
        std::vector<std::string> options = {"-r", std::to_string(RATE), "-e", f.wide ? "s16" : "u8"};
        if (f.mono) options.push_back("-m");
        WavInfo wav = render(options);
        const uint16_t channels = f.mono ? 1 : 2;
        const uint16_t bytes = f.wide ? 2 : 1;
        std::vector<uint8_t> file = read_file_bytes(dir.file("out.wav"));
        ASSERT_GE(file.size(), 44u);
        EXPECT_EQ(wav.channels, channels);
        EXPECT_EQ(wav.bits, 8 * bytes);
        EXPECT_EQ(wav.rate, static_cast<uint32_t>(RATE));
        EXPECT_EQ(u32_at(file, 28), static_cast<uint32_t>(RATE) * channels * bytes);  // bytes per second
        EXPECT_EQ(u16_at(file, 32), channels * bytes);                                // block align
        EXPECT_EQ(wav.data_size, static_cast<uint32_t>(frames) * channels * bytes);
        EXPECT_EQ(wav.riff_size, wav.data_size + 36);
        EXPECT_EQ(file.size(), 44u + wav.data_size);

        // Every instrument sounds in its own quarter.
        for (int32_t quarter = 0; quarter < 3; ++quarter) {
            int64_t from = int64_t{quarter} * QUARTER + 500;
            double rms = f.wide ? rms_16bit(wav, from, 4000) : rms_8bit(wav, from, 4000);
            EXPECT_GT(rms, 300.0) << "quarter " << quarter;
        }

        // The 8-bit file holds the high bytes of the 16-bit one, made unsigned:
        // both come from the same mix values through the same reverb.
        std::vector<int16_t>& wide = wide_samples[channels - 1];
        if (f.wide) {
            wide = samples_16bit(wav);
            continue;
        }
        ASSERT_EQ(wav.data.size(), wide.size());
        size_t differing = 0;
        for (size_t i = 0; i < wide.size(); ++i)
            if (wav.data[i] != static_cast<uint8_t>(((wide[i] >> 8) & 0xFF) ^ 0x80)) ++differing;
        EXPECT_EQ(differing, 0u);
    }
}

}  // namespace

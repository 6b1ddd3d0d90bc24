// Writes the files of the peer benchmark (bench/vs-peer.sh): a large General
// MIDI SoundFont and a long, dense song for it.
//
// The bank is laid out the way large General MIDI banks are: each of 64
// timbres is recorded at five keys across the keyboard, four seconds each,
// and its instrument plays every recording through two velocity layers (a
// soft and a loud zone over the same sample). Programs p and p + 64 are the
// same instrument under another tuning, and the eight drum kits share one
// drum instrument, whose keys share a few recordings at different pitches.
// About 120 MB of sample data, made at bench time and never kept.
//
// The song runs about three and a half minutes at 120 beats a minute: four
// channels of four-note chords on every eighth, a bass, an arpeggio, two pads
// and drums on every sixteenth; every sixteen bars the channels change
// between two programs that share their samples.
//
// The every-program song plays each of the 128 melodic programs once, a
// short chord each, and every key of the standard drum kit: with a General
// MIDI bank it loads all its instruments, so loading is most of its cost.
//
// The vibrato song is the long song on programs that banks often play with
// vibrato, where each voice's step changes every few points.
//
// Usage: make_bench_files BANK.sf2 SONG.mid [EVERY_PROGRAM.mid [VIBRATO_SONG.mid]]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fixtures/byte_writer.h"
#include "tools/fixtures/midi_writer.h"
#include "tools/fixtures/soundfont_writer.h"

namespace {

using sf_writer::Font;
using sf_writer::Zone;

constexpr uint32_t RATE = 44100;
constexpr int32_t TIMBRES = 64;
constexpr int32_t SPLIT_ROOTS[] = {36, 48, 60, 72, 84};
constexpr int32_t SPLITS = 5;
constexpr int32_t MELODIC_POINTS = 4 * RATE;
constexpr int32_t ATTACK_POINTS = RATE / 2;
constexpr int32_t DRUM_SAMPLES = 24;
constexpr int32_t DRUM_POINTS = RATE * 6 / 5;
constexpr int32_t FIRST_DRUM_KEY = 27;
constexpr int32_t LAST_DRUM_KEY = 87;
constexpr int32_t KITS[] = {0, 8, 16, 24, 25, 32, 40, 48};

// A fixed-seed generator for noise.
class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    int32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<int32_t>(state_ >> 16) - 32768;
    }

private:
    uint32_t state_;
};

// One period of the timbre at `period` points: a few harmonics whose weights
// follow from the timbre's number.
std::vector<int32_t> period_table(int32_t timbre, int32_t period) {
    std::vector<int32_t> table(static_cast<size_t>(period));
    const int32_t harmonics = 1 + timbre % 7;
    for (int32_t n = 0; n < period; ++n) {
        double sum = 0;
        for (int32_t h = 1; h <= harmonics; ++h) {
            const double weight = ((timbre / 7 + h) % 3 == 0 ? 0.6 : 1.0) / h;
            sum += weight * std::sin(6.283185307179586 * h * n / period);
        }
        table[static_cast<size_t>(n)] = static_cast<int32_t>(sum * 3000.0);
    }
    return table;
}

uint16_t add_melodic_sample(Font& font, int32_t timbre, int32_t root) {
    const double frequency = 440.0 * std::pow(2.0, (root - 69) / 12.0);
    const auto period = static_cast<int32_t>(RATE / frequency + 0.5);
    const std::vector<int32_t> table = period_table(timbre, period);
    Noise noise(static_cast<uint32_t>(timbre * 131 + root));
    const int32_t breath = timbre % 5;  // noise in 1/16 of full scale
    std::vector<int16_t> points(static_cast<size_t>(MELODIC_POINTS));
    for (int32_t n = 0; n < MELODIC_POINTS; ++n) {
        // Loud at the attack, settling to 3/4; a slow swell keeps the loop alive.
        const int32_t attack = n < ATTACK_POINTS ? 1024 - (n * 256 / ATTACK_POINTS) : 768;
        const int32_t swell = 896 + ((n / 512) % 128);
        const int32_t value = table[static_cast<size_t>(n % period)] * attack / 1024 * swell / 1024 +
                              (breath * (noise.next() >> 4)) / 16;
        points[static_cast<size_t>(n)] = static_cast<int16_t>(std::max(-32768, std::min(32767, value)));
    }
    // The loop is a whole number of periods ending at the data's end.
    const int32_t loop_points = (MELODIC_POINTS - ATTACK_POINTS) / period * period;
    return sf_writer::add_sample(font, "t" + std::to_string(timbre) + "k" + std::to_string(root), points, RATE,
                                 static_cast<uint8_t>(root), static_cast<uint32_t>(MELODIC_POINTS - loop_points),
                                 static_cast<uint32_t>(MELODIC_POINTS));
}

// Drums: noise bursts and falling sines, decaying.
uint16_t add_drum_sample(Font& font, int32_t number) {
    Noise noise(static_cast<uint32_t>(1000 + number));
    std::vector<int16_t> points(static_cast<size_t>(DRUM_POINTS));
    const bool tonal = number % 3 != 2;
    const int32_t decay_points = RATE / 8 + number * RATE / 40;
    int64_t phase = 0;
    for (int32_t n = 0; n < DRUM_POINTS; ++n) {
        const int32_t level = std::max(0, 14000 - static_cast<int32_t>(int64_t{14000} * n / decay_points / 4));
        int32_t value;
        if (tonal) {
            phase += (200 + 40 * number) * 65536 / RATE * (DRUM_POINTS - n) / DRUM_POINTS + 40;
            const int32_t turn = static_cast<int32_t>(phase & 65535);
            value = (turn < 32768 ? turn - 16384 : 49152 - turn) * 2;  // a triangle
        } else {
            value = noise.next();
        }
        points[static_cast<size_t>(n)] = static_cast<int16_t>(static_cast<int64_t>(value) * level / 32768);
    }
    return sf_writer::add_sample(font, "d" + std::to_string(number), points, RATE, 60, 0, 0);
}

Zone melodic_zone(uint16_t sample, int32_t low, int32_t high, int32_t low_velocity, int32_t high_velocity,
                  int32_t attenuation, int32_t timbre) {
    Zone z;
    z.key_range(low, high);
    z.set(SF_GEN_VELOCITY_RANGE, sf_writer::range_amount(low_velocity, high_velocity));
    z.set(SF_GEN_ATTENUATION, attenuation);
    z.set(SF_GEN_SAMPLE_MODES, 1);
    z.set(SF_GEN_ATTACK, -7000 + 300 * (timbre % 8));
    z.set(SF_GEN_DECAY, 600 + 40 * (timbre % 16));
    z.set(SF_GEN_SUSTAIN, 60 + 10 * (timbre % 12));
    z.set(SF_GEN_RELEASE, -1800 + 100 * (timbre % 10));
    z.set(SF_GEN_PAN, ((timbre * 37) % 800) - 400);
    z.set(SF_GEN_SAMPLE, sample);
    return z;
}

Font bench_bank() {
    Font font;
    font.name = "Sonivera benchmark bank";
    for (int32_t t = 0; t < TIMBRES; ++t) {
        sf_writer::Instrument instrument{"timbre " + std::to_string(t), {}};
        for (int32_t s = 0; s < SPLITS; ++s) {
            const uint16_t sample = add_melodic_sample(font, t, SPLIT_ROOTS[s]);
            const int32_t low = s == 0 ? 0 : SPLIT_ROOTS[s] - 6;
            const int32_t high = s == SPLITS - 1 ? 127 : SPLIT_ROOTS[s] + 5;
            instrument.zones.push_back(melodic_zone(sample, low, high, 0, 79, 60, t));
            instrument.zones.push_back(melodic_zone(sample, low, high, 80, 127, 0, t));
        }
        font.instruments.push_back(instrument);
    }

    std::vector<uint16_t> drums;
    for (int32_t d = 0; d < DRUM_SAMPLES; ++d) drums.push_back(add_drum_sample(font, d));
    sf_writer::Instrument kit{"drum kit", {}};
    for (int32_t key = FIRST_DRUM_KEY; key <= LAST_DRUM_KEY; ++key) {
        // Neighbouring keys share a recording, each at its own pitch.
        const int32_t recording = (key - FIRST_DRUM_KEY) / 3 % DRUM_SAMPLES;
        Zone z;
        z.key_range(key, key);
        z.set(SF_GEN_ROOT_KEY, 60 - (key - FIRST_DRUM_KEY) % 3 * 2);
        z.set(SF_GEN_PAN, ((key * 53) % 600) - 300);
        z.set(SF_GEN_SAMPLE, drums[static_cast<size_t>(recording)]);
        kit.zones.push_back(z);
    }
    const auto kit_index = static_cast<int32_t>(font.instruments.size());
    font.instruments.push_back(kit);

    for (int32_t p = 0; p < 128; ++p) {
        sf_writer::Preset preset{"program " + std::to_string(p), static_cast<uint16_t>(p), 0, {}};
        Zone z;
        if (p >= TIMBRES) z.set(SF_GEN_FINE_TUNE, 7);
        z.set(SF_GEN_INSTRUMENT, p % TIMBRES);
        preset.zones.push_back(z);
        font.presets.push_back(preset);
    }
    for (int32_t k : KITS) {
        sf_writer::Preset preset{"kit " + std::to_string(k), static_cast<uint16_t>(k), 128, {}};
        Zone z;
        z.set(SF_GEN_INSTRUMENT, kit_index);
        preset.zones.push_back(z);
        font.presets.push_back(preset);
    }
    return font;
}

// --- the song ----------------------------------------------------------------

constexpr int TPQ = 480;
constexpr int EIGHTH = TPQ / 2;
constexpr int SIXTEENTH = TPQ / 4;
constexpr int BARS = 104;
constexpr int BARS_PER_SECTION = 16;
constexpr int DRUMS = 9;

// Programs by channel: nine timbres (pianos, strings, organs, guitars, ...),
// played in every other section by their twins 64 programs up.
int program_for(int channel, int section) {
    static const int BASE[9] = {0, 48, 16, 24, 32, 40, 56, 52, 11};
    return BASE[channel] + (section % 2 == 1 ? 64 : 0);
}

// The same song on programs that General MIDI banks often play with vibrato
// (organ, oboe, saxophone, flute-like winds) on the chords, the arpeggio and
// a pad, the same program all through.
int vibrato_program_for(int channel, int) {
    static const int PROGRAMS[9] = {19, 68, 66, 77, 32, 68, 19, 52, 11};
    return PROGRAMS[channel];
}

using ProgramChoice = int (*)(int channel, int section);

constexpr int CHORD_ROOTS[4] = {60, 57, 53, 55};
constexpr int CHORD_SHAPE[4] = {0, 4, 7, 11};

MidiTrack chord_track(int channel, ProgramChoice program_for) {
    MidiTrack t;
    int pending = 0;
    for (int bar = 0; bar < BARS; ++bar) {
        if (bar % BARS_PER_SECTION == 0) {
            t.program(pending, channel, program_for(channel, bar / BARS_PER_SECTION));
            pending = 0;
        }
        const int root = CHORD_ROOTS[bar % 4] + 12 * (channel % 2) - 12 * (channel / 2);
        for (int e = 0; e < 8; ++e) {
            const int velocity = 50 + (bar * 7 + e * 13 + channel * 5) % 70;
            for (int n = 0; n < 4; ++n) t.note_on(n == 0 ? pending : 0, channel, root + CHORD_SHAPE[n], velocity);
            for (int n = 0; n < 4; ++n) t.note_off(n == 0 ? EIGHTH - 10 : 0, channel, root + CHORD_SHAPE[n]);
            pending = 10;
        }
    }
    t.end(pending);
    return t;
}

MidiTrack line_track(int channel, int low, int step_ticks, int length_ticks, ProgramChoice program_for) {
    MidiTrack t;
    int pending = 0;
    const int per_bar = 4 * TPQ / step_ticks;
    for (int bar = 0; bar < BARS; ++bar) {
        if (bar % BARS_PER_SECTION == 0) {
            t.program(pending, channel, program_for(channel, bar / BARS_PER_SECTION));
            pending = 0;
        }
        for (int i = 0; i < per_bar; ++i) {
            const int note = low + CHORD_ROOTS[bar % 4] - 60 + CHORD_SHAPE[i % 4] + 12 * (i / 4 % 2);
            t.note_on(pending, channel, note, 60 + (i * 11 + bar) % 60);
            t.note_off(length_ticks, channel, note);
            pending = step_ticks - length_ticks;
        }
    }
    t.end(pending);
    return t;
}

MidiTrack drum_track() {
    MidiTrack t;
    int pending = 0;
    for (int bar = 0; bar < BARS; ++bar) {
        for (int s = 0; s < 16; ++s) {
            std::vector<int> keys = {42 + (s % 4 == 2 ? 4 : 0)};
            if (s % 8 == 0) keys.push_back(36);
            if (s % 8 == 4) keys.push_back(38);
            if (s % 16 == 15) keys.push_back(49);
            if (bar % 4 == 3 && s >= 12) keys.push_back(41 + 2 * (s - 12));
            for (size_t k = 0; k < keys.size(); ++k) t.note_on(k == 0 ? pending : 0, DRUMS, keys[k], 70 + (s * 17) % 57);
            for (size_t k = 0; k < keys.size(); ++k) t.note_off(k == 0 ? SIXTEENTH - 20 : 0, DRUMS, keys[k]);
            pending = 20;
        }
    }
    t.end(pending);
    return t;
}

std::vector<uint8_t> bench_song(ProgramChoice program_for) {
    MidiTrack tempo;
    tempo.tempo(0, 500000).text(0, 3, "Sonivera benchmark song").end();
    std::vector<MidiTrack> tracks = {tempo};
    for (int c = 0; c < 4; ++c) tracks.push_back(chord_track(c, program_for));
    tracks.push_back(line_track(4, 36, EIGHTH, EIGHTH - 40, program_for));
    tracks.push_back(line_track(5, 72, SIXTEENTH, SIXTEENTH - 20, program_for));
    tracks.push_back(line_track(6, 60, 4 * TPQ, 4 * TPQ - 60, program_for));
    tracks.push_back(line_track(7, 48, 2 * TPQ, 2 * TPQ - 60, program_for));
    tracks.push_back(line_track(8, 84, TPQ, TPQ / 2, program_for));
    tracks.push_back(drum_track());
    return build_midi_file(1, TPQ, tracks);
}

// --- the every-program song ---------------------------------------------------

constexpr int PROGRAMS = 128;
constexpr int PROGRAM_TICKS = TPQ / 2;
constexpr int FIRST_KIT_KEY = 27;
constexpr int LAST_KIT_KEY = 87;

// Every melodic program in turn, each a short chord low or high on one of the
// fifteen melodic channels, and every drum key of the standard kit between
// them: a song whose instruments are all of a General MIDI bank's.
std::vector<uint8_t> every_program_song() {
    MidiTrack tempo;
    tempo.tempo(0, 500000).text(0, 3, "Sonivera every-program song").end();
    MidiTrack melodic;
    for (int p = 0; p < PROGRAMS; ++p) {
        int channel = p % 15;
        if (channel >= DRUMS) ++channel;
        const int root = 36 + (p * 7) % 48;
        melodic.program(p == 0 ? 0 : 10, channel, p);
        for (int n = 0; n < 3; ++n) melodic.note_on(0, channel, root + CHORD_SHAPE[n], 90);
        for (int n = 0; n < 3; ++n) melodic.note_off(n == 0 ? PROGRAM_TICKS - 10 : 0, channel, root + CHORD_SHAPE[n]);
    }
    melodic.end(TPQ);
    MidiTrack drums;
    const int drum_ticks = PROGRAMS * PROGRAM_TICKS / (LAST_KIT_KEY - FIRST_KIT_KEY + 1);
    for (int key = FIRST_KIT_KEY; key <= LAST_KIT_KEY; ++key) {
        drums.note_on(key == FIRST_KIT_KEY ? 0 : 10, DRUMS, key, 100);
        drums.note_off(drum_ticks - 10, DRUMS, key);
    }
    drums.end(TPQ);
    return build_midi_file(1, TPQ, {tempo, melodic, drums});
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: make_bench_files BANK.sf2 SONG.mid [EVERY_PROGRAM.mid [VIBRATO_SONG.mid]]\n");
        return 2;
    }
    if (!write_file(argv[1], sf_writer::write_soundfont(bench_bank()))) {
        std::perror(argv[1]);
        return 1;
    }
    if (!write_file(argv[2], bench_song(program_for))) {
        std::perror(argv[2]);
        return 1;
    }
    if (argc >= 4 && !write_file(argv[3], every_program_song())) {
        std::perror(argv[3]);
        return 1;
    }
    if (argc == 5 && !write_file(argv[4], bench_song(vibrato_program_for))) {
        std::perror(argv[4]);
        return 1;
    }
    return 0;
}

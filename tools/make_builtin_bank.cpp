// Writes the General MIDI bank built with the program: a version 2 SoundFont
// with all 128 melodic programs and a standard drum kit (bank 128, preset 0,
// keys 35 to 81), every sound synthesized here.
//
// Melodic timbres are made by adding partials. Each sample has a root period
// of exactly SAMPLE_PERIOD points, so that its loop (a whole number of periods)
// joins without a click; slow detuned partials that also fit the loop a whole
// number of times give strings and pads their movement. Drums are one-shot
// noise and swept-sine sounds.
//
// Only integer and plain floating-point arithmetic is used (no library
// functions whose last bits may differ between systems) and the noise comes
// from a fixed-seed generator, so the bytes are the same on every build.
//
// Usage: make_builtin_bank OUTPUT.sf2
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fixtures/byte_writer.h"
#include "tools/fixtures/soundfont_writer.h"

namespace {

using sf_writer::Font;
using sf_writer::Zone;

constexpr double PI = 3.14159265358979323846;
constexpr int32_t SAMPLE_PERIOD = 128;
// SAMPLE_PERIOD points per cycle at this rate is middle C (261.625 Hz).
constexpr uint32_t MELODIC_RATE = 33488;
constexpr uint8_t MELODIC_ROOT = 60;
constexpr uint32_t DRUM_RATE = 32000;
constexpr double PEAK = 20000.0;

// sin(x) by reduction to [-pi/2, pi/2] and a Taylor series that is exact to
// well below one 16-bit step there.
double det_sin(double x) {
    double turns = x / (2 * PI);
    auto whole = static_cast<int64_t>(turns >= 0 ? turns + 0.5 : turns - 0.5);
    double r = x - static_cast<double>(whole) * 2 * PI;  // now -pi..pi
    if (r > PI / 2) r = PI - r;
    if (r < -PI / 2) r = -PI - r;
    double r2 = r * r;
    double term = r;
    double sum = r;
    for (int n = 1; n <= 9; ++n) {
        term *= -r2 / ((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}

// e^x for x <= 0 through repeated halving and a short series.
double det_exp(double x) {
    int halvings = 0;
    while (x < -0.5) {
        x /= 2;
        ++halvings;
    }
    double sum = 1, term = 1;
    for (int n = 1; n <= 12; ++n) {
        term *= x / n;
        sum += term;
    }
    for (int i = 0; i < halvings; ++i) sum *= sum;
    return sum;
}

class Noise {
public:
    explicit Noise(uint32_t seed) : state_(seed) {}
    double next() {  // -1..1
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(static_cast<int32_t>(state_)) / 2147483648.0;
    }

private:
    uint32_t state_;
};

std::vector<int16_t> to_points(const std::vector<double>& wave, double peak = PEAK) {
    double largest = 1e-9;
    for (double v : wave) largest = v > largest ? v : (-v > largest ? -v : largest);
    std::vector<int16_t> points;
    points.reserve(wave.size());
    for (double v : wave) {
        double scaled = v / largest * peak;
        points.push_back(static_cast<int16_t>(scaled >= 0 ? scaled + 0.5 : scaled - 0.5));
    }
    return points;
}

// A melodic timbre: partial k (from 1) starts at attack[k] and settles at
// steady[k] when the loop begins; `chorus` adds a copy of every partial detuned
// by that many loop cycles; `breath` adds noise to the onset.
struct Timbre {
    const char* name;
    std::vector<double> attack;
    std::vector<double> steady;
    int32_t onset_periods;  // points before the loop, in periods
    int32_t loop_periods;
    int32_t chorus = 0;
    double breath = 0.0;
};

uint16_t make_melodic_sample(Font& font, const Timbre& t, uint32_t seed) {
    const int32_t onset = t.onset_periods * SAMPLE_PERIOD;
    const int32_t loop = t.loop_periods * SAMPLE_PERIOD;
    const int32_t total = onset + loop;
    Noise noise(seed);
    std::vector<double> wave(static_cast<size_t>(total), 0.0);
    size_t partials = t.attack.size() > t.steady.size() ? t.attack.size() : t.steady.size();
    for (size_t k = 1; k <= partials; ++k) {
        double a = k <= t.attack.size() ? t.attack[k - 1] : 0.0;
        double s = k <= t.steady.size() ? t.steady[k - 1] : 0.0;
        if (a == 0.0 && s == 0.0) continue;
        double phase = 0.37 * static_cast<double>(k * k);
        for (int32_t n = 0; n < total; ++n) {
            double amount = s;
            if (n < onset) {
                double left = 1.0 - static_cast<double>(n) / onset;
                amount = s + (a - s) * left * left;
            }
            double cycle = static_cast<double>(n) / SAMPLE_PERIOD;
            double value = det_sin(2 * PI * static_cast<double>(k) * cycle + phase);
            if (t.chorus != 0) {
                // Whole cycles over the loop, so the loop still joins.
                double drift = static_cast<double>(t.chorus) * static_cast<double>(n) / loop;
                value = 0.6 * value + 0.4 * det_sin(2 * PI * (static_cast<double>(k) * cycle + drift) + 1.1 * phase);
            }
            wave[static_cast<size_t>(n)] += amount * value;
        }
    }
    if (t.breath > 0) {
        for (int32_t n = 0; n < onset; ++n) {
            double left = 1.0 - static_cast<double>(n) / onset;
            wave[static_cast<size_t>(n)] += t.breath * left * left * left * noise.next();
        }
    }
    // Fade in over a few points so the start does not click.
    for (int32_t n = 0; n < 32 && n < total; ++n) wave[static_cast<size_t>(n)] *= n / 32.0;
    return sf_writer::add_sample(font, t.name, to_points(wave), MELODIC_RATE, MELODIC_ROOT,
                                 static_cast<uint32_t>(onset), static_cast<uint32_t>(total));
}

std::vector<double> series(int count, double falloff, bool odd_only = false) {
    std::vector<double> a;
    double level = 1.0;
    for (int k = 1; k <= count; ++k) {
        a.push_back(odd_only && k % 2 == 0 ? 0.0 : level / k);
        level *= falloff;
    }
    return a;
}

std::vector<double> scaled(std::vector<double> a, double factor) {
    for (double& v : a) v *= factor;
    return a;
}

// The timbres, one per General MIDI family (some families share one).
enum TimbreId {
    T_PIANO, T_EPIANO, T_MALLET, T_ORGAN, T_GUITAR, T_BASS, T_STRINGS, T_BRASS,
    T_REED, T_PIPE, T_LEAD, T_PAD, T_PLUCK, T_BELL, T_COUNT
};

std::vector<Timbre> timbres() {
    std::vector<Timbre> t(T_COUNT);
    t[T_PIANO] = {"piano", series(14, 0.85), scaled(series(4, 0.5), 0.25), 96, 64};
    t[T_EPIANO] = {"electric piano", {1.0, 0.2, 0.05, 0.4, 0.0, 0.0, 0.15}, {0.5, 0.05}, 80, 64};
    t[T_MALLET] = {"mallet", {1.0, 0.0, 0.0, 0.6, 0.0, 0.0, 0.0, 0.0, 0.0, 0.3}, {0.3}, 64, 32};
    t[T_ORGAN] = {"organ", {1.0, 0.8, 0.5, 0.6, 0.0, 0.3, 0.0, 0.25}, {1.0, 0.8, 0.5, 0.6, 0.0, 0.3, 0.0, 0.25}, 8, 128};
    t[T_GUITAR] = {"guitar", series(16, 0.8), scaled(series(3, 0.4), 0.3), 96, 64};
    t[T_BASS] = {"bass", {1.0, 0.7, 0.4, 0.25, 0.15, 0.1}, {1.0, 0.3, 0.1}, 64, 64};
    t[T_STRINGS] = {"strings", series(12, 0.92), series(12, 0.92), 16, 256, 3};
    t[T_BRASS] = {"brass", series(6, 0.7), series(12, 0.95), 24, 128};
    t[T_REED] = {"reed", series(11, 0.9, true), series(11, 0.9, true), 16, 128, 0, 0.3};
    t[T_PIPE] = {"pipe", {1.0, 0.1, 0.05}, {1.0, 0.08, 0.03}, 24, 128, 1, 0.5};
    t[T_LEAD] = {"lead", series(20, 0.97), series(20, 0.97), 8, 128};
    t[T_PAD] = {"pad", {0.2, 0.1}, {1.0, 0.3, 0.3, 0.1, 0.1}, 32, 256, 2};
    t[T_PLUCK] = {"pluck", series(10, 0.7, true), {0.2}, 48, 32};
    t[T_BELL] = {"bell", {1.0, 0.0, 0.5, 0.0, 0.0, 0.4, 0.0, 0.0, 0.0, 0.0, 0.3}, {0.4, 0.0, 0.1}, 96, 64};
    return t;
}

// How a program uses its timbre. Times are in timecents (1200 per doubling,
// 0 = one second), the sustain in centibels of attenuation.
struct ProgramSound {
    TimbreId timbre;
    int32_t attack;
    int32_t decay;
    int32_t sustain;
    int32_t release;
    int32_t coarse = 0;     // semitones
    int32_t vibrato = 0;    // depth for generator 6
};

constexpr int32_t FAST = -12000;  // as short as the engine's envelope allows
constexpr int32_t SILENT = 1440;  // decay all the way down

ProgramSound program_sound(int32_t program) {
    int32_t family = program / 8;
    int32_t member = program % 8;
    switch (family) {
        case 0:  // pianos: struck and decaying, brighter members decay faster
            return {member >= 4 ? T_EPIANO : T_PIANO, FAST, 1800 - 200 * (member % 4), SILENT, -1600};
        case 1:  // chromatic percussion
            if (member == 6 || member == 7) return {T_BELL, FAST, 1900, SILENT, -800};  // tubular bells, dulcimer
            return {T_MALLET, FAST, 600 + 120 * member, SILENT, -1400, member == 3 ? 12 : 0};
        case 2:  // organs
            return {T_ORGAN, -4800, 0, 0, -2400, member == 6 ? -12 : 0};
        case 3:  // guitars
            return {T_GUITAR, FAST, member >= 2 ? 1600 : 1200, member >= 4 ? 200 : SILENT, -1800};
        case 4:  // basses
            return {T_BASS, FAST, 1000 + 100 * member, member >= 6 ? 300 : SILENT, -2400, -12};
        case 5:  // strings and orchestral
            if (member >= 4 && member <= 6) return {T_PLUCK, FAST, 1000, SILENT, -1600};  // pizzicato, harp, timpani
            return {T_STRINGS, -1800 + 200 * member, 0, 0, -1000, member == 3 ? -12 : (member == 2 ? -12 : 0), 12};
        case 6:  // ensembles and voices
            return {member >= 4 ? T_PAD : T_STRINGS, -1200, 0, 0, -800};
        case 7:  // brass
            return {T_BRASS, -3000, 1000, 60, -2200, member == 2 ? -12 : 0};
        case 8:  // reeds
            return {T_REED, -3400, 0, 0, -2600, member == 3 || member == 7 ? -12 : 0, 10};
        case 9:  // pipes
            return {T_PIPE, -3000, 0, 0, -2400, member == 0 ? 12 : 0, 14};
        case 10:  // synth leads
            return {T_LEAD, -6000, 0, 0, -2800, 0, 8};
        case 11:  // synth pads
            return {T_PAD, -2000 + 150 * member, 0, 0, 0};
        case 12:  // synth effects
            return {member % 2 ? T_BELL : T_PAD, -2400, 2400, 100, 0};
        case 13:  // ethnic: plucked and struck
            if (member == 6 || member == 7) return {T_REED, -3000, 0, 0, -2400};  // fiddle, shanai
            return {T_PLUCK, FAST, 1200, SILENT, -1800};
        case 14:  // percussive
            return {member == 0 || member == 1 ? T_BELL : T_MALLET, FAST, 400, SILENT, -2000, -12};
        default:  // sound effects
            return {member % 2 ? T_PAD : T_LEAD, -2400, 1200, 200, -1200};
    }
}

const char* const PROGRAM_NAMES[128] = {
    "Grand Piano", "Bright Piano", "Electric Grand", "Honky-tonk", "Electric Piano 1", "Electric Piano 2",
    "Harpsichord", "Clavinet", "Celesta", "Glockenspiel", "Music Box", "Vibraphone", "Marimba", "Xylophone",
    "Tubular Bells", "Dulcimer", "Drawbar Organ", "Percussive Organ", "Rock Organ", "Church Organ",
    "Reed Organ", "Accordion", "Harmonica", "Tango Accordion", "Nylon Guitar", "Steel Guitar", "Jazz Guitar",
    "Clean Guitar", "Muted Guitar", "Overdrive Guitar", "Distortion Guitar", "Guitar Harmonics",
    "Acoustic Bass", "Finger Bass", "Pick Bass", "Fretless Bass", "Slap Bass 1", "Slap Bass 2",
    "Synth Bass 1", "Synth Bass 2", "Violin", "Viola", "Cello", "Contrabass", "Tremolo Strings",
    "Pizzicato Strings", "Harp", "Timpani", "String Ensemble 1", "String Ensemble 2", "Synth Strings 1",
    "Synth Strings 2", "Choir Aahs", "Voice Oohs", "Synth Voice", "Orchestra Hit", "Trumpet", "Trombone",
    "Tuba", "Muted Trumpet", "French Horn", "Brass Section", "Synth Brass 1", "Synth Brass 2",
    "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax", "Oboe", "English Horn", "Bassoon", "Clarinet",
    "Piccolo", "Flute", "Recorder", "Pan Flute", "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina",
    "Square Lead", "Saw Lead", "Calliope Lead", "Chiff Lead", "Charang Lead", "Voice Lead", "Fifths Lead",
    "Bass Lead", "New Age Pad", "Warm Pad", "Polysynth Pad", "Choir Pad", "Bowed Pad", "Metallic Pad",
    "Halo Pad", "Sweep Pad", "Rain", "Soundtrack", "Crystal", "Atmosphere", "Brightness", "Goblins",
    "Echoes", "Sci-fi", "Sitar", "Banjo", "Shamisen", "Koto", "Kalimba", "Bagpipe", "Fiddle", "Shanai",
    "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock", "Taiko Drum", "Melodic Tom", "Synth Drum",
    "Reverse Cymbal", "Guitar Fret Noise", "Breath Noise", "Seashore", "Bird Tweet", "Telephone Ring",
    "Helicopter", "Applause", "Gunshot",
};

// Drum sounds -------------------------------------------------------------

std::vector<double> silence(double seconds) {
    return std::vector<double>(static_cast<size_t>(seconds * DRUM_RATE), 0.0);
}

double decay_at(size_t n, double seconds) { return det_exp(-static_cast<double>(n) / (seconds * DRUM_RATE)); }

// A sine whose pitch falls from `from` to `to` Hz, as a drum head does.
std::vector<double> swept_tone(double from, double to, double sweep, double length, double decay) {
    std::vector<double> w = silence(length);
    double phase = 0;
    for (size_t n = 0; n < w.size(); ++n) {
        double f = to + (from - to) * decay_at(n, sweep);
        phase += 2 * PI * f / DRUM_RATE;
        w[n] = det_sin(phase) * decay_at(n, decay);
    }
    return w;
}

// Noise through a one-pole low-pass (smoothing) and, when `high` is set, with
// that low-passed part removed again (a high-pass).
std::vector<double> filtered_noise(uint32_t seed, double length, double decay, double smoothing, bool high) {
    Noise noise(seed);
    std::vector<double> w = silence(length);
    double low = 0;
    for (size_t n = 0; n < w.size(); ++n) {
        double x = noise.next();
        low += smoothing * (x - low);
        w[n] = (high ? x - low : low) * decay_at(n, decay);
    }
    return w;
}

std::vector<double> mix(const std::vector<double>& a, double ga, const std::vector<double>& b, double gb) {
    std::vector<double> out(a.size() > b.size() ? a.size() : b.size(), 0.0);
    for (size_t n = 0; n < a.size(); ++n) out[n] += ga * a[n];
    for (size_t n = 0; n < b.size(); ++n) out[n] += gb * b[n];
    return out;
}

// Inharmonic partials, for cowbells, triangles and the metal of cymbals.
std::vector<double> metallic(const std::vector<double>& freqs, double length, double decay) {
    std::vector<double> w = silence(length);
    for (size_t k = 0; k < freqs.size(); ++k)
        for (size_t n = 0; n < w.size(); ++n)
            w[n] += det_sin(2 * PI * freqs[k] * static_cast<double>(n) / DRUM_RATE + static_cast<double>(k)) *
                    decay_at(n, decay) / static_cast<double>(k + 1);
    return w;
}

enum DrumId { D_KICK, D_SNARE, D_STICK, D_CLAP, D_HAT_CLOSED, D_HAT_OPEN, D_TOM, D_CRASH, D_RIDE,
              D_COWBELL, D_SHAKER, D_WOOD, D_TRIANGLE, D_WHISTLE, D_COUNT };

std::vector<std::vector<double>> drum_waves() {
    std::vector<std::vector<double>> d(D_COUNT);
    d[D_KICK] = mix(swept_tone(160, 48, 0.03, 0.5, 0.18), 1.0, filtered_noise(1, 0.01, 0.003, 0.5, false), 0.4);
    d[D_SNARE] = mix(filtered_noise(2, 0.35, 0.09, 0.6, false), 0.8, swept_tone(260, 180, 0.02, 0.2, 0.05), 0.6);
    d[D_STICK] = mix(filtered_noise(3, 0.06, 0.012, 0.7, true), 1.0, swept_tone(1200, 800, 0.005, 0.05, 0.01), 0.5);
    {
        std::vector<double> clap = filtered_noise(4, 0.3, 0.08, 0.4, true);
        for (size_t n = 0; n < clap.size() && n < DRUM_RATE / 30; ++n)
            if ((n / (DRUM_RATE / 100)) % 2 == 1) clap[n] *= 0.2;  // the quick claps before the main one
        d[D_CLAP] = clap;
    }
    d[D_HAT_CLOSED] = filtered_noise(5, 0.12, 0.025, 0.9, true);
    d[D_HAT_OPEN] = mix(filtered_noise(6, 0.7, 0.22, 0.9, true), 1.0, metallic({6200, 8300}, 0.7, 0.2), 0.15);
    d[D_TOM] = mix(swept_tone(200, 140, 0.05, 0.7, 0.22), 1.0, filtered_noise(7, 0.05, 0.01, 0.3, false), 0.2);
    d[D_CRASH] = mix(filtered_noise(8, 2.0, 0.6, 0.85, true), 1.0, metallic({3100, 4300, 5900, 7700}, 2.0, 0.5), 0.2);
    d[D_RIDE] = mix(filtered_noise(9, 1.6, 0.5, 0.9, true), 0.5, metallic({2950, 4150, 5400}, 1.6, 0.6), 0.6);
    d[D_COWBELL] = metallic({560, 845}, 0.4, 0.09);
    d[D_SHAKER] = filtered_noise(10, 0.15, 0.04, 0.95, true);
    d[D_WOOD] = metallic({1900, 2700}, 0.12, 0.02);
    d[D_TRIANGLE] = metallic({2600, 7150, 9900}, 1.5, 0.5);
    {
        std::vector<double> whistle = silence(0.5);
        for (size_t n = 0; n < whistle.size(); ++n)
            whistle[n] = det_sin(2 * PI * 2300 * static_cast<double>(n) / DRUM_RATE) *
                         (n < 400 ? static_cast<double>(n) / 400 : 1.0) * decay_at(n, 0.4);
        d[D_WHISTLE] = whistle;
    }
    return d;
}

struct DrumKey {
    int32_t key;
    DrumId drum;
    int32_t shift;  // semitones above the sample's own pitch
    int32_t pan;    // -500 left .. 500 right
};

std::vector<DrumKey> drum_keys() {
    return {
        {35, D_KICK, -2, 0},         {36, D_KICK, 0, 0},          {37, D_STICK, 0, 0},
        {38, D_SNARE, 0, 0},         {39, D_CLAP, 0, 0},          {40, D_SNARE, 2, 0},
        {41, D_TOM, -7, -300},       {42, D_HAT_CLOSED, 0, 150},  {43, D_TOM, -5, -200},
        {44, D_HAT_CLOSED, -3, 150}, {45, D_TOM, -3, -100},       {46, D_HAT_OPEN, 0, 150},
        {47, D_TOM, -1, 0},          {48, D_TOM, 1, 100},         {49, D_CRASH, 0, -200},
        {50, D_TOM, 3, 200},         {51, D_RIDE, 0, 250},        {52, D_CRASH, -3, 250},
        {53, D_RIDE, 4, 250},        {54, D_SHAKER, -4, 100},     {55, D_CRASH, 4, -250},
        {56, D_COWBELL, 0, 100},     {57, D_CRASH, 2, 250},       {58, D_SHAKER, -8, -100},
        {59, D_RIDE, -2, 250},       {60, D_TOM, 14, 200},        {61, D_TOM, 10, 200},
        {62, D_TOM, 8, -200},        {63, D_TOM, 5, -200},        {64, D_TOM, 1, -200},
        {65, D_TOM, 6, 150},         {66, D_TOM, 2, 150},         {67, D_COWBELL, 5, -150},
        {68, D_COWBELL, 2, -150},    {69, D_SHAKER, 2, 200},      {70, D_SHAKER, 0, -200},
        {71, D_WHISTLE, 2, 300},     {72, D_WHISTLE, -3, 300},    {73, D_WOOD, 3, -250},
        {74, D_WOOD, 0, -250},       {75, D_WOOD, 5, 200},        {76, D_WOOD, 2, 200},
        {77, D_WOOD, -1, 200},       {78, D_WHISTLE, -5, -200},   {79, D_WHISTLE, -9, -200},
        {80, D_TRIANGLE, 0, 250},    {81, D_TRIANGLE, -2, 250},
    };
}

void add_melodic(Font& font) {
    std::vector<Timbre> all = timbres();
    std::array<uint16_t, T_COUNT> samples{};
    for (size_t i = 0; i < all.size(); ++i)
        samples[i] = make_melodic_sample(font, all[i], static_cast<uint32_t>(1000 + i));
    for (int32_t program = 0; program < 128; ++program) {
        ProgramSound sound = program_sound(program);
        Zone zone;
        zone.key_range(0, 127)
            .set(SF_GEN_SAMPLE_MODES, 1)
            .set(SF_GEN_ATTACK, sound.attack)
            .set(SF_GEN_HOLD, FAST)
            .set(SF_GEN_DECAY, sound.decay == 0 ? FAST : sound.decay)
            .set(SF_GEN_SUSTAIN, sound.sustain)
            .set(SF_GEN_RELEASE, sound.release);
        if (sound.coarse != 0) zone.set(SF_GEN_COARSE_TUNE, sound.coarse);
        if (sound.vibrato != 0) zone.set(SF_GEN_VIBRATO_TO_PITCH, sound.vibrato);
        zone.set(SF_GEN_SAMPLE, samples[static_cast<size_t>(sound.timbre)]);
        font.instruments.push_back({PROGRAM_NAMES[program], {zone}});
        Zone preset_zone;
        preset_zone.set(SF_GEN_INSTRUMENT, static_cast<int32_t>(font.instruments.size() - 1));
        font.presets.push_back({PROGRAM_NAMES[program], static_cast<uint16_t>(program), 0, {preset_zone}});
    }
}

void add_drum_kit(Font& font) {
    std::vector<std::vector<double>> waves = drum_waves();
    const char* const names[D_COUNT] = {"kick", "snare", "side stick", "clap", "closed hat", "open hat", "tom",
                                        "crash", "ride", "cowbell", "shaker", "wood", "triangle", "whistle"};
    std::array<uint16_t, D_COUNT> samples{};
    for (size_t i = 0; i < waves.size(); ++i)
        samples[i] = sf_writer::add_sample(font, names[i], to_points(waves[i]), DRUM_RATE, 60, 0, 0);
    sf_writer::Instrument kit{"Standard Kit", {}};
    for (const DrumKey& k : drum_keys()) {
        Zone zone;
        // A drum note sounds at its own key; a root key below it raises the
        // sample's pitch by the difference.
        int32_t root = k.key - k.shift;
        zone.key_range(k.key, k.key).set(SF_GEN_ROOT_KEY, root).set(SF_GEN_PAN, k.pan);
        zone.set(SF_GEN_SAMPLE, samples[static_cast<size_t>(k.drum)]);
        kit.zones.push_back(zone);
    }
    font.instruments.push_back(kit);
    Zone preset_zone;
    preset_zone.set(SF_GEN_INSTRUMENT, static_cast<int32_t>(font.instruments.size() - 1));
    font.presets.push_back({"Standard Kit", 0, 128, {preset_zone}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_builtin_bank OUTPUT.sf2\n");
        return 2;
    }
    Font font;
    font.name = "Sonivera General MIDI";
    add_melodic(font);
    add_drum_kit(font);
    if (!write_file(argv[1], sf_writer::write_soundfont(font))) {
        std::fprintf(stderr, "make_builtin_bank: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

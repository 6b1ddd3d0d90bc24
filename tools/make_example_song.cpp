// Writes the example song bundled with the program: a format 1 file of about
// 34 seconds with a melody, chords, a bass line and drums, on several programs
// (piano, strings, organ, bass, flute, vibraphone and the drum kit).
//
// With --tour it writes instead a tour of the General MIDI set: every program
// once, then every drum key of the standard kit once.
//
// Usage: make_example_song [--tour] OUTPUT.mid
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/fixtures/midi_writer.h"

namespace {

constexpr int TICKS_PER_QUARTER = 480;
constexpr int BAR = 4 * TICKS_PER_QUARTER;
constexpr int BARS = 16;

constexpr int MELODY = 0, CHORDS = 1, BASS = 2, LEAD = 3, DRUMS = 9;

// I - vi - IV - V in C, one chord per bar: the root of each bar and its triad.
constexpr int ROOTS[4] = {48, 45, 41, 43};
constexpr int TRIADS[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};

// One bar of melody per chord: (note, length in eighths).
struct Step {
    int note;
    int eighths;
};
const std::vector<Step> MELODY_BARS[4] = {
    {{72, 2}, {76, 2}, {79, 3}, {76, 1}},
    {{72, 2}, {69, 2}, {72, 2}, {76, 2}},
    {{77, 3}, {76, 1}, {74, 2}, {72, 2}},
    {{71, 2}, {74, 2}, {79, 4}},
};

MidiTrack conductor() {
    MidiTrack t;
    t.text(0, 3, "Sonivera example").tempo(0, 500000);  // 120 beats per minute
    t.tempo(8 * BAR, 461538);                           // a little faster for the second half (130)
    t.end(8 * BAR);
    return t;
}

MidiTrack melody() {
    MidiTrack t;
    t.text(0, 3, "Melody").program(0, MELODY, 0).controller(0, MELODY, 7, 110).controller(0, MELODY, 10, 72);
    uint32_t wait = 0;
    for (int bar = 0; bar < BARS; ++bar) {
        if (bar == 8) {
            t.program(wait, MELODY, 73);  // flute for the second half
            wait = 0;
        }
        for (const Step& step : MELODY_BARS[bar % 4]) {
            int length = step.eighths * TICKS_PER_QUARTER / 2;
            t.note_on(wait, MELODY, step.note, 96).note_off(static_cast<uint32_t>(length - 20), MELODY, step.note);
            wait = 20;
        }
    }
    t.end(wait);
    return t;
}

MidiTrack chords() {
    MidiTrack t;
    t.text(0, 3, "Chords").program(0, CHORDS, 48).controller(0, CHORDS, 7, 70).controller(0, CHORDS, 10, 40);
    for (int bar = 0; bar < BARS; ++bar) {
        if (bar == 8) t.program(0, CHORDS, 16);  // organ
        const int* triad = TRIADS[bar % 4];
        for (int i = 0; i < 3; ++i) t.note_on(0, CHORDS, triad[i], 70);
        t.note_off(BAR - 10, CHORDS, triad[0]);
        t.note_off(0, CHORDS, triad[1]);
        t.note_off(0, CHORDS, triad[2]);
        t.controller(10, CHORDS, 0x40, 0);
    }
    t.end();
    return t;
}

MidiTrack bass() {
    MidiTrack t;
    t.text(0, 3, "Bass").program(0, BASS, 33).controller(0, BASS, 7, 115);
    uint32_t wait = 0;
    for (int bar = 0; bar < BARS; ++bar) {
        int root = ROOTS[bar % 4];
        const int pattern[4] = {root, root + 12, root + 7, root + 12};
        for (int beat = 0; beat < 4; ++beat) {
            t.note_on(wait, BASS, pattern[beat], 100).note_off(TICKS_PER_QUARTER - 60, BASS, pattern[beat]);
            wait = 60;
        }
    }
    t.end(wait);
    return t;
}

MidiTrack vibraphone() {
    MidiTrack t;
    t.text(0, 3, "Vibraphone").program(0, LEAD, 11).controller(0, LEAD, 10, 100);
    uint32_t wait = 4 * BAR;  // comes in for bars 5 to 12
    for (int bar = 4; bar < 12; ++bar) {
        const int* triad = TRIADS[bar % 4];
        for (int i = 0; i < 4; ++i) {
            int note = triad[i % 3] + 12;
            t.note_on(wait, LEAD, note, 60).note_off(TICKS_PER_QUARTER / 2, LEAD, note);
            wait = TICKS_PER_QUARTER / 2;
        }
    }
    t.end(wait);
    return t;
}

MidiTrack drums() {
    constexpr int KICK = 36, SNARE = 38, CLOSED_HAT = 42, OPEN_HAT = 46, CRASH = 49, TOM = 45;
    MidiTrack t;
    t.text(0, 3, "Drums");
    const int eighth = TICKS_PER_QUARTER / 2;
    uint32_t wait = 0;
    for (int bar = 0; bar < BARS; ++bar) {
        for (int e = 0; e < 8; ++e) {
            std::vector<int> hits = {e == 7 ? OPEN_HAT : CLOSED_HAT};
            if (e == 0 || e == 3 || e == 4) hits.push_back(KICK);
            if (e == 2 || e == 6) hits.push_back(SNARE);
            if (e == 0 && bar % 8 == 0) hits.push_back(CRASH);
            if (bar % 4 == 3 && e >= 6) hits.push_back(TOM - (e - 6) * 2);
            for (int note : hits) {
                t.note_on(wait, DRUMS, note, note == CLOSED_HAT ? 70 : 105);
                wait = 0;
            }
            for (size_t i = 0; i < hits.size(); ++i) {
                t.note_off(i == 0 ? 30 : 0, DRUMS, hits[i]);
            }
            wait = eighth - 30;
        }
    }
    t.note_on(wait, DRUMS, CRASH, 110).note_on(0, DRUMS, KICK, 110).note_off(30, DRUMS, CRASH).note_off(0, DRUMS, KICK);
    t.end();
    return t;
}

// A short phrase per program (three notes of a chord, the last one held),
// then each drum key alone.
MidiTrack tour() {
    MidiTrack t;
    t.tempo(0, 400000).text(0, 3, "General MIDI tour");
    const int eighth = TICKS_PER_QUARTER / 2;
    uint32_t wait = 0;
    for (int program = 0; program < 128; ++program) {
        int channel = program % 2;  // two channels, so the releases overlap the next program
        int base = 48 + program % 24;
        t.program(wait, channel, program).controller(0, channel, 10, program % 2 ? 96 : 32);
        t.note_on(0, channel, base, 100).note_off(static_cast<uint32_t>(eighth), channel, base);
        t.note_on(0, channel, base + 4, 90).note_off(static_cast<uint32_t>(eighth), channel, base + 4);
        t.note_on(0, channel, base + 7, 80).note_off(static_cast<uint32_t>(2 * eighth), channel, base + 7);
        wait = static_cast<uint32_t>(eighth);
    }
    for (int key = 35; key <= 81; ++key) {
        t.note_on(wait, DRUMS, key, 110).note_off(60, DRUMS, key);
        wait = static_cast<uint32_t>(eighth - 60);
    }
    t.end(wait);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    bool want_tour = argc == 3 && std::strcmp(argv[1], "--tour") == 0;
    if (argc != 2 && !want_tour) {
        std::fprintf(stderr, "usage: make_example_song [--tour] OUTPUT.mid\n");
        return 2;
    }
    const char* output = argv[argc - 1];
    std::vector<uint8_t> bytes =
        want_tour ? build_midi_file(0, TICKS_PER_QUARTER, {tour()})
                  : build_midi_file(1, TICKS_PER_QUARTER,
                                    {conductor(), melody(), chords(), bass(), vibraphone(), drums()});
    if (!write_file(output, bytes)) {
        std::fprintf(stderr, "make_example_song: cannot write %s\n", output);
        return 1;
    }
    return 0;
}

// Writes a set of General MIDI songs for the tests and benchmarks of batch
// rendering: PREFIX-1.mid ... PREFIX-COUNT.mid in DIRECTORY, each about
// SECONDS long. Every song differs from the others (key, programs, rhythm
// and length), so that a render put under the wrong name shows. Each bar holds
// a melody, chords of CHORD notes (default 3) on every beat, a bass line and
// drums; larger chords make a song that takes longer to render.
//
// Usage: make_song_set DIRECTORY PREFIX COUNT SECONDS [CHORD]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/fixtures/midi_writer.h"

namespace {

constexpr int TICKS_PER_QUARTER = 480;
constexpr int MELODY = 0, CHORDS = 1, BASS = 2, DRUMS = 9;
constexpr int MAJOR_SCALE[7] = {0, 2, 4, 5, 7, 9, 11};

// How one song of the set goes.
struct Shape {
    int key;             // semitones above C
    int beats;
    int quarter_micros;  // tempo
    int melody_program;
    int chord_program;
    int chord_notes;
};

Shape shape_of(int song, double seconds, int chord_notes) {
    Shape s;
    s.chord_notes = chord_notes;
    s.key = song * 5 % 12;
    s.quarter_micros = 400000 + song % 5 * 50000;  // 150 down to 100 beats a minute
    // The songs differ in length by up to three beats.
    s.beats = static_cast<int>(seconds * 1e6 / s.quarter_micros) + song % 4;
    if (s.beats < 1) s.beats = 1;
    s.melody_program = song * 11 % 80;
    s.chord_program = 88 + song * 3 % 16;
    return s;
}

int scale_note(const Shape& s, int base, int degree) {
    int octave = degree / 7;
    return base + s.key + 12 * octave + MAJOR_SCALE[degree % 7];
}

MidiTrack conductor(const Shape& s) {
    MidiTrack t;
    t.tempo(0, static_cast<uint32_t>(s.quarter_micros));
    t.end(static_cast<uint32_t>(s.beats * TICKS_PER_QUARTER));
    return t;
}

MidiTrack melody(const Shape& s, int song) {
    MidiTrack t;
    t.program(0, MELODY, s.melody_program);
    const int eighth = TICKS_PER_QUARTER / 2;
    for (int step = 0; step < 2 * s.beats; ++step) {
        int note = scale_note(s, 60, (step * (song + 2) + step / 3) % 10);
        t.note_on(0, MELODY, note, 90 + step % 3 * 10).note_off(static_cast<uint32_t>(eighth), MELODY, note);
    }
    return t.end();
}

MidiTrack chords(const Shape& s) {
    MidiTrack t;
    t.program(0, CHORDS, s.chord_program);
    for (int beat = 0; beat < s.beats; ++beat) {
        int root = beat / 4 % 4 * 3 % 7;  // I, IV, vii, iii ... by bars
        // Stacked thirds, from two octaves below middle C up.
        for (int third = 0; third < s.chord_notes; ++third)
            t.note_on(0, CHORDS, scale_note(s, 36, root + 2 * third), 70);
        t.note_off(static_cast<uint32_t>(TICKS_PER_QUARTER), CHORDS, scale_note(s, 36, root));
        for (int third = 1; third < s.chord_notes; ++third) t.note_off(0, CHORDS, scale_note(s, 36, root + 2 * third));
    }
    return t.end();
}

MidiTrack bass(const Shape& s) {
    MidiTrack t;
    t.program(0, BASS, 33);
    for (int beat = 0; beat < s.beats; beat += 2) {
        int note = scale_note(s, 36, beat / 4 % 4 * 3 % 7);
        t.note_on(0, BASS, note, 100).note_off(static_cast<uint32_t>(2 * TICKS_PER_QUARTER), BASS, note);
    }
    return t.end();
}

MidiTrack drums(const Shape& s, int song) {
    MidiTrack t;
    const int eighth = TICKS_PER_QUARTER / 2;
    for (int step = 0; step < 2 * s.beats; ++step) {
        int key = step % 4 == 0 ? 36 : step % 4 == 2 ? 38 : (song % 2 ? 42 : 46);
        t.note_on(0, DRUMS, key, 100).note_off(static_cast<uint32_t>(eighth), DRUMS, key);
    }
    return t.end();
}

bool parse_number(const char* text, double& out) {
    errno = 0;
    char* end = nullptr;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
    double count = 0, seconds = 0, chord_notes = 3;
    if ((argc != 5 && argc != 6) || !parse_number(argv[3], count) || !parse_number(argv[4], seconds) ||
        count > 100000 || (argc == 6 && (!parse_number(argv[5], chord_notes) || chord_notes > 30))) {
        std::fprintf(stderr, "Usage: make_song_set DIRECTORY PREFIX COUNT SECONDS [CHORD]\n");
        return 2;
    }
    for (int song = 1; song <= static_cast<int>(count); ++song) {
        Shape s = shape_of(song, seconds, static_cast<int>(chord_notes));
        std::vector<uint8_t> bytes =
            build_midi_file(1, TICKS_PER_QUARTER, {conductor(s), melody(s, song), chords(s), bass(s), drums(s, song)});
        std::string name = std::string(argv[1]) + "/" + argv[2] + "-" + std::to_string(song) + ".mid";
        std::FILE* file = std::fopen(name.c_str(), "wb");
        bool written = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (file != nullptr && std::fclose(file) != 0) written = false;
        if (!written) {
            std::perror(name.c_str());
            return 1;
        }
    }
    return 0;
}

// Writes the seed corpus of the MIDI reader's fuzz target.
//
// Usage: make_midi_seeds DIRECTORY   (normally fuzz/corpus/midi)
#include <cstdio>
#include <string>

#include "tools/fixtures/byte_writer.h"
#include "tools/fixtures/midi_seeds.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    for (const MidiSeed& seed : midi_seed_files()) {
        std::string path = std::string(argv[1]) + "/" + seed.name;
        if (!write_file(path, seed.bytes)) {
            std::fprintf(stderr, "%s: cannot write\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

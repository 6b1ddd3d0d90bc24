// Reading the tables of a SoundFont bank (versions 1 and 2) from a stream.
//
// Threads: the front end's thread, while the SoundFont is opened at start-up. The
// one process-wide record, soundfont_tables, is filled and emptied there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Generator numbers used by the instrument builder.
constexpr uint16_t SF_GEN_START_OFFSET = 0;
constexpr uint16_t SF_GEN_END_OFFSET = 1;
constexpr uint16_t SF_GEN_LOOP_START_OFFSET = 2;
constexpr uint16_t SF_GEN_LOOP_END_OFFSET = 3;
constexpr uint16_t SF_GEN_START_COARSE_OFFSET = 4;
constexpr uint16_t SF_GEN_VIBRATO_TO_PITCH = 6;
constexpr uint16_t SF_GEN_END_COARSE_OFFSET = 12;
constexpr uint16_t SF_GEN_MODULATION_TO_VOLUME = 13;
constexpr uint16_t SF_GEN_PAN = 17;
constexpr uint16_t SF_GEN_MODULATION_FREQUENCY = 22;
constexpr uint16_t SF_GEN_VIBRATO_FREQUENCY = 24;
constexpr uint16_t SF_GEN_ATTACK = 34;
constexpr uint16_t SF_GEN_HOLD = 35;
constexpr uint16_t SF_GEN_DECAY = 36;
constexpr uint16_t SF_GEN_SUSTAIN = 37;
constexpr uint16_t SF_GEN_RELEASE = 38;
constexpr uint16_t SF_GEN_INSTRUMENT = 41;
constexpr uint16_t SF_GEN_KEY_RANGE = 43;
constexpr uint16_t SF_GEN_VELOCITY_RANGE = 44;
constexpr uint16_t SF_GEN_LOOP_START_COARSE_OFFSET = 45;
constexpr uint16_t SF_GEN_ATTENUATION = 48;
constexpr uint16_t SF_GEN_LOOP_END_COARSE_OFFSET = 50;
constexpr uint16_t SF_GEN_COARSE_TUNE = 51;
constexpr uint16_t SF_GEN_FINE_TUNE = 52;
constexpr uint16_t SF_GEN_SAMPLE = 53;
constexpr uint16_t SF_GEN_SAMPLE_MODES = 54;
constexpr uint16_t SF_GEN_VERSION1_TUNING = 55;
constexpr uint16_t SF_GEN_SCALE_TUNING = 56;
constexpr uint16_t SF_GEN_ROOT_KEY = 58;
constexpr uint16_t SF_GEN_COUNT = 59;  // operators 0..58

// Sample types.
constexpr uint16_t SF_SAMPLE_MONO = 1;
constexpr uint16_t SF_SAMPLE_ROM = 32769;
constexpr uint16_t SF_SAMPLE_ROM_BIT = 0x8000;
// Set in version 3 banks: the sample's data is an Ogg Vorbis stream, and its
// start and end are byte offsets in the sample data.
constexpr uint16_t SF_SAMPLE_COMPRESSED_BIT = 0x10;
// The halves of a stereo pair, and a sample of a linked chain.
constexpr uint16_t SF_SAMPLE_RIGHT = 2;
constexpr uint16_t SF_SAMPLE_LEFT = 4;
constexpr uint16_t SF_SAMPLE_LINKED = 8;

constexpr int32_t SF_NAME_SIZE = 20;

// Record sizes in the file.
constexpr int32_t SF_PRESET_RECORD_SIZE = 38;
constexpr int32_t SF_BAG_RECORD_SIZE = 4;
constexpr int32_t SF_GENERATOR_RECORD_SIZE = 4;
constexpr int32_t SF_INSTRUMENT_RECORD_SIZE = 22;
constexpr int32_t SF_SAMPLE_RECORD_SIZE = 46;
constexpr int32_t SF_SAMPLE_RECORD_SIZE_V1 = 16;
constexpr int32_t SF_SAMPLE_NAME_RECORD_SIZE = 20;

// Names are 20 bytes and carry no terminator when all 20 are used.
struct SfName {
    char text[SF_NAME_SIZE];
};

struct SfPreset {
    SfName name;
    uint16_t preset;
    uint16_t bank;
    uint16_t bag_index;
};

struct SfInstrument {
    SfName name;
    uint16_t bag_index;
};

struct SfGenerator {
    uint16_t oper;
    int16_t amount;  // raw 16 bits; ranges hold the low key in the low byte
};

struct SfSample {
    uint32_t start;
    uint32_t end;
    uint32_t loop_start;
    uint32_t loop_end;
    uint32_t sample_rate;
    uint8_t root_key;
    int8_t pitch_correction;
    uint16_t sample_link;
    uint16_t sample_type;
};

struct SfTables {
    uint16_t version_major;
    uint16_t version_minor;
    int32_t sample_data_position;
    int32_t sample_data_size;
    int32_t sample_name_count;
    SfName* sample_names;
    int32_t preset_count;
    SfPreset* presets;
    int32_t sample_count;
    SfSample* samples;
    int32_t instrument_count;
    SfInstrument* instruments;
    int32_t preset_bag_count;
    int32_t instrument_bag_count;
    uint16_t* preset_bags;
    uint16_t* instrument_bags;
    int32_t preset_generator_count;
    int32_t instrument_generator_count;
    SfGenerator* preset_generators;
    SfGenerator* instrument_generators;
    char riff_id[4];
    uint32_t riff_size;
    char form_type[4];
    int32_t rom_flag;
};

extern SfTables soundfont_tables;

// Fills the record from the stream's current position. Never fails: what the
// stream does not hold stays empty. Tables larger than the stream can hold are
// cut to what is there; a table whose array cannot be had stays empty.
void read_soundfont_tables(FILE* stream, SfTables* tables);
// Releases the arrays and zeroes the whole record; harmless on an empty record.
void free_soundfont_tables(SfTables* tables);

// Where the table arrays come from (std::malloc; tests put in a failing one).
using SfTableAllocator = void* (*)(size_t size);
extern SfTableAllocator soundfont_table_allocator;

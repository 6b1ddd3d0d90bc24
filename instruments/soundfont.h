// Instruments built from a SoundFont bank.
//
// Threads: open_soundfont and the rule lists belong to the front end's thread at
// start-up; load_soundfont_instrument runs on the play thread between songs. The
// two never run at the same time. Between start_decoding_ahead and
// finish_decoding_ahead, threads of the loading's own read the bank's streams,
// under a lock that every read of the bank's file takes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "input/soundfont_file.h"
#include "instruments/instrument.h"

// The instrument of a preset (key -1 for a melodic preset), or null.
Instrument* load_soundfont_instrument(int32_t order, int32_t bank, int32_t preset, int32_t key);

// An instrument the loading will ask load_soundfont_instrument for.
struct SoundFontRequest {
    int32_t order;
    int32_t bank;
    int32_t preset;
    int32_t key;
};

// Begins decoding, on decoding_thread_count() threads, the compressed streams
// of the instruments `requests` name (in the order they will be asked for),
// which load_soundfont_instrument then takes instead of decoding them. With
// one thread, or no open bank, it does nothing. Until finish_decoding_ahead.
void start_decoding_ahead(const std::vector<SoundFontRequest>& requests);
// Ends the decoding threads and drops the points no load took.
void finish_decoding_ahead();

// What the configuration file says about the SoundFont (read by open_soundfont's caller).
extern char* soundfont_file_name;  // owned, null when none is configured
extern int32_t soundfont_default_order;

void add_font_exclusion(int32_t bank, int32_t preset, int32_t key);
void add_font_order(int32_t bank, int32_t preset, int32_t key, int32_t order);
bool is_font_excluded(int32_t bank, int32_t preset, int32_t key);
// Reads the bank `name` (found along the search path) for the instruments to
// come. 0 on success; -1 after its message when the file cannot be opened, is
// not a SoundFont file, is shorter than it says ("truncated") or holds no
// instruments; then no SoundFont is open.
int32_t open_soundfont(const char* name, int32_t default_order);
// The same for a stream already open, which the SoundFont then owns (closed by
// close_soundfont, or at once when it is no usable bank); `name` names it in
// messages and is the name it is opened by again.
int32_t open_soundfont_stream(FILE* stream, const char* name, int32_t default_order);

// Generator amounts of one zone, or of zones merged together (ranges: low key in
// the low byte, high key in the high byte).
struct GeneratorLayer {
    int16_t amounts[SF_GEN_COUNT];
    bool set[SF_GEN_COUNT];
};

// Where the points of a sample held as a compressed stream lie, in decoded
// points: known only once the stream is decoded, when its sample is loaded.
struct SfCompressedPositions {
    bool compressed;
    int64_t start;       // from the first decoded point
    int64_t end_offset;  // from the end of the decoded points
    int64_t loop_start;  // from the first decoded point
    int64_t loop_end;
    int32_t sample_mode;
    SfName name;  // the sample header's, for the warning when it does not decode
};

// One sample of a preset, everything but its data, which stays in the file. For
// a compressed sample, the data offset and length are the stream's bytes, and
// the sample's length and loop points are set when it is decoded.
struct SfSampleRecord {
    Sample sample;
    int16_t scale_tuning;
    int32_t data_offset;  // bytes from the file start
    int32_t data_length;  // bytes
    SfCompressedPositions compressed;
    SfSampleRecord* next;
};

struct SfPresetNode {
    int32_t bank;
    int32_t preset;
    int32_t key;  // -1 except in the percussion bank 128
    int32_t sample_count;
    int32_t order;
    SfSampleRecord* samples;  // newest first
    SfPresetNode* next;
};

struct SoundFontState {
    char* file_name;
    FILE* stream;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t sample_data_position;
    int32_t sample_data_size;
    SfPresetNode* presets;  // newest first
};

extern SoundFontState soundfont_state;

struct FontExclusion {
    int32_t bank;
    int32_t preset;  // -1: any
    int32_t key;     // -1: any
    FontExclusion* next;
};

struct FontOrder {
    int32_t bank;
    int32_t preset;  // -1: any
    int32_t key;     // -1: any
    int32_t order;
    FontOrder* next;
};

extern FontExclusion* font_exclusions;  // newest first
extern FontOrder* font_orders;          // newest first

// The order the rules give to (bank, preset, key); -1 when no rule matches.
int32_t font_order_for(int32_t bank, int32_t preset, int32_t key);

// Forgets the open SoundFont (nodes, records, name) and closes its stream. The
// program never needs it; tests and the fuzzer start each case afresh with it.
void close_soundfont();
// Forgets every exclusion and order rule (for the same users).
void clear_font_rules();

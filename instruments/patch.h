// Loading one patch file ("GF1PATCH110" / "GF1PATCH100") into an instrument in the
// engine's units.
//
// Threads: the play thread before a song (bank loading) or the front end's thread at
// start-up (the default instrument); it uses last_opened_name and the message
// operation, which are process-wide.
#pragma once

#include <cstdint>
#include <cstdio>

#include "instruments/instrument.h"

constexpr int32_t PATCH_HEADER_SIZE = 239;
constexpr int32_t PATCH_ID_SIZE = 22;
constexpr int32_t PATCH_SAMPLE_HEADER_SIZE = 96;
constexpr int32_t PATCH_NAME_EXTENSION_LIMIT = 1024;  // name + ".pat" must stay below this

// The two accepted 22-byte identifications (each with its two zero bytes).
extern const char PATCH_ID_110[PATCH_ID_SIZE];
extern const char PATCH_ID_100[PATCH_ID_SIZE];

// Reads the patch `name` (or `name`.pat). The options have the meanings of the
// ToneBankEntry fields, -1 meaning unset. Returns a new instrument or null; every
// failure is reported through the current interface.
Instrument* load_patch(const char* name, int32_t panning, int32_t amplification, int32_t fixed_note,
                       int32_t strip_loop, int32_t strip_envelope, int32_t strip_tail);
// Reads a patch from a stream already open (which stays open), `name` naming
// it in messages; as load_patch otherwise.
Instrument* read_patch_stream(FILE* file, const char* name, int32_t panning, int32_t amplification,
                              int32_t fixed_note, int32_t strip_loop, int32_t strip_envelope, int32_t strip_tail);

// Conversions of the file's modulation bytes, at the current output rate and
// control ratio.
int32_t envelope_rate_from_patch(uint8_t rate);
int32_t envelope_level_from_patch(uint8_t offset);
int32_t tremolo_sweep_from_patch(uint8_t sweep);
int32_t tremolo_rate_from_patch(uint8_t rate);
int32_t vibrato_rate_from_patch(uint8_t rate);
int32_t vibrato_sweep_from_patch(uint8_t sweep, int32_t step_interval);

// Reverses the order of `count` points in place.
void reverse_sample_data(int16_t* data, int32_t count);

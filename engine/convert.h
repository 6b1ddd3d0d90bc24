// Conversion of the 32-bit mix values to the output's sample format, in place.
// Every value passes through the reverb first, in buffer order.
//
// Threads: play thread only (called from the output modes' output operation);
// clipped_values belongs to it too.
#pragma once

#include <array>
#include <cstdint>

// One 8-bit or 16-bit element per value is written over the buffer from its start;
// element i is written only after value i has been read.
using ConvertRoutine = void (*)(int32_t* values, int32_t count);

void convert_s8(int32_t* values, int32_t count);
void convert_u8(int32_t* values, int32_t count);
void convert_ulaw(int32_t* values, int32_t count);
void convert_s16(int32_t* values, int32_t count);
void convert_u16(int32_t* values, int32_t count);
void convert_s16_swapped(int32_t* values, int32_t count);
void convert_u16_swapped(int32_t* values, int32_t count);
// 32-bit float elements in the machine's byte order: the 16-bit conversion's
// value before its clipping and truncation, divided by 32768 (the mix value over
// 2^28). Each is rounded down to a float, never up, so that the 16-bit rule
// applied to it (floor(x * 32768), clipped) gives the 16-bit element exactly.
void convert_f32(int32_t* values, int32_t count);
// The same into `out`, leaving `values` as they are (out may be values).
void convert_to_floats(const int32_t* values, float* out, int32_t count);
// The float element of one reverbed mix value.
float mix_value_as_float(int32_t value);

// Values whose sample clipped (the value was outside the output's range and was
// limited to it), counted by every routine since the last reset; a value that
// lands exactly on full scale is no clip.
extern int64_t clipped_values;
// The lowest and highest value converted since the last reset, taken after the
// reverb and before limiting: how far a render is from clipping (every format
// clips from -2^28 down and from 2^28 up, CLIP_LIMIT).
extern int32_t lowest_value;
extern int32_t highest_value;
constexpr int32_t CLIP_LIMIT = 1 << 28;
// Clears clipped_values and the two extremes.
void reset_clipped_values();

// The routine for a set of encoding flags (FLAG_FLOAT, FLAG_16BIT, FLAG_ULAW,
// FLAG_SIGNED, FLAG_SWAPPED; flags that do not apply to the sample width are
// ignored).
ConvertRoutine select_conversion(int32_t encoding);

// Bytes of one converted value for an encoding: 4, 2 or 1.
uint32_t element_bytes(int32_t encoding);

// Values in a buffer of `frames` frames: one per frame in mono, two in stereo.
int32_t values_per_frames(int32_t encoding, int32_t frames);

// While set, the values are stems: they have been through reverbs of their own
// (engine/reverb_bank.h) and are converted as they are, and their clips and
// extremes count for nothing (those of the mix are the render's).
extern bool converting_stems;
// While set with converting_stems, a stem's buffer already begins with its
// elements for convert_s16, packed by the reverb bank (engine/reverb_bank.h):
// that conversion of it is a copy (nothing, in place). Set only for a render
// converted with convert_s16.
extern bool stems_packed_s16;

// Converts `frames` frames in place with the routine for `encoding` and returns
// how many bytes of converted data now start the buffer.
uint32_t convert_frames(int32_t* buffer, int32_t frames, int32_t encoding);
// The same conversion into `out`, which takes converted_bytes and may be
// `buffer` itself; `buffer` is left as it is otherwise. Returns the bytes.
uint32_t convert_frames_into(const int32_t* buffer, int32_t frames, int32_t encoding, unsigned char* out);
// Bytes of `frames` frames converted for `encoding`.
uint32_t converted_bytes(int32_t encoding, int32_t frames);

// The 8-bit u-law code of the 13-bit value y is ulaw_table[y + ULAW_OFFSET],
// y in -4096..4095.
constexpr int32_t ULAW_OFFSET = 4096;
constexpr int32_t ULAW_TABLE_SIZE = 8192;
extern const std::array<uint8_t, ULAW_TABLE_SIZE> ulaw_table;

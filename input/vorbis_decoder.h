// Decoding one Ogg Vorbis stream held in memory to 16-bit points, as the
// samples of compressed SoundFont banks are stored.
//
// Threads: any; each call works on its own data. The setups of the last few
// kinds of stream headers met are kept for the next streams of any thread (a
// bank's take a few hundred KB; older ones are let go past two megabytes),
// which decode to the same points as when every stream builds its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes the stream in bytes[0..size) into `points` (replacing what it held,
// in the room it had where that is enough): every point of a mono stream, or
// the channels mixed to one for a stream with more. Decoding stops after `max_points` points. False, with `points` empty,
// when the bytes are not a Vorbis stream that decodes to its end: not Vorbis at
// all, damaged headers or audio, cut short, or no audio.
bool decode_vorbis_stream(const uint8_t* bytes, size_t size, int32_t max_points, std::vector<int16_t>* points);

// One decoded value (full scale at +-1) as a 16-bit point, by the decoder's own
// rounding: to the nearest point, a tie to the even one, clamped to the 16-bit
// range; NaN gives 0.
int16_t vorbis_point(float value);

// vorbis_point of values[0..count), into points[0..count): the same points,
// several at a time where the processor can.
void vorbis_points(const float* values, size_t count, int16_t* points);

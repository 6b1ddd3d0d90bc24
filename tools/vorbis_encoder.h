// Encodes 16-bit mono points as one Ogg Vorbis stream, the way compressed
// SoundFont banks hold their samples. Built only where the encoder library is
// (the native build): the fixtures it makes are committed files.
//
// Threads: any; each call works on its own data.
#pragma once

#include <cstdint>
#include <vector>

// The stream's bytes (serial number fixed, so the same points give the same
// bytes with the same encoder), or empty when the encoder refuses the settings.
std::vector<uint8_t> encode_vorbis_stream(const std::vector<int16_t>& points, uint32_t sample_rate, float quality);

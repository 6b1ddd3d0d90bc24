// The compressed file output modes: FLAC, Ogg Vorbis, Ogg Opus and MP3, encoded
// by libsndfile into the file that the shared file handling opens, so that the
// temporary name, the rename at close and the failure reports are those of the
// WAV mode. The encoder starts at the first buffer, once the song has been read
// and its title is known.
//
// Builds without libsndfile (Windows) have the modes, so that their names are
// understood, but refuse them (compressed_output_available).
//
// Threads: like the other file modes, the play thread.
#pragma once

#include <cstdint>
#include <string>

#include "engine/settings.h"

extern OutputMode flac_output_mode;
extern OutputMode vorbis_output_mode;
extern OutputMode opus_output_mode;
extern OutputMode mp3_output_mode;

struct CompressedFormat {
    int32_t letter;          // the mode's id letter
    const char* type_name;   // as --type takes it
    const char* label;       // as messages name it
    const char* extension;   // with its dot
    const char* quality_is;  // what --quality sets, for messages
};

// The compressed mode with id letter `letter`; null for the other letters. They
// stand apart from output_modes, which holds the modes the Windows program offers.
OutputMode* compressed_output_mode(int32_t letter);

// The format of the mode with id letter `letter`; null for the other modes.
const CompressedFormat* compressed_format(int32_t letter);
const CompressedFormat* compressed_format_named(const std::string& type_name);
// The format whose extension `path` ends in (any case); null for none.
const CompressedFormat* compressed_format_for_path(const std::string& path);

// Whether this build can write the compressed formats.
bool compressed_output_available();

// The only rate an Opus file has here.
constexpr int32_t OPUS_RATE = 48000;

// The quality used when --quality is not given, for a format at a rate and a
// channel count.
int32_t default_quality(const CompressedFormat& format, int32_t rate, int32_t channels);

// Why `format` cannot be written at `rate` with `channels` and `quality`
// (as --quality takes it); empty when it can.
std::string compressed_output_problem(const CompressedFormat& format, int32_t rate, int32_t channels,
                                      int32_t quality);

// The encoder of the compressed file now open, for a mode that writes several
// files at once (the stems): it keeps one aside for each of its other files and
// swaps it with the open one around every call into a compressed mode.
struct CompressedEncoder {
    OutputMode* mode = nullptr;
    const CompressedFormat* format = nullptr;
    void* file = nullptr;  // the library's handle
    bool started = false;
    int64_t position = 0;
    int64_t length = 0;
};
void swap_compressed_encoder(CompressedEncoder& other);

// What the next files of the compressed modes are written with: the quality
// (as --quality takes it) and the title used when a song names no track.
void set_compressed_quality(int32_t quality);
void set_fallback_title(const std::string& title);

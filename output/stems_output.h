// The stems mode: a song's mix and one file for each MIDI channel that sounds,
// all written from one render through one file mode (WAV, raw or compressed).
// The mode's file name is the mix's (DIRECTORY/song/mix.EXT); the stems go
// beside it, named by their channel and its instrument ("ch01 Acoustic Grand
// Piano.wav", "ch10 Drums.wav"). Each stem has its own reverb and conversion.
// A channel's file starts when it first sounds, with the silence before, so
// that every file is as long as the mix and lines up with it sample for sample.
//
// The stems keep every rule of their file mode: temporary names, a render that
// fails or is discarded leaves none of them, an interrupted one keeps each under
// its unfinished name. The mix takes its name last, so that its presence tells
// a complete song. Only the mix counts clips and extremes (the volume choice).
//
// Threads: the play thread, like the file modes it drives.
#pragma once

#include <cstdint>
#include <string>

#include "engine/settings.h"

extern OutputMode stems_output_mode;

// The file mode that writes the stems and the mix; set before the mode opens.
void set_stems_file_mode(OutputMode* mode);

// The stem's file name for a channel (0..15) with `program` (-1: the default
// instrument), with `extension` (with its dot). The names hold no character a
// file system refuses.
std::string stem_file_name(int32_t channel, int32_t program, bool drums, const std::string& extension);

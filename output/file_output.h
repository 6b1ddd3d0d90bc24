// The raw and WAV file output modes and the file handling they share: opening the
// output file (or standard output for the name "-"), writing whole buffers, and
// noticing when the destination refuses data.
//
// Threads: the modes, wav_data_bytes and the failure state belong to the play
// thread, which opens, feeds and closes the current output mode.
#pragma once

#include <cstdint>

#include "engine/settings.h"

extern OutputMode wav_output_mode;
extern OutputMode raw_output_mode;

// Sample-data bytes the WAV mode has handed to its file since wav_open; counted in
// 64 bits, since a long song at a high rate passes 4 GiB.
extern uint64_t wav_data_bytes;

// The RIFF and data size fields of a WAV header for `data_bytes` of samples; a
// size that does not fit in the 32-bit field is written as 0xFFFFFFFF.
uint32_t wav_riff_size(uint64_t data_bytes);
uint32_t wav_data_size(uint64_t data_bytes);

// The handle that stands for the process's standard output.
constexpr int32_t STANDARD_OUTPUT_HANDLE = 1;

// Opens mode.file_name for writing (created 0644, truncated), or takes standard
// output when the name is "-", into mode.handle. 0 on success; -1 after reporting
// "%s: %s" when the file cannot be opened.
int32_t open_output_file(OutputMode& mode);

// Writes all of `bytes` to mode.handle, retrying interrupted and short writes. A
// failure is reported once per opened file and remembered (output_failed).
void write_output(OutputMode& mode, const void* data, uint32_t bytes);

// Moves to `offset` from the start of the file; false when it cannot (a pipe, a
// terminal), which is no failure of the output.
bool seek_output(OutputMode& mode, int32_t offset);

// Closes the file (standard output stays open) and sets mode.handle to -1.
void close_output_file(OutputMode& mode);

// Flush and purge of the file modes: every write is complete when output returns,
// so nothing is ever pending.
void no_pending_audio();

// Whether writing to the file opened last failed since it was opened; still
// answers after close, until the next open.
bool output_failed();

// The raw and WAV file output modes and the file handling they share: opening the
// output file (or standard output for the name "-"), writing whole buffers, and
// noticing when the destination refuses data.
//
// A regular output file is written under a temporary name in its own directory
// and takes its name only when it is closed complete, so that an existing file
// is never lost to a song that fails; devices, FIFOs and standard output are
// written directly.
//
// Threads: the modes, wav_data_bytes and the file state belong to the play
// thread, which opens, feeds and closes the current output mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Opens mode.file_name for writing into mode.handle: standard output for "-";
// a device or FIFO as it is; otherwise a new temporary file beside the named
// one (created 0644, or with the permissions of the file it will replace). 0 on
// success; -1 after reporting "%s: %s" when it cannot be opened, or after
// reporting that it has no name when the name is empty.
int32_t open_output_file(OutputMode& mode);

// A file of this run takes its data in writes of this size: smaller pieces
// wait for it in the file's own buffer, and a piece of at least this size
// goes to the file from where it is.
constexpr uint32_t OWN_FILE_WRITE_BYTES = 256 * 1024;

// Writes all of `bytes` to mode.handle, retrying interrupted and short writes. A
// failure is reported once per opened file and remembered (output_failed). A
// file of this run takes the bytes in large writes: they have reached it by the
// next seek_output or close_output_file.
void write_output(OutputMode& mode, const void* data, uint32_t bytes);
// Converts `frames` frames of `buffer` for `encoding` (engine/convert.h) and
// writes them as write_output does; returns the bytes. A file of this run has
// them converted straight into what waits for its next write, unless they make
// a write of their own; otherwise they are converted in place.
uint32_t write_converted(OutputMode& mode, int32_t* buffer, int32_t frames, int32_t encoding);

// The frames of the song about to be written, once it is known (0: not
// known): a file of this run that takes converted frames reserves room on the
// disk for them at the first (where the system can), which costs the file
// system less than finding room for each block as it comes. Room the file
// did not take is given back at close.
void expect_output_frames(int64_t frames);

// Reports a failure of the output's own making (an encoder's), once per opened
// file as write failures are: the file is then removed at close.
void report_output_failure(OutputMode& mode, const char* reason);

// Whether the open output is a file of this run whose start can be rewritten
// (the temporary file); a device, FIFO or standard output is not.
bool output_is_own_file();

// Moves to `offset` from the start of the file; false when it cannot, which is
// reported as a failure.
bool seek_output(OutputMode& mode, int32_t offset);

// Closes the output (standard output stays open) and sets mode.handle to -1. A
// temporary file then takes its final name (mode.file_name, or the one given to
// keep_output_as), unless writing to it failed or discard_output was called:
// then it is removed. Nothing else is ever removed.
void close_output_file(OutputMode& mode);

// For the output now open: the name its temporary file takes at close instead of
// the one it was opened with; or that it is to be removed at close (its song
// failed). Both are forgotten at the next open.
void keep_output_as(const std::string& name);
void discard_output();
// Whether discard_output was called for the output now open.
bool output_discarded();

// Removes the temporary files being written, for a program that ends at once
// (async-signal-safe; the files' handles are left to the end of the process).
void remove_output_at_once();

// What the file handling keeps of the output file now open. A mode that writes
// several files at once (the stems) keeps one of these aside for each of its
// other files and swaps it with the open one around every call into a file
// mode. A value-initialised one stands for no file.
struct OpenOutputFile {
    bool failure_reported = false;
    int failure_error = 0;
    bool own = false;
    bool discard = false;
    int32_t temporary_slot = -1;
    std::string temporary_name;
    std::string final_name;
    // What was written to a file of this run and not yet handed to the system:
    // the first pending_bytes of `pending`, which grows as they need.
    std::vector<unsigned char> pending;
    size_t pending_bytes = 0;
    // Where the next bytes go, and the end of those handed over so far.
    uint64_t position = 0;
    uint64_t end = 0;
    // The room reserved for the song on the disk, up to reserved_end.
    bool reserve_tried = false;
    uint64_t reserved_end = 0;
};
void swap_open_output_file(OpenOutputFile& other);
// A failure of `other` becomes one of the open output too, without a second
// report: one file of a set failing fails the set.
void adopt_output_failure(const OpenOutputFile& other);
// The name the open output's temporary file takes at close (empty when it is
// no file of this run).
std::string output_final_name();


// Flush and purge of the file modes: no audio waits to be played, so nothing
// is ever pending (bytes held for a large write reach the file at its close).
void no_pending_audio();

// Whether writing to the file opened last failed since it was opened; still
// answers after close, until the next open.
bool output_failed();
// Whether that failure was a lack of room (a full disk or quota, a file size
// limit), which every later file would meet as well.
bool output_out_of_room();
// The errno value of that failure; 0 when none.
int32_t output_error();

// What tells an existing file from every other: its device and inode (on
// Windows its full path, in one case). Two names with the same identity are the
// same file; empty when nothing is there.
std::string file_identity(const std::string& name);

// The names of files that stand for an output file. Each follows the links of
// `final_name` the way opening it does, so that every caller (the writer, a
// parent cleaning up after a worker, a resume) finds the same file.
//
// The temporary file that process `pid` writes for `final_name`, at its
// `attempt`th try (a name left by an earlier process of the same id is passed
// over): `.NAME.PID.tmp`, then `.NAME.PID.tmp.1` and so on.
std::string temporary_output_name(const std::string& final_name, int64_t pid, int32_t attempt = 0);
// Removes every temporary file that process `pid` may have left for `final_name`.
void remove_temporary_outputs(const std::string& final_name, int64_t pid);

// Appended to a final name for the file that keeps a render cut short. No
// output file of the program ends with it, whatever its format, so an
// unfinished file never takes another song's name.
constexpr const char* UNFINISHED_SUFFIX = ".part";
// `final_name`, links followed, with UNFINISHED_SUFFIX: `song.wav.part`.
std::string unfinished_output_name(const std::string& final_name);

// The output of one song as the program sees it: frames past the --max-time
// limit are never written (the buffer that reaches it is shortened to the exact
// frame), and a song whose output fails is ended at once instead of being
// rendered to its end.
//
// Threads: the play thread (each worker process has its own).
#pragma once

#include <cstdint>

#include "engine/settings.h"

// Puts the guard between the engine and `mode`; done once, before anything plays.
void guard_song_output(OutputMode* mode);

// Starts a song that may produce at most `frame_limit` frames (0: no limit).
void begin_guarded_song(int64_t frame_limit);

// While on, the guarded buffers are converted (which counts clips and extremes)
// and dropped instead of reaching the output: a render that is only measured.
void measure_guarded_songs(bool on);

// Whether the song that played last was cut at its frame limit.
bool song_reached_frame_limit();
